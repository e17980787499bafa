// Inside the Apache installer (and its tests): the installer with its runner given, and the
// file core's copy and verification under the installer's own name.
#pragma once

#include <chrono>
#include <string>

#include "app/installers/apache/apache.hpp"
#include "app/installers/files/files.hpp"

namespace apache {

// Return the outcome of Install with the configuration test and the reload run through `run`.
util::Status install(const config::Installation& inst, const store::StoreLocation& location, const files::Runner& run);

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
  return files::VerifyServed(kKeys.type, address, "", certFile, window);
}

}  // namespace apache
