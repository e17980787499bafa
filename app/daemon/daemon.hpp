// The service program and the service-control commands.
// (The namespace is `agentdaemon`: the C library already declares a function `daemon`.)
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/service.hpp"

namespace agentdaemon {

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

// Return the outcome of command `command`: a service command ("install", "uninstall", "start",
// "stop") or "check" (is the configuration usable?); an unknown word's error has a second line
// that lists the words.
util::Status Handle(const std::string& command);

// Return the outcome of running the agent (service mode or interactive mode).
util::Status RunAgent();

}  // namespace agentdaemon
