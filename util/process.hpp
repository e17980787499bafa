// Running outside programs: found through PATH, arguments passed one by one,
// standard input empty, environment and working directory inherited.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace process {

enum class Output { collect, discard };

// Of a longer output only the first and the last half MiB are kept, with a line between them
// that says how many bytes were left out (util/headtail.hpp): a program that prints without end
// cannot grow the agent.
inline constexpr std::size_t kKeptOutputHead = 512 * 1024;
inline constexpr std::size_t kKeptOutputTail = 512 * 1024;

struct Outcome {
  std::string output;   // standard output and error together, in the order written (when collected), bounded as above
  util::Status status;  // "exit status N", "signal: NAME", or the start failure
  // The deadline was reached before the program had ended and its output had been read to the
  // end (also when it passed just as the program ended). `status` then still tells how the
  // program ended, usually killed.
  bool timedOut = false;
};

// Variables a program receives beside the agent's environment, by name and value.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Return the outcome of running `name` with `args`. The program receives its standard streams
// and no other descriptor or handle of the agent. At `deadline` (counted from the call) the
// program and everything it started in its process group / job are killed; output still
// arriving after that is read for at most two seconds, so a descendant that escaped the kill
// and keeps the output open cannot hold the caller. The variables of `extra` are set in the
// program's environment, each in place of one of the same name (a withheld one included).
Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline = std::nullopt, const Environment& extra = {});

// Return the outcome of running the command line `line` through the platform's shell, as Run
// does: "sh" "-c" `line`; on Windows "cmd.exe" "/d" "/s" "/c" with `line` in double quotes,
// which cmd.exe takes as it stands (its own quoting, not a program's).
Outcome RunShell(const std::string& line, Output output, std::optional<std::chrono::milliseconds> deadline,
                 const Environment& extra = {});

// Return how RunShell's program and arguments read in a message: "sh -c <line>",
// "cmd.exe /d /s /c \"<line>\"".
std::string ShellText(const std::string& line);

// Return true when the platform's shell runs `word`, the first word of a command, itself (a
// keyword or built-in: "if", "echo"; on Windows cmd.exe's "copy", "dir", in any letter case)
// instead of a program found through PATH.
bool ShellBuiltIn(std::string_view word);

// End every program that a Run call is waiting for right now, with everything it started, so that
// nothing the agent started outlives it. Called when the agent stops; a Run call that is cut off
// this way returns as its program was killed.
void EndAll();

// Keep environment variable `name` (a secret of the caller's) out of the environment of every
// program started from now on; the caller's own environment keeps it, and nothing else of it
// changes for the programs. Names compare as the platform does (on Windows, letter case ignored).
void WithholdFromChildren(const std::string& name);

// Return the full path of `name` searched through PATH, or the "executable file not found" error.
util::Result<std::string> LookPath(const std::string& name);

}  // namespace process
