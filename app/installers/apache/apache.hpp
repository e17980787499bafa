// The Apache installer: copies the stored certificate, chain (or full chain) and key to the
// paths an installation names, then runs its reload command through "sh".
#pragma once

#include <chrono>
#include <string>

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"

namespace apache {

// Put the certificate stored at `location` into service for the Apache installation `inst`;
// return the error of the first step that failed.
util::Status Install(config::Installation inst, store::StoreLocation location);

// Whether a destination holds a private key: a new one is then created with bits 0600.
enum class KeyFile { no, yes };

// Copy `source` to `destination` (created or truncated; no directory is created); return
// "open source: ...", "create destination: ..." or "copy file: ..." on failure.
util::Status copyFile(const std::string& source, const std::string& destination, KeyFile key = KeyFile::no);

// Return success once the TLS server at `address` ("host:port") presents the first
// certificate of `certFile`, asking again until `window` has passed; else the error
// "apache did not serve the new certificate: ..." with what was seen.
util::Status verifyServed(const std::string& address, const std::string& certFile, std::chrono::milliseconds window);

// How long a verification asks the server again while Apache restarts its workers.
inline constexpr std::chrono::milliseconds kVerifyWindow{std::chrono::seconds(10)};

}  // namespace apache
