#include <gtest/gtest.h>

#include "app/api/certificates/certificates_api.hpp"
#include "app/certificates/certificates_json.hpp"

namespace {

using certificates::Certificate;
using certificates::CertificateFiles;

TEST(Certificates, ValidateFiles) {
  struct Case {
    CertificateFiles files;
    std::string error;
  } cases[] = {
      {{}, "invalid certificate: missing required files: [cert chain fullchain]"},
      {{"c", "", "f", "", ""}, "invalid certificate: missing required files: [chain]"},
      {{"c", "", "", "pfx", "key"}, "invalid certificate: missing required files: [chain fullchain]"},
      {{" ", "c", "f", "", ""}, ""},
  };
  for (const auto& c : cases) {
    auto st = certificates::ValidateFiles(c.files);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
}

TEST(Certificates, Truncate) {
  std::string forty(40, 'a');
  std::string utf8 = std::string(39, 'x') + "\xC3\xA9";  // the 40th byte is the first half of "é"
  EXPECT_EQ(certificates::truncate(""), "(empty)");
  EXPECT_EQ(certificates::truncate("short"), "short");
  EXPECT_EQ(certificates::truncate(forty), forty);
  EXPECT_EQ(certificates::truncate(forty + "b"), forty + "...");
  EXPECT_EQ(certificates::truncate(utf8), std::string(39, 'x') + "\xC3...");
}

Certificate sample() {
  Certificate c;
  c.ID = 12;
  c.Status = "issued";
  c.CommonName = "*.example.com";
  c.CertExpiryDate = "2027-01-01";
  c.CertExpiryDays = -3;
  c.Files = {"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUE\n-----END CERTIFICATE-----\n", "chain", "", "PFXDATA",
             "-----BEGIN PRIVATE KEY-----\nSECRET\n"};
  return c;
}

TEST(Certificates, PrintBlock) {
  testing::internal::CaptureStdout();
  certificates::Print(sample());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "=== Certificate ===\n"
            "  ID:           12\n"
            "  Common Name:  *.example.com\n"
            "  Status:       issued\n"
            "  Expiry Date:  2027-01-01\n"
            "  Expiry Days:  -3\n"
            "  --- Files ---\n"
            "  Cert:         -----BEGIN CERTIFICATE-----\nMIIBszCCAVmg...\n"
            "  Chain:        chain\n"
            "  FullChain:    (empty)\n"
            "  CertPFX:      PFXDATA\n"
            "  PrivateKey:   -----BEGIN PRIVATE KEY-----\nSECRET\n\n"
            "===================\n");
}

TEST(Certificates, LookupDisplayHidesKeyMaterial) {
  EXPECT_EQ(certificates_api::Display(sample()),
            "Certificate: {ID:12 Status:issued CommonName:*.example.com CertExpiryDate:2027-01-01 CertExpiryDays:-3 "
            "Files:{Cert:-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUE\n-----END CERTIFICATE-----\n "
            "Chain:chain FullChain: CertPFX: PrivateKey:}}\n");
}

TEST(Certificates, ReadsTheRecord) {
  // Read as the agent reads it: only the record's own keys are kept (every one of them counts).
  auto v = json::ParseFirst(
      R"({"id":3,"status":"s","Common_Name":"a.example","cert_expiry_date_timestamp":"d","cert_expiry_days":9,)"
      R"("x":{"id":4},"files":{"cert":"C","chain":"CH","fullchain":"F","privkey":"K","certpfx":"P","y":[1]}})",
      certificates::CertificateKeys());
  ASSERT_TRUE(v);
  Certificate c;
  ASSERT_TRUE(certificates::FromJson(*v, c));
  EXPECT_EQ(c.ID, 3);
  EXPECT_EQ(c.Status, "s");
  EXPECT_EQ(c.CommonName, "a.example");
  EXPECT_EQ(c.CertExpiryDate, "d");
  EXPECT_EQ(c.CertExpiryDays, 9);
  EXPECT_EQ(c.Files.Cert, "C");
  EXPECT_EQ(c.Files.Chain, "CH");
  EXPECT_EQ(c.Files.FullChain, "F");
  EXPECT_EQ(c.Files.PrivateKey, "K");
  EXPECT_EQ(c.Files.CertPFX, "P");

  for (const char* bad : {R"({"cert_expiry_date_timestamp":1700000000})", R"({"files":"x"})",
                          R"({"files":{"chain":1}})", R"({"files":[]})", R"({"id":[{"id":1}]})"}) {
    auto b = json::ParseFirst(bad, certificates::CertificateKeys());
    ASSERT_TRUE(b);
    Certificate ignored;
    EXPECT_FALSE(certificates::FromJson(*b, ignored)) << bad;
  }
}

}  // namespace
