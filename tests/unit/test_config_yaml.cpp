#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "app/installers/types/types.hpp"
#include "temp_dir.hpp"

namespace {

TEST(CertificatesYaml, DecodesRecords) {
  auto cfg = config::ConfigFromYamlText(R"(
unknown: [1, 2]
certificates:
  - id: 12
    extra: {a: b}
    installations:
      - id: 7
        type: IIS
        config:
          site: Default Web Site
          port: 443
          flag: true
          empty:
      - id: apache-1
        type: apache
  - id: 0x10
  - id: 12
    installations:
      - id: second
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Certificates.size(), 3u);
  const auto& c = cfg->Certificates[0];
  EXPECT_EQ(c.ID, 12);
  ASSERT_EQ(c.Installations.size(), 2u);
  EXPECT_EQ(c.Installations[0].ID, "7");
  EXPECT_EQ(c.Installations[0].Type, "IIS");
  EXPECT_EQ(c.Installations[0].Get("site"), "Default Web Site");
  EXPECT_EQ(c.Installations[0].Get("port"), "443");
  EXPECT_EQ(c.Installations[0].Get("flag"), "true");
  EXPECT_EQ(c.Installations[0].Get("empty"), "");
  EXPECT_EQ(c.Installations[0].Get("missing"), "");
  EXPECT_TRUE(c.Installations[1].Config.empty());
  EXPECT_EQ(cfg->Certificates[1].ID, 16);

  config::SetCertificates(*cfg);
  ASSERT_NE(config::GetCertificateConfig(12), nullptr);
  EXPECT_EQ(config::GetCertificateConfig(12)->Installations.size(), 2u);  // the first entry wins
  EXPECT_EQ(config::GetCertificateConfig(99), nullptr);
  config::SetCertificates({});
}

TEST(CertificatesYaml, AcceptsEmptyDocuments) {
  for (const char* text : {"", "# only a comment\n", "certificates:\n", "certificates: []\n"}) {
    auto cfg = config::ConfigFromYamlText(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_TRUE(cfg->Certificates.empty());
  }
}

TEST(CertificatesYaml, RejectsBadDocuments) {
  const char* bad[] = {
      "certificates:\n  - id: abc\n",
      "certificates:\n  - id: true\n",
      "certificates:\n  - id: '12'\n",
      "certificates:\n  - id: 1.5\n",
      "certificates:\n  - id: 99999999999999999999\n",
      "certificates:\n  - id: [1]\n",
      "certificates:\n  - id: 1\n    id: 2\n",
      "certificates: []\ncertificates: []\n",
      "certificates:\n  - id: 1\n    installations:\n      - id: [a]\n",
      "certificates:\n  - id: 1\n    installations:\n      - type: {a: b}\n",
      "certificates:\n  - id: 1\n    installations:\n      - config: [a, b]\n",
      "certificates:\n  - id: 1\n    installations:\n      - config: {site: [a]}\n",
      "certificates:\n  - id: 1\n    installations:\n      - config: {site: a, site: b}\n",
      "certificates: {id: 1}\n",
      "just text\n",
      "certificates: [\n",
  };
  for (const char* text : bad) EXPECT_FALSE(config::ConfigFromYamlText(text)) << text;
}

TEST(CertificatesYaml, MissingFileNamesIt) {
  auto cfg = config::ConfigFromYamlFile("/nonexistent/dir/certificates.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("/nonexistent/dir/certificates.yaml"), std::string::npos);
}

// Return a YAML flow list of `n` aliases of anchor `name`.
std::string aliases(const char* name, int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i) list += std::string(i ? ", *" : "*") + name;
  return list + "]";
}

// Aliases let a few kilobytes stand for millions of records: what a file decodes to is bounded.
// The bounds are the agent's own divided by a thousand, so that each bomb goes off quickly.
TEST(CertificatesYaml, DecodedSizeIsBounded) {
  const config::DecodeLimits limits{
      .certificates = 100, .installations = 100, .configEntries = 1000, .textBytes = 64u << 10};
  std::string entries = "{";
  for (int i = 0; i < 30; ++i) entries += (i ? ", k" : "k") + std::to_string(i) + ": v";
  entries += "}";
  std::string bigText(1 << 10, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"installations bomb",
       "x: &i {id: a, type: iis}\ny: &c {id: 1, installations: " + aliases("i", 30) +
           "}\ncertificates: " + aliases("c", 30) + "\n",
       "configuration too large: more than 100 installations"},
      {"certificates", "y: &c {id: 1}\ncertificates: " + aliases("c", 101) + "\n",
       "configuration too large: more than 100 certificates"},
      {"as many certificates as allowed", "y: &c {id: 1}\ncertificates: " + aliases("c", 100) + "\n", ""},
      {"config bomb",
       "x: &m " + entries + "\ny: &i {config: *m}\ncertificates: [{id: 1, installations: " + aliases("i", 40) + "}]\n",
       "configuration too large: more than 1000 config entries"},
      {"text bomb",
       "x: &t " + bigText + "\ny: &i {id: *t}\ncertificates: [{id: 1, installations: " + aliases("i", 65) + "}]\n",
       "configuration too large: more than 65536 bytes of text"},
      {"within bounds",
       "y: &i {id: a, config: {k: v}}\ncertificates: [{id: 1, installations: " + aliases("i", 100) + "}]\n", ""},
  };
  for (const auto& c : cases) {
    auto got = config::decodeWithin(c.text, {}, limits);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error) << c.name;
  }
  // The agent's own bounds are in place for what it reads.
  auto got = config::ConfigFromYamlText("x: &i {id: a, type: iis}\ny: &c {id: 1, installations: " + aliases("i", 3000) +
                                        "}\ncertificates: " + aliases("c", 3000) + "\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "yaml: configuration too large: more than 100000 installations");
}

TEST(CertificatesYaml, ADirectoryIsNoConfiguration) {
  unit_test::TempDir dir("yamldir");
  std::filesystem::create_directories(dir.root() / "certificates.yaml");
  auto cfg = config::ConfigFromYamlFile(dir.path("certificates.yaml"));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "read " + dir.path("certificates.yaml") + ": is a directory");
}

