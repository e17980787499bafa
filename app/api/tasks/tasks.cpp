#include "app/api/tasks/tasks.hpp"

#include "app/httpclient/httpclient.hpp"
#include "app/settings/settings.hpp"

namespace tasks {
namespace {

util::Result<std::optional<task::Task>> readResponse(const std::string& body) {
  task::Response r;
  TRY(task::ReadResponse(body, r));
  return r.Task;
}

}  // namespace

util::Result<std::optional<task::Task>> GetTask() {
  std::string url = settings::ApiUrl() + "/get-task";
  httpclient::Response resp;
  TRY_ASSIGN(resp, httpclient::Default()->Request("GET", url, std::nullopt));
  if (resp.StatusCode != 200) return util::Fail("API error: " + resp.Status);
  return readResponse(resp.Body);
}

util::Result<std::optional<task::Task>> ReportTask(std::int64_t id, const task::TaskResponse& r) {
  std::string url = settings::ApiUrl() + "/task/" + std::to_string(id) + "/report";
  httpclient::Response resp;
  TRY_ASSIGN(resp, httpclient::Default()->Request("POST", url, task::ToJson(r)));
  if (resp.StatusCode != 200)
    return util::Fail("URL PETICION: " + httpclient::Redact(url) + " | API error: " + resp.Status);
  return readResponse(resp.Body);
}

}  // namespace tasks
