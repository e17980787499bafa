#include <gtest/gtest.h>

#include <string>

#include "util/pem.hpp"

namespace {

// Two certificates made by openssl: one ending in 2028 (a UTCTime), one in 2054 (past 2049, so
// a GeneralizedTime); `openssl x509 -enddate` reads "Jan 21 23:43:07 2028 GMT" and
// "May  4 23:43:08 2054 GMT".
constexpr const char* kUtcTimeCert = R"(-----BEGIN CERTIFICATE-----
MIIBbDCCAROgAwIBAgIUXyoVz9mQLizh8mnJlZNI8U2hZJwwCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBdDAeFw0yNjEyMTcyMzQzMDdaFw0yODAxMjEyMzQzMDdaMAwx
CjAIBgNVBAMMAXQwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARgyKvUYUC1reVn
NGTTqf+fvvn3nwXIAVk8ExNm9ckNnk8g1rA9Wz1ABpxTKmSyzJB+5bfUKGUCHxDA
zn3ytGBvo1MwUTAdBgNVHQ4EFgQU6KjJZWpF/ULb13JCd3uiSbfrbYQwHwYDVR0j
BBgwFoAU6KjJZWpF/ULb13JCd3uiSbfrbYQwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNHADBEAiAy+rXWH8gWwEbN+QOmRlAuMR4Rh7+aPWn0qMAoxdUlNgIg
V4YrfbCMqHi7D3n8WK1quFlx5QzrIdRAqlosZ1NMr40=
-----END CERTIFICATE-----
)";
constexpr const char* kGeneralizedTimeCert = R"(-----BEGIN CERTIFICATE-----
MIIBcDCCARWgAwIBAgIUM6DkKbsUDIgcbtXtwECgoUOLtpowCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBdDAgFw0yNjEyMTcyMzQzMDhaGA8yMDU0MDUwNDIzNDMwOFow
DDEKMAgGA1UEAwwBdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABGDIq9RhQLWt
5Wc0ZNOp/5+++fefBcgBWTwTE2b1yQ2eTyDWsD1bPUAGnFMqZLLMkH7lt9QoZQIf
EMDOffK0YG+jUzBRMB0GA1UdDgQWBBToqMllakX9QtvXckJ3e6JJt+tthDAfBgNV
HSMEGDAWgBToqMllakX9QtvXckJ3e6JJt+tthDAPBgNVHRMBAf8EBTADAQH/MAoG
CCqGSM49BAMCA0kAMEYCIQCoiirTA0xGe1xvjJDvB4Fcs2OoOxVrFE2WES0+wbo3
pwIhAJFbz3Ii+0ECSUxHTR1+Nt0PKHSRMbeR155ES/MEbRnr
-----END CERTIFICATE-----
)";

std::string element(unsigned char tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(body.size()) + body;
}

// The skeleton of a certificate whose validity ends with the time element `tag` holding `text`:
// only the fields before the validity, as NotAfter walks them.
std::string withNotAfter(unsigned char tag, const std::string& text) {
  const std::string validity = element(0x30, element(0x17, "260101000000Z") + element(tag, text));
  const std::string tbs =
      element(0xa0, element(0x02, "\x02")) + element(0x02, "\x01") + element(0x30, "") + element(0x30, "") + validity;
  return element(0x30, element(0x30, tbs));
}

TEST(Pem, NotAfterOfCertificatesOpensslMade) {
  EXPECT_EQ(pem::NotAfter(*pem::Block(kUtcTimeCert, "CERTIFICATE")), "2028-01-21T23:43:07Z");
  EXPECT_EQ(pem::NotAfter(*pem::Block(kGeneralizedTimeCert, "CERTIFICATE")), "2054-05-04T23:43:08Z");
}

TEST(Pem, NotAfterReadsBothTimeFormsAndRefusesOthers) {
  struct Case {
    unsigned char tag;
    const char* text;
    const char* expected;
  } cases[] = {
      {0x17, "491231235959Z", "2049-12-31T23:59:59Z"},  // two-digit years below 50 are 20YY
      {0x17, "500101000000Z", "1950-01-01T00:00:00Z"},  // the rest 19YY
      {0x18, "20540504234308Z", "2054-05-04T23:43:08Z"},
      {0x17, "4912312359Z", ""},      // no seconds
      {0x17, "491231235959+", ""},    // not UTC
      {0x18, "2054050423430Z8", ""},  // Z not at the end
      {0x18, "20x40504234308Z", ""},  // not digits
      {0x02, "20540504234308Z", ""},  // not a time
      {0x17, "20540504234308Z", ""},  // a UTCTime of GeneralizedTime's length
  };
  for (const auto& c : cases) EXPECT_EQ(pem::NotAfter(withNotAfter(c.tag, c.text)), c.expected) << c.text;
  EXPECT_EQ(pem::NotAfter(""), "");
  EXPECT_EQ(pem::NotAfter("not a certificate"), "");
}

TEST(Pem, WholeSequenceFindsACutOrATail) {
  const std::string der = *pem::Block(kUtcTimeCert, "CERTIFICATE");
  EXPECT_TRUE(pem::WholeSequence(der));
  EXPECT_FALSE(pem::WholeSequence(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(pem::WholeSequence(der + '\0'));
  EXPECT_FALSE(pem::WholeSequence(""));
  EXPECT_FALSE(pem::WholeSequence(element(0x31, "")));
}

}  // namespace
