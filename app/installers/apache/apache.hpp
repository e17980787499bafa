// The Apache installer: the stored certificate and chain (or full chain) and key to the paths
// an installation names, then its reload command through "sh" (the file installers' core,
// app/installers/files).
#pragma once

#include <chrono>
#include <string>

#include "app/config/config.hpp"
#include "app/installers/files/files.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace apache {

// The config keys of the "apache" type: the key and the reload command, and either the full
// chain or the certificate and the chain.
inline const config::TypeRule kKeys{"apache",
                                    {"key_path", "reload"},
                                    {"cert_path", "chain_path"},
                                    "fullchain_path",
                                    {},
                                    {"fullchain_path", "config_test", "verify_tls"}};

// Put the certificate stored at `location` into service for the Apache installation `inst`;
// return the error of the first step that failed.
util::Status Install(config::Installation inst, store::StoreLocation location);

using KeyFile = files::KeyFile;

// Replace `destination` whole with `source` (no directory is created); return "open source: ...",
// "create destination: ..." or "copy file: ..." on failure.
inline util::Status copyFile(const std::string& source, const std::string& destination, KeyFile key = KeyFile::no) {
  return files::CopyFile(source, destination, key);
}

// Return success once the TLS server at `address` ("host:port") presents the first
// certificate of `certFile`, asking again until `window` has passed; else the error
// "apache did not serve the new certificate: ..." with what was seen.
inline util::Status verifyServed(const std::string& address, const std::string& certFile,
                                 std::chrono::milliseconds window) {
  return files::VerifyServed(kKeys.type, address, certFile, window);
}

inline constexpr std::chrono::milliseconds kVerifyWindow = files::kVerifyWindow;

}  // namespace apache
