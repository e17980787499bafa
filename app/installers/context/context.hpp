// What one installation runs with, passed from the task down to every installer: the task it
// works for (and where its journals go), the agent's stop, the runners of its outside programs
// and the timer it waits on. The agent passes the real ones (Agent); a test builds its own.
#pragma once

#include "app/journal/journal.hpp"
#include "app/runner/runner.hpp"
#include "app/stopping/stopping.hpp"
#include "util/timer.hpp"

namespace context {

struct Context {
  // The task; without a journal folder (outside a task, most tests) nothing is journaled.
  journal::Task task;
  // Asked by a stop; a file or machine installation runs as a guarded section of it.
  stopping::Stop& stop;
  // Runs a program (runner::ExecuteWithTimeout in the agent).
  runner::Runner run;
  // Runs a command line through the platform's shell (runner::ExecuteShell in the agent).
  runner::ShellRunner shell;
  // Waited on between a verification's attempts (timer::Real() in the agent).
  timer::Timer& timer;
};

// Return the context of task `task` in the agent: its stop `stop`, the real runners and timer.
Context Agent(journal::Task task, stopping::Stop& stop);

}  // namespace context
