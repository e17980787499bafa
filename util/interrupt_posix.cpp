#include <signal.h>

#include <cerrno>

#include "util/interrupt.hpp"

namespace interrupt {
namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void Prepare() {
  // A peer closing a connection must not end the agent.
  signal(SIGPIPE, SIG_IGN);
}

void Arm() {
  // Blocked here, before any thread exists, so that every thread inherits the block: the
  // signals stay pending until Wait takes them.
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Wait() {
  sigset_t set = watched();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace interrupt
