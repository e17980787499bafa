// Configuration: the environment file and the installation configuration (certificates.yaml).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace config {

struct Installation {
  std::string ID;
  std::string Type;
  std::map<std::string, std::string> Config;
  // Return the value of config key `key`, or empty text when it is missing.
  std::string Get(const std::string& key) const {
    auto it = Config.find(key);
    return it == Config.end() ? std::string() : it->second;
  }
};

struct CertificateConfig {
  std::int64_t ID = 0;
  std::vector<Installation> Installations;
  // "key" and "reuse_key" as written, empty when not set; KeyTypeOf and ReuseKeyOf read them.
  std::string Key{};
  std::string ReuseKey{};
};

// The kinds of private key a CSR renewal makes.
enum class KeyType { rsa2048, rsa3072, rsa4096, ec256, ec384 };

// Return the name of `type` in certificates.yaml: "rsa2048", "ec256", ...
std::string_view KeyTypeName(KeyType type);

// Return the key type that `cert` asks for: rsa2048 when its "key" is not set; otherwise the
// type its "key" names, or an error that quotes the value, suggests the name it was likely
// meant to be, and lists the names there are.
util::Result<KeyType> KeyTypeOf(const CertificateConfig& cert);

// Return whether `cert` asks to keep its current key across renewals: false when its
// "reuse_key" is not set; an error when it is neither true nor false.
util::Result<bool> ReuseKeyOf(const CertificateConfig& cert);

struct CertificatesConfig {
  std::vector<CertificateConfig> Certificates;
};

// What the value of a config key is, the same for every type that reads the key.
enum class KeyKind {
  destination,  // a file the installer writes: its folder must exist and take new files
  command,      // a command run with `sh -c`: its program must be found
  address,      // a TLS server's address, "host:port" or "[v6]:port"
  seconds,      // a command's time-out: whole seconds (runner::ParseTimeout)
  variable,     // the name of an environment variable (of config/.env or the process) that holds a secret
  other,
};

// How an installation of a type needs a key.
enum class Need {
  always,             // every installation sets it
  unlessAlternative,  // set unless the type's `alternative` key is ("fullchain_path" stands for "cert_path")
  oneOf,              // an installation sets at least one of the type's oneOf keys
  optional,           // read when it is set
  withKey,            // set whenever the key named by `with` is ("pkcs12_password_env" with "pkcs12_path")
};

// One config key of an installer type.
struct Key {
  std::string_view name{};
  KeyKind kind = KeyKind::other;
  Need need = Need::optional;
  // The values the key takes, compared exactly; empty when any text will do.
  std::vector<std::string_view> values{};
  std::string_view with{};  // for Need::withKey: the key that needs this one
};

// The config keys of one installer type. Each installer declares its own; the installer table
// (app/installers/types) holds them all, and the functions below judge against what they are given.
struct TypeRule {
  // The type's text in an installation, compared exactly.
  std::string_view type{};
  // Every key the type reads, in the order `check` lists them.
  std::vector<Key> keys{};
  // The key that, when set, stands for the keys needed unlessAlternative.
  std::string_view alternative{};
  // The type changes what only Windows has (its registry, certificate stores, services).
  bool windowsOnly = false;
};

// The rules of every installer type the agent has.
using TypeRules = std::vector<TypeRule>;

// Return the rule in `rules` of installer type `type`, or nullptr for an unknown type.
const TypeRule* RuleFor(const TypeRules& rules, std::string_view type);

// Return the kind that `rules` give config key `key` (the first type that reads it), or nothing
// when no type reads a key of that name.
std::optional<KeyKind> KindOfKey(const TypeRules& rules, std::string_view key);

// Return true when installation `inst` sets the alternative of `rule` (a key with a value).
bool AlternativeSet(const TypeRule& rule, const Installation& inst);

// A file an installation writes: the config key that names it and its path as configured.
struct Destination {
  std::string key;   // "key_path"
  std::string path;  //
};

