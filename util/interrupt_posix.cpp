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
  // Blocked in every thread so that only the waiting thread takes them.
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a connection must not end the agent.
  signal(SIGPIPE, SIG_IGN);
}

void Wait() {
  sigset_t set = watched();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace interrupt
