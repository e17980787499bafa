/*
 * Runs the agent as a service and handles the service-control commands. RunAgent gives the service
 * host a Program whose Start runs bootstrap and then the manager loop on a detached thread, while
 * Stop only writes a line. Handle passes the four known words to the service calls on the one
 * shared definition.
 */
#include "app/daemon/daemon.hpp"

#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/manager/manager.hpp"
#include "util/out.hpp"

namespace agentdaemon {

const service::Definition& Definition() {
  static const service::Definition def{"vastrel-agent", "Vastrel Agent", "Certificate management agent"};
  return def;
}

util::Status Program::Start() {
  // Detached and never joined, so Start returns before bootstrap has finished.
  std::thread(run).detach();
  return {};
}

util::Status Program::Stop() {
  out::Line("\U0001F6D1 Vastrel Agent stopped");
  return {};
}

void Program::run() {
  bootstrap::Init();
  out::Line("\U0001F680 Vastrel Agent started");
  manager::Run();
}

util::Status RunAgent() {
  Program program;
  return service::Run(Definition(), [&] { return program.Start(); }, [&] { return program.Stop(); });
}

util::Status Handle(const std::string& command) {
  const auto& def = Definition();
  if (command == "install") return service::Install(def);
  if (command == "uninstall") return service::Uninstall(def);
  if (command == "start") return service::Start(def);
  if (command == "stop") return service::Stop(def);
  // Any other word, the empty string included, ends here with the word named.
  return util::Fail("\u26A0\uFE0F Unsupported command: " + command);
}

}  // namespace agentdaemon
