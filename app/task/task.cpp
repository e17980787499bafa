/*
 * Turns the agent's task report into JSON and reads the server's task answer. ToJson builds the
 * report from nested objects, inserting each part as an already built fragment and leaving out the
 * parts that are not set. ReadResponse parses the body, passing ResponseKeys to json::ParseFirst
 * as the keys to keep. It then reads the "task" member into a Task.
 */
#include "app/task/task.hpp"

#include "app/task/task_json.hpp"

namespace task {
namespace {

std::string summaryJson(const Summary& s) {
  return json::Object()
      .Int("total", s.Total)
      .Int("success", s.Success)
      .Int("failed", s.Failed)
      .Int("duration_ms", s.DurationMs)
      .Done();
}

std::string resultJson(const InstallationResult& r) {
  return json::Object()
      .Text("id", r.ID)
      .Text("type", r.Type)
      .Int("duration_ms", r.DurationMs)
      .Text("message", r.Message)
      .Done();
}

std::string reportJson(const Report& r) {
  json::Object o;
  // Raw inserts the summary's finished JSON text as the member's value, so it is nested rather
  // than quoted.
  if (r.Summary) o.Raw("summary", summaryJson(*r.Summary));
  if (!r.InstallationsResults.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < r.InstallationsResults.size(); ++i) {
      // A comma goes before every element but the first, so two results give "[{...},{...}]".
      if (i) list += ',';
      list += resultJson(r.InstallationsResults[i]);
    }
    list += ']';
    o.Raw("installations_results", list);
  }
  // The CSR result carries only its duration.
  if (r.CSRResult) o.Raw("csr_result", json::Object().Int("duration_ms", r.CSRResult->DurationMs).Done());
  if (!r.Error.empty()) o.Text("error", r.Error);
  return o.Done();
}

}  // namespace

std::string ToJson(const TaskResponse& r) {
  return json::Object().Text("status", r.Status).Raw("report", reportJson(r.Report)).Done();
}

std::span<const std::string_view> ResponseKeys() {
  // The array is static, so the span returned still points at live storage after the call.
  static constexpr std::string_view keys[] = {"task", "id", "certificate_id", "task_type", "status", "priority"};
  return keys;
}

util::Status FromJson(const json::Value& v, Task& out) {
  return json::ReadObject(v, "Task",
                          {json::IntField("id", out.ID), json::IntField("certificate_id", out.CertificateID),
                           json::TextField("task_type", out.TaskType), json::TextField("status", out.Status),
                           json::IntField("priority", out.Priority)});
}

util::Status FromJson(const json::Value& v, Response& out) {
  return json::ReadObject(v, "Response", {json::Field{"task", [&out](const json::Value& t) -> util::Status {
                                                        // The nested task is read into a local first. If
                                                        // that read fails, TRY returns the failure and
                                                        // out.Task stays empty.
                                                        Task task;
                                                        TRY(FromJson(t, task));
                                                        out.Task = task;
                                                        return {};
                                                      }}});
}

util::Status ReadResponse(std::string_view body, Response& out) {
  json::Value v;
  TRY_ASSIGN(v, json::ParseFirst(body, ResponseKeys()));
  return FromJson(v, out);
}

}  // namespace task
