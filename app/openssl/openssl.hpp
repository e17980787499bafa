// The openssl program the agent runs: the administrator's own when PATH finds one, else the
// copy installed beside the agent's executable.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/pem.hpp"

namespace openssl {

// Return the program to run as openssl: "openssl" when PATH finds it, else the openssl beside the
// executable when there is one, else "openssl" (so that running it reports the PATH search's error).
std::string Program();

// When the agent will run the openssl beside its executable, set what that copy needs in the
// process environment (its children inherit it) unless already set: OPENSSL_CONF to the
// "openssl.cnf" beside the executable, and OPENSSL_WIN32_UTF8 so that it reads its arguments as
// UTF-8. Called once at start-up, before any other thread reads the environment.
void PrepareBundled();

// Return success when the private key in `keyFile` belongs to the first certificate in
// `certFile` (both read with openssl); "private key does not match certificate" when it does
// not, "cannot read certificate or private key: ..." when openssl cannot read one of them.
util::Status CheckKeyMatch(const std::string& keyFile, const std::string& certFile);

// Return the algorithm and size of the private key in `keyFile`, read with openssl (an
// encrypted key is not read), or "cannot read private key: ..." with openssl's reason.
util::Result<pem::PublicKey> KeyOf(const std::string& keyFile);

}  // namespace openssl
