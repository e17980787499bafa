// The task wire records: what the server hands out and what the agent reports.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/httpclient/json.hpp"
#include "util/error.hpp"

namespace task {

struct Task {
  std::int64_t ID = 0;
  std::int64_t CertificateID = 0;
  std::string TaskType;
  std::string Status;
  std::int64_t Priority = 0;
};

struct Response {
  std::optional<task::Task> Task;
};

struct Summary {
  std::int64_t Total = 0;
  std::int64_t Success = 0;
  std::int64_t Failed = 0;
  std::int64_t DurationMs = 0;
};

struct InstallationResult {
  std::string ID;
  std::string Type;
  std::int64_t DurationMs = 0;
  std::string Message;
};

struct CSRResult {
  std::int64_t DurationMs = 0;
};

struct Report {
  std::optional<task::Summary> Summary;
  std::vector<InstallationResult> InstallationsResults;
  std::optional<task::CSRResult> CSRResult;
  std::string Error;
};

struct TaskResponse {
  std::string Status;
  task::Report Report;
};

// Return `r` as compact JSON, members in declaration order, empty optional members left out.
std::string ToJson(const TaskResponse& r);

// Return every JSON key of Response and Task: what is worth keeping of a poll or report answer.
std::span<const std::string_view> ResponseKeys();

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Task& out);
util::Status FromJson(const json::Value& v, Response& out);

}  // namespace task
