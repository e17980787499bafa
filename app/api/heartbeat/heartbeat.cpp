#include "app/api/heartbeat/heartbeat.hpp"

#include "app/httpclient/httpclient.hpp"
#include "app/httpclient/json.hpp"
#include "app/settings/settings.hpp"

namespace heartbeat {

util::Status Heartbeat() {
  std::string url = settings::ApiUrl() + "/heartbeat";
  httpclient::Response resp;
  TRY_ASSIGN(resp, httpclient::Default()->Request("POST", url, json::EncodeMap({{"version", kVersion}})));
  if (resp.StatusCode != 200) return util::Fail("API error: " + resp.Status);
  return {};
}

}  // namespace heartbeat
