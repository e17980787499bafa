// Start-up: base directory, environment file, installation configuration, shared client.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace bootstrap {

// How the line of a start-up failure is written to standard error: the environment file's
// failure as a dated log line without its cause, every other as the error's text.
enum class LineStyle { plain, dated };

// Why start-up stopped, and how its line is written.
struct Failure {
  util::Error error;
  LineStyle style = LineStyle::plain;
};

// Set the base directory to the running executable's directory; return the failure to find it.
util::Status InitBaseDir();

// Return why the environment file, which holds the agent token, should be kept from other
// users ("<path> can be read by other users; ..."), or nothing when only its owner (on
// Windows: no ordinary user) can read it.
std::optional<std::string> EnvFileExposed();

// Return one line for each folder of data/ (the folder it links to, and every folder below it)
// that an account other than the agent's and the system's owns or may write, saying what to
// change ("... ; run: chown root /opt/a/data"); at most a few, the last saying how many more.
// Such a folder would let that account steer what the agent does with root's rights: start-up
// refuses to go on, and `check` reports the same lines.
std::vector<std::string> DataFolderProblems();

// Run the start-up sequence; return what stopped it. The caller owns the process and ends it.
std::expected<void, Failure> Init();

// Write the line of start-up failure `failure` to standard error.
void WriteFailure(const Failure& failure);

}  // namespace bootstrap
