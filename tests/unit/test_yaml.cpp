/*
 * Checks that the certificates configuration parser turns YAML into certificate records with
 * installations, skips unknown keys, accepts empty documents, and rejects ill-typed or duplicated
 * values. It also checks that the loader names a missing file in its error. One test installs the
 * parsed records as the shared configuration and looks them up by id, then clears it again.
 */
#include <gtest/gtest.h>

#include "app/config/config.hpp"

namespace {

TEST(CertificatesYaml, DecodesRecords) {
  // The document holds an unknown top-level key, an unknown record key, a hex id, a numeric
  // installation id, a config key with no value, and a second record with id 12.
  auto cfg = config::ParseCertificatesConfig(R"(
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
  // Installation ids come back as text, so the number 7 reads as "7", while certificate ids are
  // integers.
  EXPECT_EQ(c.Installations[0].ID, "7");
  EXPECT_EQ(c.Installations[0].Type, "IIS");
  EXPECT_EQ(c.Installations[0].Get("site"), "Default Web Site");
  EXPECT_EQ(c.Installations[0].Get("port"), "443");
  EXPECT_EQ(c.Installations[0].Get("flag"), "true");
  // A key with no value and a key that is absent both give the empty string.
  EXPECT_EQ(c.Installations[0].Get("empty"), "");
  EXPECT_EQ(c.Installations[0].Get("missing"), "");
  EXPECT_TRUE(c.Installations[1].Config.empty());
  // The hex id 0x10 decodes as 16.
  EXPECT_EQ(cfg->Certificates[1].ID, 16);

  config::SetCertificates(*cfg);
  ASSERT_NE(config::GetCertificateConfig(12), nullptr);
  EXPECT_EQ(config::GetCertificateConfig(12)->Installations.size(), 2u);  // the first entry wins
  EXPECT_EQ(config::GetCertificateConfig(99), nullptr);
  // Empties the shared configuration so later tests do not see these records.
  config::SetCertificates({});
}

TEST(CertificatesYaml, AcceptsEmptyDocuments) {
  for (const char* text : {"", "# only a comment\n", "certificates:\n", "certificates: []\n"}) {
    auto cfg = config::ParseCertificatesConfig(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_TRUE(cfg->Certificates.empty());
  }
}

TEST(CertificatesYaml, RejectsBadDocuments) {
  // Each is refused: ids that are not integers or overflow, repeated keys, wrong shapes for
  // installations or config, and malformed YAML.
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
  for (const char* text : bad) EXPECT_FALSE(config::ParseCertificatesConfig(text)) << text;
}

TEST(CertificatesYaml, MissingFileNamesIt) {
  auto cfg = config::LoadCertificatesConfig("/nonexistent/dir/certificates.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().message().find("/nonexistent/dir/certificates.yaml"), std::string::npos);
}

}  // namespace
