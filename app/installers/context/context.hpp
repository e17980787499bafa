// What one installation runs with, passed from the task down to every installer: the task it
// works for (and where its journals go), the agent's stop, the runners of its outside programs
// and the timer it waits on. The agent passes the real ones (Agent); a test builds its own.
#pragma once

#include "app/journal/journal.hpp"
#include "app/stopping/stopping.hpp"
#include "app/utils/console/console.hpp"
#include "util/timer.hpp"

namespace context {

struct Context {
  // The task; without a journal folder (outside a task, most tests) nothing is journaled.
  journal::Task task;
  // Asked by a stop; a file or machine installation runs as a guarded section of it.
  stopping::Stop& stop;
  // Runs a program (console::ExecuteWithTimeout in the agent).
  console::Runner run;
  // Runs a command line through the platform's shell (console::ExecuteShell in the agent).
  console::ShellRunner shell;
  // Waited on between a verification's attempts (timer::Real() in the agent).
  timer::Timer& timer;
};

// Return the context of task `task` in the agent: its stop `stop`, the real runners and timer.
Context Agent(journal::Task task, stopping::Stop& stop);

}  // namespace context
