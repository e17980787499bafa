// Bundling a certificate, its key and its chain into a PKCS#12 file with openssl.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace pfx {

// Return the openssl arguments that bundle `certFile`, `keyFile` and, when it exists, `chainFile` into `pfxFile`.
std::vector<std::string> Arguments(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& pfxFile);

// Write `pfxFile` (empty password); on failure return "failed to generate PFX: <process error>\n<output>".
util::Status Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile);

}  // namespace pfx
