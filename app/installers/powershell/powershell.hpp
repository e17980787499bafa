// Windows PowerShell as the IIS and Exchange installers use it: command texts with values
// inserted as literal text, each run as "powershell -Command <text>".
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/runner/runner.hpp"

namespace powershell {

// Runs the installers' programs (runner::ExecuteWithTimeout in the agent).
using Runner = runner::Runner;

// Return `value` made safe to stand between double quotes in a command text: a backtick before
// every "$", backtick and double quote (the plain one and the typographic U+201C, U+201D and
// U+201E, which PowerShell also ends a string with).
std::string Literal(std::string_view value);

// Return `lines` joined by single line feeds, with no line feed after the last.
std::string Lines(std::initializer_list<std::string> lines);

// Return the outcome of `run` with "powershell", "-Command" and `script` as one argument, within
// runner::DefaultCommandTimeout.
runner::Result Run(const Runner& run, const std::string& script);

}  // namespace powershell
