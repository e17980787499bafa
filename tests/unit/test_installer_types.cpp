/*
 * Checks the installer rule table from types::Rules() against the config functions that read it:
 * which keys each type requires, which keys it knows, which kind each key has, which keys count as
 * unknown, and which spelling a mistyped key is nearest to. Each test passes the same rule list to
 * these functions, and most loop over a table of cases so that a failure names the case.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/config/config.hpp"
#include "app/installers/types/types.hpp"

namespace {

TEST(InstallerTypes, RequiredKeysPerType) {
  using Keys = std::map<std::string, std::string>;
  using Problems = std::vector<std::string>;
  // The split apache form: key, certificate and chain as separate files, with no fullchain_path.
  // Together with reload it satisfies apache, so this case expects no problems.
  const Keys apacheSplit{{"key_path", "/k"}, {"cert_path", "/c"}, {"chain_path", "/ch"}, {"reload", "true"}};
  // The expected problems are compared as an ordered list. The cases also show that an empty value
  // counts as missing. For example, "site" set to "" fails like a missing site, and fullchain_path
  // set to "" still makes apache ask for cert_path and chain_path.
  struct Case {
    std::string type;
    Keys keys;
    Problems want;
  } cases[] = {
      {"iis", {{"site", "Default Web Site"}}, {}},
      {"iis", {{"hostname", "a.example"}}, {"missing \"site\""}},
      {"iis", {{"site", ""}}, {"missing \"site\""}},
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
        "\"combined_path\""}},
      {"IIS", {{"site", "x"}}, {"unknown installer type \"IIS\" (did you mean \"iis\"?)"}},
      {"apache\u200b", {}, {"unknown installer type \"apache\\u200b\" (did you mean \"apache\"?)"}},
      {"ngnix", {}, {"unknown installer type \"ngnix\" (did you mean \"nginx\"?)"}},
      {"", {}, {"unknown installer type \"\""}},
  };
  // Besides the problem list, every case checks that RuleFor finds a rule only for the five exact
  // lowercase names. "IIS", "ngnix", the name with a zero-width space and the empty name all get
  // null, whether or not a suggestion is offered.
  for (const auto& c : cases) {
    config::Installation inst{"id", c.type, c.keys};
    EXPECT_EQ(config::InstallationProblems(types::Rules(), inst), c.want)
        << c.type << " with " << c.keys.size() << " keys";
    EXPECT_EQ(config::RuleFor(types::Rules(), c.type) != nullptr, c.type == "iis" || c.type == "apache" ||
                                                                      c.type == "windows_exchange" ||
                                                                      c.type == "nginx" || c.type == "files");
  }
}

TEST(InstallerTypes, KnownKeysHoldEveryKeyATypeReads) {
  using Keys = std::vector<std::string_view>;
  // The comparison depends on order, and apache's expected list is not alphabetical: key_path and
  // reload come before cert_path. A change to a rule's key order therefore breaks this test even
  // if the set of keys is unchanged.
  EXPECT_EQ(config::KnownKeys(types::Rules(), "nginx"),
            (Keys{"fullchain_path", "key_path", "reload", "config_test", "verify_tls", "verify_tls_name"}));
  EXPECT_EQ(config::KnownKeys(types::Rules(), "files"),
            (Keys{"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path", "reload",
                  "config_test", "verify_tls", "verify_tls_name"}));
  EXPECT_EQ(config::KnownKeys(types::Rules(), "apache"),
            (Keys{"key_path", "reload", "cert_path", "chain_path", "fullchain_path", "config_test", "verify_tls",
                  "verify_tls_name"}));
  // A trailing space matches no type at all, so KnownKeys gives an empty list rather than nginx's
  // keys.
  EXPECT_TRUE(config::KnownKeys(types::Rules(), "nginx ").empty());
}

// `check` judges a value by its key's kind: a type whose key has no kind would have that
// key's value go unchecked without anyone noticing.
TEST(InstallerTypes, EveryKeyOfEveryTypeHasAKind) {
  // Walks every registered rule, so a new type whose keys lack a kind fails here, with the type
  // and key in the message.
  for (const auto& rule : types::Rules()) {
    for (auto key : config::KnownKeys(rule)) EXPECT_TRUE(config::KindOfKey(key)) << rule.type << ": " << key;
  }
  // One key of each of the four kinds. The misspelt "verfiy_tls" has no kind, so KindOfKey returns
  // an empty result rather than falling back to a default kind.
  EXPECT_EQ(config::KindOfKey("key_path"), config::KeyKind::destination);
  EXPECT_EQ(config::KindOfKey("reload"), config::KeyKind::command);
  EXPECT_EQ(config::KindOfKey("verify_tls"), config::KeyKind::address);
  EXPECT_EQ(config::KindOfKey("verify_tls_name"), config::KeyKind::other);
  EXPECT_FALSE(config::KindOfKey("verfiy_tls"));
}

TEST(InstallerTypes, UnknownConfigKeysDependOnTheType) {
  // "Site" differs from "site" only by case, and it is never known. The results come back in the
  // map's order, so "Site" sorts before the lowercase keys.
  const std::map<std::string, std::string> keys{{"site", "s"}, {"reload", "r"}, {"Site", "x"}};
  using Keys = std::vector<std::string>;
  // iis knows "site" but not "reload". apache is the reverse, and windows_exchange knows neither,
  // so all three keys come back for it.
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "iis", keys}), (Keys{"Site", "reload"}));
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "apache", keys}), (Keys{"Site", "site"}));
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "windows_exchange", keys}),
            (Keys{"Site", "reload", "site"}));
  // An unknown type is a problem of its own; its keys cannot be judged.
  EXPECT_EQ(config::UnknownConfigKeys(types::Rules(), {"i", "IIS", keys}), Keys{});
}

TEST(InstallerTypes, NearestKeyIsASlipOfTheKeyboard) {
  const std::vector<std::string_view> apache{"key_path",       "reload",      "cert_path", "chain_path",
                                             "fullchain_path", "config_test", "verify_tls"};
  const std::vector<std::string_view> installation{"id", "type", "config"};
  // A key is matched to a known one when a single slip separates them: one swap of adjacent
  // letters, one substitution, one letter left out or added, or a difference in letter case alone.
  // Anything further away gives no suggestion.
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
  // Each case checks its own list, so "if" is matched only against installation's fields, where a
  // one-letter substitution from "id" is the nearest.
  for (const auto& c : cases) EXPECT_EQ(config::NearestKey(c.key, *c.known), c.want) << c.key;
}

}  // namespace
