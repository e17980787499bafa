/*
 * Tests the table of installer types in types::Rules as the config and check code reads it: which
 * keys each type requires and how missing ones are grouped, which keys it knows, that one key name
 * has one kind in every type, that destination keys have an entry in files::DestinationOf, which
 * keys count as unknown, and how a near-miss spelling is matched to a known key. Each test builds
 * config::Installation values from an id, a type and a key map and compares exact messages or
 * ordered key lists. The order of keys in a rule is therefore part of what is checked.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/check/targets.hpp"
#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "app/installers/files/files.hpp"
#include "app/installers/types/types.hpp"

namespace {

TEST(InstallerTypes, RequiredKeysPerType) {
  using Keys = std::map<std::string, std::string>;
  using Problems = std::vector<std::string>;
  // The split apache form, with cert_path and chain_path given separately instead of
  // fullchain_path.
  const Keys apacheSplit{{"key_path", "/k"}, {"cert_path", "/c"}, {"chain_path", "/ch"}, {"reload", "true"}};
  struct Case {
    std::string type;
    Keys keys;
    Problems want;
  } cases[] = {
      {"iis", {{"site", "Default Web Site"}}, {}},
      {"iis", {{"hostname", "a.example"}}, {"missing \"site\""}},
      {"iis", {{"site", ""}}, {"missing \"site\""}},
      {"iis", {{"site", "s"}, {"rebind", "previous"}}, {}},
      {"iis", {{"site", "s"}, {"rebind", ""}}, {}},
      {"iis", {{"site", "s"}, {"rebind", "Previous\u200b"}}, {"\"rebind\" Previous\\u200b: it takes \"previous\""}},
      {"iis", {{"site", "s"}, {"remove_previous", "yes"}}, {}},
      {"iis",
       {{"site", "s"}, {"remove_previous", "maybe"}},
       {"\"remove_previous\" must be \"true\" or \"false\", not \"maybe\""}},
      {"windows_exchange", {}, {}},
      {"apache", apacheSplit, {}},
      {"apache", {{"key_path", "/k"}, {"fullchain_path", "/f"}, {"reload", "r"}}, {}},
      {"apache",
       {{"reload", "r"}},
       {"missing \"key_path\"", "missing \"cert_path\" (needed without \"fullchain_path\")",
        "missing \"chain_path\" (needed without \"fullchain_path\")"}},
      {"apache",
       {{"key_path", "/k"}, {"cert_path", "/c"}, {"fullchain_path", ""}, {"reload", "r"}},
       {"missing \"chain_path\" (needed without \"fullchain_path\")"}},
      {"apache", {{"key_path", "/k"}, {"fullchain_path", "/f"}}, {"missing \"reload\""}},
      {"nginx", {{"fullchain_path", "/f"}, {"key_path", "/k"}, {"reload", "nginx -s reload"}}, {}},
      {"nginx", {{"cert_path", "/c"}, {"reload", "r"}}, {"missing \"fullchain_path\"", "missing \"key_path\""}},
      {"files", {{"combined_path", "/h.pem"}}, {}},
      {"files", {{"pfx_path", "/p.pfx"}, {"reload", ""}}, {}},
      {"files",
       {{"reload", "r"}, {"cert_path", ""}},
       {"missing one of \"cert_path\", \"chain_path\", \"fullchain_path\", \"key_path\", \"pfx_path\", "
        "\"combined_path\", \"pkcs12_path\""}},
      {"files", {{"pkcs12_path", "/k.p12"}, {"pkcs12_password_env", "PW"}}, {}},
      {"files",
       {{"pkcs12_path", "/k.p12"}, {"pkcs12_alias", "a"}},
       {"missing \"pkcs12_password_env\" (needed with \"pkcs12_path\")"}},
      {"files",
       {{"pkcs12_password_env", "PW"}},
       {"missing one of \"cert_path\", \"chain_path\", \"fullchain_path\", \"key_path\", \"pfx_path\", "
        "\"combined_path\", \"pkcs12_path\""}},
      {"command", {{"command", "systemctl restart tomcat10"}}, {}},
      {"command", {{"timeout", "60"}}, {"missing \"command\""}},
      {"IIS", {{"site", "x"}}, {"unknown installer type \"IIS\" (did you mean \"iis\"?)"}},
      {"apache\u200b", {}, {"unknown installer type \"apache\\u200b\" (did you mean \"apache\"?)"}},
      {"ngnix", {}, {"unknown installer type \"ngnix\" (did you mean \"nginx\"?)"}},
      {"", {}, {"unknown installer type \"\""}},
  };
  for (const auto& c : cases) {
    // Only the type and keys vary from case to case; the id is the same throughout.
    config::Installation inst{"id", c.type, c.keys};
    EXPECT_EQ(check::InstallationProblems(types::Rules(), inst), c.want)
        << c.type << " with " << c.keys.size() << " keys";
    // RuleFor must find exactly the six listed lower-case names. "IIS" and "apache" with a
    // zero-width space both return null, so the lookup is exact and case-sensitive.
    EXPECT_EQ(config::RuleFor(types::Rules(), c.type) != nullptr,
              c.type == "iis" || c.type == "apache" || c.type == "windows_exchange" || c.type == "nginx" ||
                  c.type == "files" || c.type == "command");
  }
}

// The keys come back in the rule's own order, and the lists are compared in that order. For
// apache, reload comes before cert_path, for example.
TEST(InstallerTypes, KnownKeysHoldEveryKeyATypeReads) {
  using Keys = std::vector<std::string_view>;
  EXPECT_EQ(config::KnownKeys(types::Rules(), "nginx"),
            (Keys{"fullchain_path", "key_path", "reload", "config_test", "verify_tls", "verify_tls_name"}));
  EXPECT_EQ(config::KnownKeys(types::Rules(), "files"),
            (Keys{"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path", "pkcs12_path",
                  "pkcs12_password_env", "pkcs12_alias", "reload", "config_test", "verify_tls", "verify_tls_name"}));
  EXPECT_EQ(config::KnownKeys(types::Rules(), "command"), (Keys{"command", "timeout"}));
  EXPECT_EQ(config::KnownKeys(types::Rules(), "apache"),
            (Keys{"key_path", "reload", "cert_path", "chain_path", "fullchain_path", "config_test", "verify_tls",
                  "verify_tls_name"}));
  // A trailing blank makes the type unknown, and an unknown type yields an empty list rather than
  // an error.
  EXPECT_TRUE(config::KnownKeys(types::Rules(), "nginx ").empty());
}

// `check`, the state file and start-up's clean-up judge a value by its key's kind, whichever
// type reads it: one key name must mean one kind of value in every type.
TEST(InstallerTypes, AKeyHasOneKindInEveryTypeThatReadsIt) {
  // Every key of every rule must resolve, by name alone, to the kind that rule gives it. A type
  // that reuses a name with another kind fails here, and the message names the type and the key.
  for (const auto& rule : types::Rules()) {
    for (const auto& key : rule.keys) {
      EXPECT_EQ(config::KindOfKey(types::Rules(), key.name), key.kind) << rule.type << ": " << key.name;
    }
  }
  EXPECT_EQ(config::KindOfKey(types::Rules(), "key_path"), config::KeyKind::destination);
  EXPECT_EQ(config::KindOfKey(types::Rules(), "reload"), config::KeyKind::command);
  EXPECT_EQ(config::KindOfKey(types::Rules(), "verify_tls"), config::KeyKind::address);
  EXPECT_EQ(config::KindOfKey(types::Rules(), "verify_tls_name"), config::KeyKind::other);
  // A misspelled key has no kind at all: the lookup does no near-miss matching.
  EXPECT_FALSE(config::KindOfKey(types::Rules(), "verfiy_tls"));
}

// A file installer writes the destinations its rule names through the core's table: a key
// missing there would be accepted by `check` and never written.
TEST(InstallerTypes, EveryDestinationKeyOfAFileInstallerHasItsStoreFile) {
  for (const auto& rule : types::Rules()) {
    // These two types are left out; only the other types are held to the file table.
    if (rule.type == "iis" || rule.type == "windows_exchange") continue;
    for (const auto& key : rule.keys) {
      if (key.kind == config::KeyKind::destination) {
        EXPECT_TRUE(files::DestinationOf(key.name)) << key.name;
      }
    }
  }
  // A command key such as reload has no destination.
  EXPECT_FALSE(files::DestinationOf("reload"));
}

// One validator for `check` and the installers: each group of what is missing, in the rule's order.
TEST(InstallerTypes, MissingGroupsTheKeysByNeed) {
  using Keys = std::vector<std::string_view>;
  // RuleFor returns null for an unknown type, so this dereference relies on apache being in the
  // table.
  const auto& apache = *config::RuleFor(types::Rules(), "apache");
  // key_path set to "" counts as missing. "always" lists key_path and then reload in rule order.
  // cert_path falls under unlessAlternative because fullchain_path is absent, while chain_path,
  // being set, is not listed.
  auto m = config::Missing(apache, {"i", "apache", {{"chain_path", "/ch"}, {"key_path", ""}}});
  EXPECT_EQ(m.always, (Keys{"key_path", "reload"}));
  EXPECT_EQ(m.unlessAlternative, (Keys{"cert_path"}));
  EXPECT_TRUE(m.oneOf.empty());
  EXPECT_FALSE(m.empty());
  // The alternative stands for the keys it replaces.
  m = config::Missing(apache, {"i", "apache", {{"fullchain_path", "/f"}, {"key_path", "/k"}, {"reload", "r"}}});
  EXPECT_TRUE(m.empty());
  const auto& files = *config::RuleFor(types::Rules(), "files");
  // With none of the seven file keys set, oneOf names the whole group and not just one of its
  // members.
  m = config::Missing(files, {"i", "files", {{"reload", "r"}}});
  EXPECT_EQ(m.oneOf, (Keys{"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path",
                           "pkcs12_path"}));
  EXPECT_TRUE(config::Missing(files, {"i", "files", {{"pfx_path", "/p"}}}).empty());
  // A key needed with another: only when that one is set.
  m = config::Missing(files, {"i", "files", {{"pkcs12_path", "/k.p12"}, {"pkcs12_password_env", ""}}});
  ASSERT_EQ(m.withKey.size(), 1u);
  EXPECT_EQ(m.withKey[0]->name, "pkcs12_password_env");
  EXPECT_EQ(m.withKey[0]->with, "pkcs12_path");
  EXPECT_FALSE(m.empty());
  // Once pfx_path replaces pkcs12_path, the empty password variable is no longer needed.
  EXPECT_TRUE(config::Missing(files, {"i", "files", {{"pfx_path", "/p"}, {"pkcs12_password_env", ""}}}).empty());
  EXPECT_TRUE(
      config::Missing(*config::RuleFor(types::Rules(), "windows_exchange"), {"i", "windows_exchange", {}}).empty());
}

// Keys are judged case-sensitively, so "Site" is unknown even for iis. The results follow the
// map's byte order, which puts "Site" before "reload" and "site". windows_exchange knows none of
// the three keys.
TEST(InstallerTypes, UnknownConfigKeysDependOnTheType) {
  const std::map<std::string, std::string> keys{{"site", "s"}, {"reload", "r"}, {"Site", "x"}};
  using Keys = std::vector<std::string>;
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "iis", keys}), (Keys{"Site", "reload"}));
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "apache", keys}), (Keys{"Site", "site"}));
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "windows_exchange", keys}),
            (Keys{"Site", "reload", "site"}));
  // An unknown type is a problem of its own; its keys cannot be judged.
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "IIS", keys}), Keys{});
}

// The cases cover one swap, one substitution, one omission, one addition and letter case alone.
// "RELOAD" still finds reload even though it differs in every letter, so case does not count
// against a match. A two-letter word two edits away from "id" is treated as a different word,
// while one edit ("if") still matches.
TEST(InstallerTypes, NearestKeyIsASlipOfTheKeyboard) {
  // The known-key lists are held by pointer so that one case table can use either list.
  const std::vector<std::string_view> apache{"key_path",       "reload",      "cert_path", "chain_path",
                                             "fullchain_path", "config_test", "verify_tls"};
  const std::vector<std::string_view> installation{"id", "type", "config"};
  struct Case {
    std::string key;
    const std::vector<std::string_view>* known;
    std::optional<std::string_view> want;
  } cases[] = {
      {"verfiy_tls", &apache, "verify_tls"},    // two letters swapped
      {"config-test", &apache, "config_test"},  // one substituted
      {"configtest", &apache, "config_test"},   // one left out
      {"Reload", &apache, "reload"},            // letter case alone
      {"RELOAD", &apache, "reload"},
      {"cert_pth", &apache, "cert_path"},
      {"chian_path", &apache, "chain_path"},  // swap beats the other _path keys
      {"full_chain", &apache, std::nullopt},  // too far from anything
      {"reload_cmd", &apache, std::nullopt},
      {"typ", &installation, "type"},
      {"ID", &installation, "id"},
      {"if", &installation, "id"},
      {"ab", &installation, std::nullopt},  // two slips in a two-letter word is another word
      {"configs", &installation, "config"},
      {"", &installation, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config::NearestKey(c.key, *c.known), c.want) << c.key;
}

}  // namespace
