// The task records read from an already parsed JSON value (the module's reader, and its tests).
#pragma once

#include "app/httpclient/json.hpp"
#include "app/task/task.hpp"
#include "util/error.hpp"

namespace task {

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Task& out);
util::Status FromJson(const json::Value& v, Response& out);

}  // namespace task
