// A fresh 2048-bit RSA key and a CSR for one certificate, made with openssl; the previous
// pair is kept as a one-level backup.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace csr {

// Return the text of the new CSR for certificate `id` with common name `domain`, or the failing step's error.
util::Result<std::string> Generate(std::int64_t id, const std::string& domain);

// Return the openssl subject for `domain` with ORG, COUNTRY, STATE and LOCALITY as they are now;
// every value is escaped so that none can add or change an attribute.
std::string buildSubject(const std::string& domain);

}  // namespace csr
