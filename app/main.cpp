#include <cstdio>
#include <cstdlib>

#include "app/daemon/daemon.hpp"
#include "app/settings/settings.hpp"
#include "util/args.hpp"
#include "util/interrupt.hpp"
#include "util/out.hpp"
#include "util/process.hpp"

// The process ends with _Exit: the agent's threads are still running and must not see
// static objects destroyed under them.
[[noreturn]] static void finish(const util::Result<int>& code) {
  if (!code) out::ErrLine(code.error().message());
  std::fflush(nullptr);
  std::_Exit(code ? *code : 1);
}

int main(int argc, char** argv) {
  out::UseUtf8();
  interrupt::Prepare();
  // The agent token is the agent's alone: no program it starts (openssl, sh, powershell,
  // systemctl) receives it, whether it came from the process environment or config/.env.
  process::WithholdFromChildren(settings::kApiToken);
  auto words = args::Get(argc, argv);
  if (words.empty()) {
    auto st = agentdaemon::RunAgent();
    finish(st ? util::Result<int>(0) : util::Result<int>(util::Fail(st.error())));
  }
  finish(agentdaemon::Handle(words));
}
