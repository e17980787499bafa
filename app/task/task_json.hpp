// The task records read from an already parsed JSON value (the module's reader, and its tests).
#pragma once

#include <span>
#include <string_view>

#include "app/httpclient/json.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"

namespace task {

// Return every JSON key of Response and Task: what is worth keeping of a poll or report answer.
std::span<const std::string_view> ResponseKeys();

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Task& out);
util::Status FromJson(const json::Value& v, Response& out);

}  // namespace task
