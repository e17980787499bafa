// Inside the Apache installer (and its tests): the installer with its runner given, and the
// file core's copy and verification under the installer's own name.
#pragma once

#include <chrono>
#include <string>

#include "app/installers/apache/apache.hpp"
#include "app/installers/files/files.hpp"

namespace apache {

// Return the outcome of Install with the configuration test, the reload and the verification run
// through `run`, the verification waiting on `timer`.
util::Status install(const config::Installation& inst, const store::StoreLocation& location, const files::Runner& run,
                     timer::Timer& timer);

using KeyFile = files::KeyFile;

// Replace `destination` whole with `source` (no directory is created); return "open source: ...",
// "create destination: ..." or "copy file: ..." on failure.
inline util::Status copyFile(const std::string& source, const std::string& destination, KeyFile key = KeyFile::no) {
  return files::CopyFile(source, destination, key);
}

// Return success once the TLS server at `address` ("host:port") presents the first
// certificate of `certFile`, asking through `run` again until `window` has passed on `timer`;
// else the error "apache did not serve the new certificate: ..." with what was seen.
inline util::Status verifyServed(const std::string& address, const std::string& certFile,
                                 std::chrono::milliseconds window, const files::Runner& run, timer::Timer& timer) {
  return files::VerifyServed(kKeys.type, address, "", certFile, window, run, timer);
}

}  // namespace apache
