// The file installers: one core that checks, writes, puts back, reloads and asks the server
// which certificate it presents, for every installer that puts the stored PEM files where a
// server reads them (apache, nginx and the `files` type itself). A type is its rule of config
// keys (the one the installer table holds); one table here gives each destination key its store
// file and the words of its failure.
//
// An installation checks everything before it touches a destination: every config key it
// needs, every source file (present, not empty), the key against the certificate, and every
// destination (a regular file or none, in a folder that takes a new file). Then each destination
// is replaced whole through a temporary file beside it; a failure before the reload puts every
// replaced file back exactly as it was.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/context/context.hpp"
#include "app/runner/runner.hpp"
#include "app/store/store.hpp"
#include "util/error.hpp"
#include "util/timer.hpp"

namespace files {

// What a destination receives from the store.
enum class Source {
  cert,       // the certificate
  chain,      // the chain
  fullchain,  // the certificate followed by the chain
  key,        // the private key
  pfx,        // the PKCS#12 bundle, as bytes
  combined,   // the full chain followed by the private key
  pkcs12,     // the private key and the full chain in a PKCS#12 file with a password (Java servers)
};

// One config key naming a destination: what it receives and the words of its failure.
struct Destination {
  std::string_view key;   // "cert_path"
  Source source;          //
  std::string_view step;  // "install certificate"
};

// Return the row of the core's destination table for config key `key` (a key of kind
// destination in a file installer's rule), or nullptr when the core writes no such key.
const Destination* DestinationOf(std::string_view key);

// Runs the configuration test, the reload and openssl (runner::ExecuteWithTimeout in the agent).
using Runner = runner::Runner;

// Put the certificate stored at `location` into service for installation `inst` of the type
// whose keys `rule` gives (its type text starts the messages: "apache reload failed: ..."): each
// destination key set gets its store file (DestinationOf), in the order of the core's table. The
// configuration test and reload run as "sh -c <command>" through `ctx`.run within
// runner::DefaultCommandTimeout; the verification asks through it and waits on `ctx`.timer. The
// files are journaled for `ctx`.task, the writing guarded against `ctx`.stop. Return the error of
// the first step that failed.
util::Status Run(const context::Context& ctx, const config::TypeRule& rule, const config::Installation& inst,
                 const store::StoreLocation& location);

// The config keys of the `files` type: any of cert_path, chain_path, fullchain_path, key_path,
// pfx_path, combined_path and pkcs12_path (with pkcs12_password_env, and optionally
// pkcs12_alias), then the optional reload, config_test, verify_tls and verify_tls_name.
inline const config::TypeRule kRule{
    .type = "files",
    .keys =
        {
            {.name = "cert_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "chain_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "fullchain_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "key_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "pfx_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "combined_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "pkcs12_path", .kind = config::KeyKind::destination, .need = config::Need::oneOf},
            {.name = "pkcs12_password_env",
             .kind = config::KeyKind::variable,
             .need = config::Need::withKey,
             .with = "pkcs12_path"},
            {.name = "pkcs12_alias", .kind = config::KeyKind::other, .need = config::Need::optional},
            {.name = "reload", .kind = config::KeyKind::command, .need = config::Need::optional},
            {.name = "config_test", .kind = config::KeyKind::command, .need = config::Need::optional},
            {.name = "verify_tls", .kind = config::KeyKind::address, .need = config::Need::optional},
            {.name = "verify_tls_name", .kind = config::KeyKind::other, .need = config::Need::optional},
        },
};

// Install for the `files` type (kRule).
util::Status Install(const context::Context& ctx, const config::Installation& inst,
                     const store::StoreLocation& location);

// A file an installation writes (config::Destinations).
using Named = config::Destination;

// Why a destination is refused: its key, its path and what was found ("symbolic link /x/y
// belongs to www-data (uid 33), not to root or the agent's account").
struct Refusal {
  std::string key;
  std::string path;
  std::string reason;
};

// Return why `path` cannot be replaced safely (fileattr::CheckLinkOwners, then
// fileattr::CheckReplaceable), or nothing.
std::optional<std::string> DestinationProblem(const std::string& path);

// Return the first of `files` (in the order of their key names) that names the same file as
// another of them once links are resolved; the reason names the other key, and points to combined_path when one of the
// two holds the private key and the other does not.
std::optional<Refusal> SameFile(const std::vector<Named>& files);

// Return, for each of `installations` in order, the first of its files that another of them
// also writes (links resolved), the reason naming that installation; nothing for the others.
// `rules` gives each type's keys; an installation of a type without a rule writes nothing.
std::vector<std::optional<Refusal>> SharedFiles(const std::vector<config::Installation>& installations,
                                                const config::TypeRules& rules);

// Return "refusing <key> <path>: <reason>", the error of refusal `r`.
util::Error Refused(const Refusal& r);

// Return the first refusal of the destinations `files` of one installation: DestinationProblem
// of each in order, then SameFile; success when none is refused.
util::Status CheckDestinations(const std::vector<Named>& files);

// Remove the temporary and backup files beside each of `destinations` (links followed by the
// caller) that an agent process no longer running left, unless a journal in `journalFolder`
// names them; one line for each.
void RemoveLeftovers(const std::vector<std::string>& destinations, const std::string& journalFolder);

// Return success once the TLS server at `address` ("host:port", "[v6]:port") presents the first
// certificate of `certFile`, asking again until `window` has passed; else the error
// "<type> did not serve the new certificate: ..." with what was seen and the server name sent.
// The server name (SNI) is `serverName` when it is not empty, else the certificate's common name
// when that is a host name (IsHostName: no wildcard, no address), else none is sent.
// openssl s_client runs through `run`, each attempt bounded by what is left of the window; the
// pauses between attempts are slept on `timer`.
util::Status VerifyServed(std::string_view type, const std::string& address, const std::string& serverName,
                          const std::string& certFile, std::chrono::milliseconds window, const Runner& run,
                          timer::Timer& timer);

// Return what is wrong with `address` as a verify_tls address ("host:port", "[v6]:port"): a URL,
// no port, a port out of range; each text ends with the expected form. Nothing when it is good.
std::optional<std::string> AddressProblem(std::string_view address);

// Return true when `name` is a DNS host name: dot-separated labels of letters, digits and inner
// hyphens, not an IPv4 address, no wildcard.
bool IsHostName(std::string_view name);

// The name of the key entry in a PKCS#12 file when pkcs12_alias is not set: the alias Tomcat
// looks for when its connector names none.
inline constexpr std::string_view kDefaultPkcs12Alias = "tomcat";

// Return what keeps `name`, the value of a config key of kind variable, from giving a secret:
// not a variable's name, or a variable that neither config/.env nor the agent's environment
// sets, or sets to empty text. Nothing when it holds one. The value is never shown.
std::optional<std::string> VariableProblem(std::string_view name);

// Return `output`, what a program printed, as an installation's error quotes it after the
// program's failure: its last lines, at most 4 KiB of them, each after a line feed; when some
// were left out, a line says how many bytes first. Empty when it printed nothing.
std::string LastLines(std::string_view output);

// The start of the error of an installation that a stop cut short past its bound; the rest says
// whether the previous files were put back.
inline constexpr std::string_view kStoppedText = "the agent was stopped during the installation";

// How long a verification asks the server again while it restarts its workers.
inline constexpr std::chrono::milliseconds kVerifyWindow{std::chrono::seconds(10)};
// The pause between two questions of a verification.
inline constexpr std::chrono::milliseconds kVerifyPause{250};

}  // namespace files
