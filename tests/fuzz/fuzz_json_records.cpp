// The JSON reader on arbitrary bytes, read into each wire record the agent receives: the poll
// and report answers (Response with its Task) and the certificate record. The agent keeps
// only a record's own keys while reading; that must come to the same as reading the whole.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/certificates/certificates_json.hpp"
#include "app/httpclient/json.hpp"
#include "app/task/task_json.hpp"

namespace {

// Return what reading `body` into a Response gives, as text: the failure, or the record.
std::string response(std::string_view body, std::span<const std::string_view> keys) {
  auto v = json::ParseFirst(body, keys);
  if (!v) return "parse: " + v.error().message();
  task::Response r;
  if (auto st = task::FromJson(*v, r); !st) return "read: " + st.error().message();
  if (!r.Task) return "no task";
  const task::Task& t = *r.Task;
  return std::to_string(t.ID) + "|" + std::to_string(t.CertificateID) + "|" + t.TaskType + "|" + t.Status + "|" +
         std::to_string(t.Priority);
}

std::string certificate(std::string_view body, std::span<const std::string_view> keys) {
  auto v = json::ParseFirst(body, keys);
  if (!v) return "parse: " + v.error().message();
  certificates::Certificate c;
  if (auto st = certificates::FromJson(*v, c); !st) return "read: " + st.error().message();
  (void)certificates::ValidateFiles(c.Files);
  const auto& f = c.Files;
  return std::to_string(c.ID) + "|" + c.Status + "|" + c.CommonName + "|" + c.CertExpiryDate + "|" +
         std::to_string(c.CertExpiryDays) + "|" + f.Cert + "|" + f.Chain + "|" + f.FullChain + "|" + f.CertPFX + "|" +
         f.PrivateKey;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (response(body, {}) != response(body, task::ResponseKeys())) __builtin_trap();
  if (certificate(body, {}) != certificate(body, certificates::CertificateKeys())) __builtin_trap();
  return 0;
}
