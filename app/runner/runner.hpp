// The installers' runner: an outside program run with a time-out, its output collected.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace runner {

// The time-out of every installer command.
inline constexpr std::chrono::milliseconds DefaultCommandTimeout{std::chrono::seconds(180)};

// What a program printed (standard output and standard error together, in the order written,
// unchanged; of a longer output the first and last 512 KiB with a line between them that says
// how many bytes were left out) and its failure, if any.
struct Result {
  std::string output;
  util::Status status;
};

// Return the outcome of running `name` with `args`, killed at `timeout` with everything it
// started; a program still running at the deadline gives an empty output and
// "Command timed out after <timeout>: <name> <args joined by blanks>".
Result ExecuteWithTimeout(std::chrono::milliseconds timeout, const std::string& name,
                          const std::vector<std::string>& args);

// Return ExecuteWithTimeout(DefaultCommandTimeout, `name`, `args`).
Result Execute(const std::string& name, const std::vector<std::string>& args);

// Runs program `name` with `args`, killed at `timeout`, and gives its output and failure:
// ExecuteWithTimeout in the agent. The installers take one, so that their tests script the answers.
using Runner = std::function<Result(std::chrono::milliseconds timeout, const std::string& name,
                                    const std::vector<std::string>& args)>;

// Return the outcome of running the command line `line` through the platform's shell
// (process::RunShell) with the variables of `extra` added to its environment, killed at
// `timeout` with everything it started. A command still running at the deadline gives
// "Command timed out after <timeout>: <process::ShellText(line)>" with what it printed until then.
Result ExecuteShell(std::chrono::milliseconds timeout, const std::string& line, const process::Environment& extra);

// Runs a command line through the platform's shell: ExecuteShell in the agent.
using ShellRunner = std::function<Result(std::chrono::milliseconds timeout, const std::string& line,
                                         const process::Environment& extra)>;

// The longest time-out a command may be given: an hour.
inline constexpr std::chrono::seconds kMaxCommandTimeout{3600};

// Return the time-out written as `text`: whole seconds, digits alone, from 1 to
// kMaxCommandTimeout; else the error "<text> is not a whole number of seconds from 1 to 3600".
util::Result<std::chrono::milliseconds> ParseTimeout(std::string_view text);

// The most of a program's output that one message quotes.
inline constexpr std::size_t kQuotedOutput = 64 * 1024;

// Return `output` as a message quotes it: whole up to kQuotedOutput bytes, else its first and
// last halves of that with a line between them that says how many bytes were left out.
std::string Quote(std::string_view output);

// Return `d` written as a duration: "3m0s", "1m30s", "1.5s", "500ms", "2h0m0s", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace runner
