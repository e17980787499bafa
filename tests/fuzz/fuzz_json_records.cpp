// The JSON reader on arbitrary bytes, read into each wire record the agent receives: the poll
// and report answers (Response with its Task) and the certificate record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/certificates/certificates_json.hpp"
#include "app/httpclient/json.hpp"
#include "app/task/task_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto v = json::ParseFirst(body);
  if (!v) return 0;
  task::Response response;
  (void)task::FromJson(*v, response);
  task::Task t;
  (void)task::FromJson(*v, t);
  certificates::Certificate cert;
  if (certificates::FromJson(*v, cert)) (void)certificates::ValidateFiles(cert.Files);
  return 0;
}
