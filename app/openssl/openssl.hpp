// The openssl program the agent runs: the administrator's own when PATH finds one, else the
// copy installed beside the agent's executable.
#pragma once

#include <string>

namespace openssl {

// Return the program to run as openssl: "openssl" when PATH finds it, else the openssl beside the
// executable when there is one, else "openssl" (so that running it reports the PATH search's error).
std::string Program();

// When the agent will run the openssl beside its executable, set what that copy needs in the
// process environment (its children inherit it) unless already set: OPENSSL_CONF to the
// "openssl.cnf" beside the executable, and OPENSSL_WIN32_UTF8 so that it reads its arguments as
// UTF-8. Called once at start-up, before any other thread reads the environment.
void PrepareBundled();

}  // namespace openssl
