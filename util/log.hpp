// The process-wide levelled logger: one line per message on standard error with the local
// time, the level as a word and the message, "2024/05/01 12:00:00 [info] text". Only info and
// error exist; nothing below info is ever written.
#pragma once

#include <string_view>

namespace logging {

// Write `message` at info level.
void Info(std::string_view message);
// Write `message` at error level.
void Error(std::string_view message);

}  // namespace logging
