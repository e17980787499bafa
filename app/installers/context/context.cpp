#include "app/installers/context/context.hpp"

#include <utility>

namespace context {

// Builds the agent's context from the task and stop, with the real runners and timer.
Context Agent(journal::Task task, stopping::Stop& stop) {
  return Context{std::move(task), stop, runner::ExecuteWithTimeout, runner::ExecuteShell, timer::Real()};
}

}  // namespace context
