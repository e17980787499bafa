#include "app/openssl/openssl.hpp"

#include "app/paths/paths.hpp"
#include "util/envvar.hpp"
#include "util/fs.hpp"
#include "util/program.hpp"

namespace openssl {

std::string Program() { return program::Find("openssl", paths::BaseDir()); }

void PrepareBundled() {
  // An openssl found through PATH keeps its own configuration and habits.
  if (Program() == "openssl") return;
  // The bundled copy has no configuration folder of its own, and "req" cannot work without a file.
  std::string cnf = fs::Join(paths::BaseDir(), "openssl.cnf");
  if (!envvar::Lookup("OPENSSL_CONF") && fs::Exists(cnf)) envvar::Set("OPENSSL_CONF", cnf);
  // Windows hands a program its arguments in the ANSI code page unless its manifest asks for
  // UTF-8, which older Windows versions ignore; with this variable openssl decodes the wide
  // command line itself, so subject values outside ASCII arrive intact everywhere.
  if (!envvar::Lookup("OPENSSL_WIN32_UTF8")) envvar::Set("OPENSSL_WIN32_UTF8", "1");
}

}  // namespace openssl
