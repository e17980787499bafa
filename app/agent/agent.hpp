// The agent as a program: the service program and the command words.
// (Not `daemon`: the C library already declares a function of that name.)
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/service.hpp"

namespace agent {

// Return the service definition: name, display name and description.
const service::Definition& Definition();

// The program handed to the service host; it has no state.
class Program {
 public:
  // Start the agent on a thread of its own and return at once.
  util::Status Start();
  // Write the stop line; the agent's threads end with the process.
  util::Status Stop();

 private:
  static void run();
};

// Return the exit status of the command in `words` (the first word; "status" reads a second):
// a service command ("install", "uninstall", "start", "stop"), "check" (is the configuration
// usable?), "status" (its health as the monitoring-plugin number), "help" or "version"; or the
// error of a failed command, whose exit status is 1. An unknown word's error has a second line
// that lists the words.
util::Result<int> Handle(const std::vector<std::string>& words);

// Return the agent's version: the project's, and the commit it was built from when known.
std::string Version();
// Return the "version" word's text: the version and the openssl found, with its own version line.
std::string VersionText();
// Return the "help" word's text: each command word, where the configuration is, where to read more.
std::string HelpText();

// Return the outcome of running the agent (service mode or interactive mode).
util::Status RunAgent();

}  // namespace agent
