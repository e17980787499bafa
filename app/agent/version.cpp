// The "version" and "help" words' texts.
#include <chrono>

#include "app/agent/agent.hpp"
#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/runner/runner.hpp"
#include "util/process.hpp"

namespace agent {

// Builds the version from VASTREL_VERSION and the commit text that commit.inc holds, read once
// into a static. An empty commit gives the version alone; a commit C gives "<version> (commit C)".
std::string Version() {
  static const std::string commit =
#include "commit.inc"
      ;
  return commit.empty() ? std::string(VASTREL_VERSION) : std::string(VASTREL_VERSION) + " (commit " + commit + ")";
}

std::string VersionText() {
  std::string text = "vastrel-agent " + Version() + "\n";
  // The bundled openssl is prepared before the search, as start-up does, so the search looks for
  // the same program the agent runs.
  openssl::PrepareBundled();
  auto found = process::LookPath(openssl::Program());
  // When no openssl is found, the lookup's error stands in for the version line and nothing is
  // run.
  if (!found) return text + "openssl: not found: " + found.error().message() + "\n";
  // The ten-second limit keeps an openssl that hangs from holding up the "version" command.
  auto run = runner::ExecuteWithTimeout(std::chrono::seconds(10), *found, {"version"});
  // Only the output's first line is kept, cut at the first CR or LF; output without a line break
  // is kept whole, and empty output gives an empty text.
  std::string said = run.output.substr(0, run.output.find_first_of("\r\n"));
  // A failed run replaces whatever line was read with the run's error, so partial output never
  // passes for a version.
  if (!run.status) said = "cannot run it: " + run.status.error().message();
  return text + "openssl: " + *found + " (" + said + ")\n";
}

// The configuration paths come from the base directory, so InitBaseDir must have run first, as
// Handle does before calling this.
std::string HelpText() {
  return "Vastrel Agent " + Version() +
         ": installs the certificates a certificate-management server hands out.\n"
         "\n"
         "usage: vastrel-agent [command]\n"
         "\n"
         "  (none)     run the agent: poll the server for tasks, carry them out, report them\n"
         "  install    register the agent as a service (Windows service, or systemd unit) and enable it\n"
         "  uninstall  remove the service\n"
         "  start      start the service\n"
         "  stop       stop the service\n"
         "  check      test the configuration and send one heartbeat\n"
         "  status     show the certificates held, the last installations and the agent's health;\n"
         "             --json prints it as JSON; exit status 0 ok, 1 warning, 2 critical, 3 unknown\n"
         "  help       show this text (also --help, -h)\n"
         "  version    show the version and the openssl used (also --version)\n"
         "\n"
         "Configuration: " +
         paths::Env() + " and " + paths::CertConfigYaml() +
         "\n"
         "Read more: README.md of the agent's sources (\"status\": its section \"Monitoring\").\n";
}

}  // namespace agent
