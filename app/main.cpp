#include <cstdio>
#include <cstdlib>

#include "app/agent/agent.hpp"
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
  // The server credentials are the agent's alone: no program it starts (openssl, sh,
  // powershell, systemctl) receives the token or the server URL, which may hold a password,
  // whether they came from the process environment or config/.env. A server started by a
  // reload would keep them in its workers' environment for its whole life.
  process::WithholdFromChildren(settings::kApiToken);
  process::WithholdFromChildren(settings::kApiUrl);
  auto words = args::Get(argc, argv);
  if (words.empty()) {
    auto st = agent::RunAgent();
    finish(st ? util::Result<int>(0) : util::Result<int>(util::Fail(st.error())));
  }
  finish(agent::Handle(words));
}
