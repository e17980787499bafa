#include <gtest/gtest.h>

#include "app/config/config.hpp"

namespace {

TEST(InstallerTypes, RequiredKeysPerType) {
  using Keys = std::map<std::string, std::string>;
  using Problems = std::vector<std::string>;
  const Keys apacheSplit{{"key_path", "/k"}, {"cert_path", "/c"}, {"chain_path", "/ch"}, {"reload", "true"}};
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
      {"IIS", {{"site", "x"}}, {"unknown installer type \"IIS\""}},
      {"", {}, {"unknown installer type \"\""}},
  };
  for (const auto& c : cases) {
    config::Installation inst{"id", c.type, c.keys};
    EXPECT_EQ(config::InstallationProblems(inst), c.want) << c.type << " with " << c.keys.size() << " keys";
    EXPECT_EQ(config::KnownInstallerType(c.type), c.type == "iis" || c.type == "apache" ||
                                                      c.type == "windows_exchange" || c.type == "nginx" ||
                                                      c.type == "files");
  }
}

TEST(InstallerTypes, KnownKeysHoldEveryKeyATypeReads) {
  using Keys = std::vector<std::string_view>;
  EXPECT_EQ(config::KnownKeys("nginx"), (Keys{"fullchain_path", "key_path", "reload", "config_test", "verify_tls"}));
  EXPECT_EQ(config::KnownKeys("files"), (Keys{"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path",
                                              "combined_path", "reload", "config_test", "verify_tls"}));
  EXPECT_EQ(config::KnownKeys("apache"),
            (Keys{"key_path", "reload", "cert_path", "chain_path", "fullchain_path", "config_test", "verify_tls"}));
  EXPECT_TRUE(config::KnownKeys("nginx ").empty());
}

}  // namespace
