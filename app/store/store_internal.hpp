// The store's own steps, for the module and its tests.
#pragma once

#include <string>

#include "app/certificates/certificates.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace store {

// Write the non-empty texts of `files` into `certPath`, then build the PFX with the key at
// `keyFile` when needed; return the failures in one error and each file left absent in
// `notStored` (as StoreCertificate).
util::Status writeCertFiles(const certificates::CertificateFiles& files, const std::string& certPath,
                            const std::string& keyFile, NotStored* notStored = nullptr);

// Write `content` whole to `basePath`/`name` with permission bits 0600, or return why not and
// leave no file there (one that cannot be removed has a warning line).
util::Status writeFile(const std::string& basePath, const std::string& name, const std::string& content);

}  // namespace store
