// Bundling a certificate, its key and its chain into a PKCS#12 file with openssl.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace pfx {

// Return the openssl arguments that bundle `certFile`, `keyFile` and, when it exists, `chainFile` into `pfxFile`,
// with an empty password and the algorithms every supported Windows imports (3DES, SHA-1 MAC).
std::vector<std::string> Arguments(const std::string& certFile, const std::string& keyFile,
                                   const std::string& chainFile, const std::string& pfxFile);

// Write `pfxFile` (empty password), replacing the previous one; on failure there is no file at
// `pfxFile` and the error is "failed to generate PFX: <process error>\n<output>", or names the
// step that failed after openssl (an incomplete file, for example on a full disk).
util::Status Generate(const std::string& certFile, const std::string& keyFile, const std::string& chainFile,
                      const std::string& pfxFile);

// Return `path` when a status query finds an entry there, whatever its kind; else the error
// "invalid internal state: PFX file path is empty", "PFX file not found: <path>", or
// "cannot access PFX file: <query error>" with the query error kept as its cause.
util::Result<std::string> Validate(const std::string& path);

}  // namespace pfx
