// Prints the agent's systemd unit for the executable path given as its one argument, from the
// code that the `install` word uses, so the package cannot ship a unit that differs from it.
#include <string>

#include "app/agent/agent.hpp"
#include "util/out.hpp"
#include "util/service_unit.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    out::ErrLine("usage: vastrel-print-unit EXECUTABLE-PATH");
    return 2;
  }
  out::Raw(service::SystemdUnit(agent::Definition(), argv[1]));
  return 0;
}