// Every key the records do not name is kept with its place, so `check` and start-up can say
// where it is; decoding itself accepts the file as before.
TEST(CertificatesYaml, KeepsTheKeysItDoesNotRead) {
  auto decoded = config::DecodeYamlText(R"(certificate:
  - id: 1
certificates:
  - id: 7
    instalations: []
  - id: 8
    installations:
      - id: web
        typ: apache
      - id: "tls\u200b"
        config: {verfiy_tls: x, reload: r}
        type: apache
        key_path: /k
      - id: odd
        type: IIS
        config: {anything: 1}
    ID: 9
)",
                                        types::Rules());
  ASSERT_TRUE(decoded) << decoded.error().message();
  std::vector<std::string> described;
  for (const auto& k : decoded->unknownKeys)
    described.push_back(config::DescribeUnknownKey(k, decoded->config, types::Rules()));
  EXPECT_EQ(described, (std::vector<std::string>{
                           "unknown top-level key \"certificate\", line 1 (did you mean \"certificates\"?)",
                           "certificate 7: unknown key \"instalations\", line 5 (did you mean \"installations\"?)",
                           "certificate 8, installation \"web\": unknown key \"typ\", line 9 (did you mean \"type\"?)",
                           // the config key is judged by a type that stands after it
                           "certificate 8, installation \"tls\\u200b\" (apache): unknown config key \"verfiy_tls\", "
                           "line 11 (did you mean \"verify_tls\"?)",
                           "certificate 8, installation \"tls\\u200b\": unknown key \"key_path\", line 13 (it belongs "
                           "under \"config\")",
                           // an unknown type's config keys are not judged
                           "certificate 8: unknown key \"ID\", line 17 (did you mean \"id\"?)",
                       }));
  EXPECT_EQ(decoded->unknownKeys[2].place, config::KeyPlace::installation);
  EXPECT_EQ(decoded->unknownKeys[3].place, config::KeyPlace::config);
  EXPECT_EQ(decoded->unknownKeys[3].installation, 1u);
  EXPECT_EQ(decoded->moreUnknownKeys, 0u);
  // Nothing of it changes the records.
  auto parsed = config::ConfigFromYamlText("certificates:\n  - id: 7\n    extra: 1\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Certificates.at(0).ID, 7);
}

TEST(CertificatesYaml, UnknownKeysRepeatedByAliasesAreBounded) {
  std::string list = "[";
  for (int i = 0; i < 5000; ++i) list += i ? ", *i" : "*i";
  std::string longKey(1000, 'k');
  auto decoded = config::DecodeYamlText(
      "x: &i {id: a, " + longKey + ": 1}\ncertificates: [{id: 1, installations: " + list + "]}]\n", types::Rules());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->unknownKeys.size(), 1000u);
  EXPECT_EQ(decoded->moreUnknownKeys, 5001u - 1000u);  // "x" itself, then one per alias
  EXPECT_EQ(decoded->unknownKeys[1].key, std::string(200, 'k') + "...");
}