// Return the files that installation `inst` writes by `rule`, the rule of its type: its keys of
// kind destination that are set, in the rule's order, without the keys that the alternative
// stands for when that is set. The installers write these, `check` judges them, the state file
// hashes them and start-up trusts and sweeps beside them; a key the type does not read is none.
std::vector<Destination> Destinations(const TypeRule& rule, const Installation& inst);
// Return the files that installation `inst` writes by the rule of its type in `rules`; none for
// an unknown type.
std::vector<Destination> Destinations(const TypeRules& rules, const Installation& inst);

// The keys an installation lacks by the rule of its type, each group in the rule's order; a key
// set to empty text counts as missing.
struct MissingKeys {
  std::vector<std::string_view> always;             // Need::always keys not set
  std::vector<std::string_view> unlessAlternative;  // Need::unlessAlternative keys not set, the alternative neither
  std::vector<std::string_view> oneOf;              // every Need::oneOf key, when none is set
  std::vector<const Key*> withKey;                  // Need::withKey keys not set whose `with` key is
  // Return true when nothing is missing.
  bool empty() const { return always.empty() && unlessAlternative.empty() && oneOf.empty() && withKey.empty(); }
};

// Return the keys that installation `inst` lacks by `rule`; `check` and the installers word it.
MissingKeys Missing(const TypeRule& rule, const Installation& inst);

// Return the keys of `rule` that take only certain values (Key::values) and that installation
// `inst` sets to another, in the rule's order; a key set to empty text counts as not set.
std::vector<const Key*> WrongValues(const TypeRule& rule, const Installation& inst);

// Return the values `key` takes, each in double quotes, joined by "or": "\"a\" or \"b\"".
std::string TakenValues(const Key& key);

// Return the entry of `known` closest to `key` under text::EditDistance, ignoring ASCII letter
// case, when it is close enough to be a slip of the keyboard; otherwise nothing.
std::optional<std::string_view> NearestKey(std::string_view key, const std::vector<std::string_view>& known);

// Where a key of certificates.yaml sits.
enum class KeyPlace { top, certificate, installation, config };

// A key of certificates.yaml that the agent does not read.
struct UnknownKey {
  std::string key;
  KeyPlace place = KeyPlace::top;
  int line = 0;             // 1-based line of the key in the file
  size_t certificate = 0;   // index of its certificate entry (every place but top)
  size_t installation = 0;  // index of its installation in that entry (installation, config)
};

// A decoded certificates.yaml with the keys that were ignored while decoding it.
struct DecodedConfig {
  CertificatesConfig config;
  std::vector<UnknownKey> unknownKeys;  // in file order
  size_t moreUnknownKeys = 0;           // found beyond the ones kept in `unknownKeys`
  // The certificate entries without an "id" (or with an empty one), by index, each with its line.
  std::vector<std::pair<size_t, int>> withoutId;
};

// The largest certificates.yaml that is read: a larger one is refused before it is read.
inline constexpr std::uint64_t kMaxCertificatesYamlBytes = 4u << 20;

// Return the line that tells an administrator about unknown key `k` of `cfg` (the
// configuration it was found in): where it is, the key, and the nearest known key when one is
// close (a config key's known keys are its type's in `rules`). Values are shown by text::Visible.
std::string DescribeUnknownKey(const UnknownKey& k, const CertificatesConfig& cfg, const TypeRules& rules);

// Set every variable of the file at `path` that the process environment lacks.
util::Status LoadEnvFile(const std::string& path);

// Load the environment file into the process environment; return "Error loading .env file"
// with the reason attached as its cause.
util::Status Load();

// Return the configuration read from the file at `path` with its unknown keys (config keys
// judged by `rules`); a decoding error begins with `path`. A file larger than
// kMaxCertificatesYamlBytes is refused unread.
util::Result<DecodedConfig> DecodeYamlFile(const std::string& path, const TypeRules& rules);

// Make the file at `path` (as DecodeYamlFile reads it) the process-wide configuration, writing
// one warning line to standard error for each unknown key (config keys judged by `rules`);
// return the failure to read or decode it.
util::Status SetCertificatesFromYamlFile(const std::string& path, const TypeRules& rules);

// Return the process-wide configuration.
const CertificatesConfig& Certificates();

// Return the first entry whose ID is `id`, or nullptr.
const CertificateConfig* GetCertificateConfig(std::int64_t id);

}  // namespace config
