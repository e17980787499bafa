// The task endpoints: ask for the next task, report a task's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/httpclient/httpclient.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"

namespace tasks {

// Return the next task, nothing when none is waiting, or the failure (with the answer's status).
httpclient::Answer<std::optional<task::Task>> GetTask();

// Send the report of task `id` written as JSON `body` (task::ToJson); return the task in the
// answer, if any, or the failure.
httpclient::Answer<std::optional<task::Task>> SendReport(std::int64_t id, const std::string& body);

}  // namespace tasks
