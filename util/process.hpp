// Running outside programs: found through PATH, arguments passed one by one,
// standard input empty, environment and working directory inherited.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace process {

enum class Output { collect, discard };

struct Outcome {
  std::string output;   // standard output and error together, in the order written (when collected)
  util::Status status;  // "exit status N", "signal: NAME", or the start failure
  bool timedOut = false;  // the deadline passed before the program had ended and been read
};

// Return the outcome of running `name` with `args`; at `deadline` the program
// (and everything it started) is killed.
Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// Return the full path of `name` searched through PATH, or the "executable file not found" error.
util::Result<std::string> LookPath(const std::string& name);

}  // namespace process
