/*
 * Calls the task endpoints through the shared client. Transport errors become Failure and non-200
 * answers become Refused, keeping the response. A 200 body is read by task::ReadResponse, and its
 * optional Task is returned, so an empty result means the server has no task waiting.
 */
#include "app/api/tasks/tasks.hpp"

#include "app/httpclient/httpclient.hpp"
#include "app/settings/settings.hpp"

namespace tasks {
namespace {

httpclient::Answer<std::optional<task::Task>> readResponse(const std::string& body) {
  task::Response r;
  if (auto st = task::ReadResponse(body, r); !st) return std::unexpected(httpclient::Failure(st.error()));
  return r.Task;
}

}  // namespace

httpclient::Answer<std::optional<task::Task>> GetTask() {
  std::string url = settings::ApiUrl() + "/get-task";
  auto resp = httpclient::Default()->Request("GET", url, std::nullopt);
  if (!resp) return std::unexpected(httpclient::Failure(resp.error()));
  if (resp->StatusCode != 200) return std::unexpected(httpclient::Refused("API error: " + resp->Status, *resp));
  return readResponse(resp->Body);
}

httpclient::Answer<std::optional<task::Task>> SendReport(std::int64_t id, const std::string& body) {
  // For example, id 7 gives ApiUrl() + "/task/7/report".
  std::string url = settings::ApiUrl() + "/task/" + std::to_string(id) + "/report";
  auto resp = httpclient::Default()->Request("POST", url, body);
  if (!resp) return std::unexpected(httpclient::Failure(resp.error()));
  if (resp->StatusCode != 200) {
    return std::unexpected(
        httpclient::Refused("URL PETICION: " + httpclient::Redact(url) + " | API error: " + resp->Status, *resp));
  }
  // The server has the report once it answered 200, whatever the body holds.
  auto read = readResponse(resp->Body);
  // A body that cannot be read keeps its error but is marked with status 200, the status the
  // server actually sent.
  if (!read) read.error().status = 200;
  return read;
}

}  // namespace tasks
