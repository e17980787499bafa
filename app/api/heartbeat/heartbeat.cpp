/*
 * Posts {"version": kVersion} to ApiUrl()/heartbeat through the shared client; transport errors
 * become Failure, and non-200 answers become Refused, keeping the response.
 */
#include "app/api/heartbeat/heartbeat.hpp"

#include "app/httpclient/httpclient.hpp"
#include "app/httpclient/json.hpp"
#include "app/settings/settings.hpp"

namespace heartbeat {

httpclient::Answer<void> Heartbeat() {
  std::string url = settings::ApiUrl() + "/heartbeat";
  auto resp = httpclient::Default()->Request("POST", url, json::EncodeMap({{"version", kVersion}}));
  if (!resp) return std::unexpected(httpclient::Failure(resp.error()));
  if (resp->StatusCode != 200) return std::unexpected(httpclient::Refused("API error: " + resp->Status, *resp));
  return {};
}

}  // namespace heartbeat
