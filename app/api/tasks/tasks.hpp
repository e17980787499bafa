// The task endpoints: ask for the next task, report a task's outcome.
#pragma once

#include <cstdint>
#include <optional>

#include "app/task/task.hpp"
#include "util/error.hpp"

namespace tasks {

// Return the next task, nothing when none is waiting, or the failure.
util::Result<std::optional<task::Task>> GetTask();

// Send the outcome `resp` of task `id`; return the task in the answer, if any, or the failure.
util::Result<std::optional<task::Task>> ReportTask(std::int64_t id, const task::TaskResponse& resp);

}  // namespace tasks