TEST(CertificatesYaml, ErrorsNameTheLineAndTheFile) {
  auto parsed = config::ConfigFromYamlText("certificates:\n  - id: abc\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "yaml: line 2: expected a whole number within 64 bits, found `abc`");
  ASSERT_NE(parsed.error().cause(), nullptr);  // the decoder's own error is kept behind the prefix
  EXPECT_EQ(parsed.error().cause()->message(), "line 2: expected a whole number within 64 bits, found `abc`");
  unit_test::TempDir dir("yamlfile");
  const std::string path = dir.path("certificates.yaml");
  for (auto [text, want] :
       {std::pair<std::string, std::string>{"certificates: [\n", ": line 2: "},
        {"certificates:\n  - id: 1\n    id: 2\n", ": line 3: mapping key \"id\" already defined"}}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    auto loaded = config::ConfigFromYamlFile(path);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().message().rfind(path + want, 0), 0u) << loaded.error().message();
    ASSERT_NE(loaded.error().cause(), nullptr) << text;
    EXPECT_EQ(path + ": " + loaded.error().cause()->message(), loaded.error().message());
  }
}

// "key" and "reuse_key" are kept as written; what they mean is judged when a renewal or `check`
// reads them, so a mistaken value stops that certificate's renewals, not the agent.
TEST(CertificatesYaml, KeyTypeAndReuse) {
  struct Case {
    std::string key, reuse;
    std::string type;    // KeyTypeName, or the error
    std::string reused;  // "true", "false", or the error
  } cases[] = {
      {"", "", "rsa2048", "false"},
      {"rsa3072", "true", "rsa3072", "true"},
      {"rsa4096", "false", "rsa4096", "false"},
      {"ec256", "True", "ec256", "true"},
      {"ec384", "FALSE", "ec384", "false"},
      {"EC256", "yes",
       "key \"EC256\" is not a key type (did you mean \"ec256\"?); expected rsa2048, rsa3072, rsa4096, ec256 or ec384",
       "reuse_key \"yes\" is neither true nor false"},
      {"rsa248", "1",
       "key \"rsa248\" is not a key type (did you mean \"rsa2048\"?); expected rsa2048, rsa3072, rsa4096, ec256 or "
       "ec384",
       "reuse_key \"1\" is neither true nor false"},
      {"secp384r1", "",
       "key \"secp384r1\" is not a key type (did you mean \"ec384\"?); expected rsa2048, rsa3072, "
       "rsa4096, ec256 or ec384",
       "false"},
      {"ed25519", "", "key \"ed25519\" is not a key type; expected rsa2048, rsa3072, rsa4096, ec256 or ec384", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.reuse);
    std::string yaml = "certificates:\n  - id: 4\n";
    if (!c.key.empty()) yaml += "    key: " + c.key + "\n";
    if (!c.reuse.empty()) yaml += "    reuse_key: " + c.reuse + "\n";
    auto decoded = config::DecodeYamlText(yaml, types::Rules());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->unknownKeys.empty());
    const auto& cert = decoded->config.Certificates.at(0);
    auto type = config::KeyTypeOf(cert);
    EXPECT_EQ(type ? std::string(config::KeyTypeName(*type)) : type.error().message(), c.type);
    auto reuse = config::ReuseKeyOf(cert);
    EXPECT_EQ(reuse ? (*reuse ? "true" : "false") : reuse.error().message(), c.reused);
  }
  // A list or a mapping in their place is no value at all: the file is refused, as for an "id".
  auto parsed = config::ConfigFromYamlText("certificates:\n  - id: 4\n    key: [ec256]\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "yaml: line 3: expected a text, found a list");
  // A slip in either name is an unknown key with the name it was likely meant to be.
  auto decoded =
      config::DecodeYamlText("certificates:\n  - id: 4\n    resue_key: true\n    keys: ec256\n", types::Rules());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->unknownKeys.size(), 2u);
  EXPECT_EQ(config::DescribeUnknownKey(decoded->unknownKeys[0], decoded->config, types::Rules()),
            "certificate 4: unknown key \"resue_key\", line 3 (did you mean \"reuse_key\"?)");
  EXPECT_EQ(config::DescribeUnknownKey(decoded->unknownKeys[1], decoded->config, types::Rules()),
            "certificate 4: unknown key \"keys\", line 4 (did you mean \"key\"?)");
}

}  // namespace
