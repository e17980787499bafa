// The file installers: one core that checks, writes, puts back, reloads and asks the server
// which certificate it presents, for every installer that puts the stored PEM files where a
// server reads them (apache, nginx and the `files` type itself). Each type is a row naming its
// config keys (the rule the installer table also holds) and, for the keys it writes, the store
// file each gets.
//
// An installation checks everything before it touches a destination: every config key it
// needs, every source file (present, not empty), the key against the certificate, and every
// destination (a regular file or none, in a folder that takes a new file). Then each destination
// is replaced whole through a temporary file beside it; a failure before the reload puts every
// replaced file back exactly as it was.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/store/store.hpp"
#include "app/utils/console/console.hpp"
#include "util/error.hpp"

namespace files {

// What a destination receives from the store.
enum class Source {
  cert,       // the certificate
  chain,      // the chain
  fullchain,  // the certificate followed by the chain
  key,        // the private key
  pfx,        // the PKCS#12 bundle, as bytes
  combined,   // the full chain followed by the private key
};

// One config key naming a destination: what it receives and the words of its failure.
struct Destination {
  std::string_view key;   // "cert_path"
  Source source;          //
  std::string_view step;  // "install certificate"
};

// One installer type: its config keys (their type text starts its messages: "apache reload
// failed: ...") and its destinations in the order they are written.
struct Row {
  const config::TypeRule& keys;
  std::vector<Destination> destinations;
};

// Runs the configuration test and the reload (console::ExecuteWithTimeout in the agent).
using Runner = console::Runner;

// Put the certificate stored at `location` into service for installation `inst` as type `row`
// says, its configuration test and reload run as "sh -c <command>" through `run` within
// console::DefaultCommandTimeout; return the error of the first step that failed.
util::Status Run(const Row& row, const config::Installation& inst, const store::StoreLocation& location,
                 const Runner& run);

// The config keys of the `files` type: any of cert_path, chain_path, fullchain_path, key_path,
// pfx_path and combined_path, then the optional config_test, reload and verify_tls.
inline const config::TypeRule kKeys{
    "files",
    {},
    {},
    {},
    {"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path"},
    {"reload", "config_test", "verify_tls"}};

// Install for the `files` type (kKeys).
util::Status Install(config::Installation inst, store::StoreLocation location);

// Whether a destination holds a private key: a new one is then created with bits 0600.
enum class KeyFile { no, yes };

// Replace `destination` whole with the content of `source` (the folder is not created; an
// existing file keeps its bits and owner); return "open source: ...", "create destination: ..."
// or "copy file: ..." on failure, the destination untouched.
util::Status CopyFile(const std::string& source, const std::string& destination, KeyFile key);

// Return success once the TLS server at `address` ("host:port") presents the first certificate
// of `certFile`, asking again until `window` has passed; else the error
// "<type> did not serve the new certificate: ..." with what was seen.
util::Status VerifyServed(std::string_view type, const std::string& address, const std::string& certFile,
                          std::chrono::milliseconds window);

// The start of the error of an installation that a stop cut short past its bound; the rest says
// whether the previous files were put back.
inline constexpr std::string_view kStoppedText = "the agent was stopped during the installation";

// How long a verification asks the server again while it restarts its workers.
inline constexpr std::chrono::milliseconds kVerifyWindow{std::chrono::seconds(10)};

}  // namespace files
