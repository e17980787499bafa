// The machine's certificate stores and key containers through the real system (Wine's, in the
// tests): a certificate added with its key, found, listed, replaced and removed by thumbprint.
#include <gtest/gtest.h>

#include "util/certstore.hpp"
#include "util/registry.hpp"

namespace {

using certstore::Store;

constexpr const char* kCert = R"(-----BEGIN CERTIFICATE-----
MIICDDCCAXWgAwIBAgIURrMeWNDv6D8gKSRHOSqRoxf7AdwwDQYJKoZIhvcNAQEL
BQAwGDEWMBQGA1UEAwwNc3RvcmUuZXhhbXBsZTAeFw0yNjEyMTgwMDM2MDdaFw0z
NjEyMTUwMDM2MDdaMBgxFjAUBgNVBAMMDXN0b3JlLmV4YW1wbGUwgZ8wDQYJKoZI
hvcNAQEBBQADgY0AMIGJAoGBAOF92rH5d+Cy/dkIClvtuU2CLAWBvTmuFLU3/EqN
RgmO89751mecTCwRNwaPwNUwWW7EhS8wsnSHcAa+tD82432ZCeeGB5hC0XXglcbA
VowBnyzDbyXXeSPACMIWLryEa9n20x3/Ve4nXKC+2296jv1sfIdDO29hEWuP4GHH
8FOTAgMBAAGjUzBRMB0GA1UdDgQWBBQb/w40oSF7mwpRXE0TWXQr7pTdvjAfBgNV
HSMEGDAWgBQb/w40oSF7mwpRXE0TWXQr7pTdvjAPBgNVHRMBAf8EBTADAQH/MA0G
CSqGSIb3DQEBCwUAA4GBANDS58KWxwYcmwqfoOSG786tntOrnleX9TSEyN8WsodP
VXh6fPP2XjTdFhRf2VPgi4rkobl6QjQvEwIBCDnp37Y87JKMeN9AunqBFq0PhskY
mmvh2Nn9VsvDHlrMHFBQWaodPe9aX15XQkLfDgzd/xgRTm+KTxyZyRMEq9M4uOtI
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAOF92rH5d+Cy/dkI
ClvtuU2CLAWBvTmuFLU3/EqNRgmO89751mecTCwRNwaPwNUwWW7EhS8wsnSHcAa+
tD82432ZCeeGB5hC0XXglcbAVowBnyzDbyXXeSPACMIWLryEa9n20x3/Ve4nXKC+
2296jv1sfIdDO29hEWuP4GHH8FOTAgMBAAECgYEA2K/acuCqRDF9IwxI+CIvyb3n
k7sjHcSdfa+5L+MmhJTs4T7wvExEHqzEVffadIOrzXfoDHsdYkGsc67bA0w5unBl
xVY3HWxE4U29+dxlxovlBCgpRBrxdPISrDyiDmG6XN/ViPNuKbNiIYTZU+OrUdmX
U+fJPHtD0Xk3HyaZeLECQQD2arfvS09ZVGysq9miOUWGnhJO9s+7Vhswlp/Z4uyY
Z+9M8kmhaKnLN4u3eM3H6Lo4q+B4vih307LKlBRzD7nFAkEA6kLOy5HCWYhMKFDA
/MiXW3hy7VJ9r16mXshCg4U0Yg6rgqRdaEvDdI80hyZvd751dQ9qcmf99czq3t8/
RKGldwJARtSKJniJSG4iBsgm+KBpwbYyIQyEzZ6ElkTVkfXOeEh32rBSRdkl5UoE
GSraS7ozvRJ6pXpTe44YeG50Kla82QJBAMtI1Dk1MIkPTL9DbGUwEKBQwrKM/gI7
yXXApG+LHSzmfBDvXxtNe7xfNP7+7IXl4fmGOiIzed9eRobHBhkhiPsCQQCCsApT
cJ5v/44zeKJpvqE/cTaLteteqAOnSCEwkrC1+k512P6BbYMJ3YCTCqE54m+89WIb
srE0Id5mn0VDOkV+
-----END PRIVATE KEY-----
)";
// Another key: not the certificate's.
constexpr const char* kOtherKey = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAOza0lIYgzl/2n5s
gG/sDmqsojY2SBDc7kognjYVI4PwTuBPmTZdGovoy4EKiLiet+mOPp/9Pist8EV8
RgO2v6vnjmx/+B6/JDZsYcF5r/cSs10kUiysw6ptwLhYhp8cLoFlvWbETt2UdwwT
plBltNk7D62lNchrwCfrD554YuaHAgMBAAECgYEAyxTUQI/D9Akrzjo55b0An3Zl
nxXrtIm5xtUw0i5NxVLGTo3xUCuEF3IDCyF9GM794cOU7pi0NVGuMeXcIlMPAy+6
8S9zKbzt4NOmSnb14f9lyibO0qBigrBAzucd/4LWFoeNeRSBhYUsshuW5S7snUYf
g/MN3X8qnd73UGtKfAECQQD5Wi75tZh6LpOErZkLr4aeA9arO3la1+j9dlLBLvtx
jrAbcTXD/T5HI13SpLo/gnnGpuZxqL46vlTsfa0hf05rAkEA8ytX3UYzPm/1/v8/
Cf2zkO7Aut6/pHw3JeyDu5WRcIDLnYXrc85L4cy5ARxoWI6+2+6QTSDKkcWgzOgI
N0bXVQJBAMx+hHXv0uupFPxDrnch7WHbvgrSDLVOytpLVpTuJfI8Vfs7fh+Mqa2H
uKNOyxvYsmwTZnwiKlhczaLhcsI8+J8CQAmWc+htlCeqEnDzb3DdZ+8W+tJjZfr+
Ss5b/PWweAOPkHetiBMQ1z0X7VN140damXvidB4WZOZKfISXwXssd+ECQGXes8fU
bTEXux2aYbbJimBM0IqSvFEOAwBqO7uy2/nyGvXwKBpD9WqmzGgmQoJk5v6yGVMC
L1YiXt8WMu0ugNk=
-----END PRIVATE KEY-----
)";
constexpr const char* kEcKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg9vk1uSqO2IS7Jha7
D63EvsBMDZeeq9C7hIPpQyTUBPOhRANCAASi3uRijPGfYJbLRK4jNMwtqBcWklF5
RHvVJ/pgouO4v1ZWoZf7lj6GNmqwUfp1PX/IRhmwMTswa8ARuoHkSBbe
-----END PRIVATE KEY-----
)";
constexpr const char* kThumbprint = "603C565D9FCBBFC725B10D27D9CCCE91F5BCA0BB";

TEST(CertStore, AddsTheCertificateWithItsOwnKeyToBothStoresAndRemovesIt) {
  auto t = certstore::Thumbprint(kCert);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, kThumbprint);
  ASSERT_TRUE(certstore::ImportKey(kCert, kKey, *t));
  EXPECT_EQ(certstore::KeyExists(*t), true);
  for (Store s : {Store::machineMy, Store::directoryService}) {
    SCOPED_TRACE(certstore::Name(s));
    // Twice: the second replaces the first rather than failing or keeping two.
    for (int round = 0; round < 2; ++round) {
      auto added = certstore::Add(s, kCert);
      ASSERT_TRUE(added) << added.error().message();
      EXPECT_EQ(*added, kThumbprint);
    }
    EXPECT_EQ(certstore::Contains(s, kThumbprint), true);
    auto listed = certstore::List(s);
    ASSERT_TRUE(listed);
    int copies = 0;
    for (const auto& e : *listed) {
      if (e.thumbprint == kThumbprint) {
        ++copies;
        EXPECT_EQ(e.subject, "store.example");
      }
    }
    EXPECT_EQ(copies, 1);
  }
  EXPECT_TRUE(certstore::GrantKeyRead(kThumbprint, "NT AUTHORITY\\NETWORK SERVICE"));
  for (Store s : {Store::machineMy, Store::directoryService}) {
    ASSERT_TRUE(certstore::Remove(s, kThumbprint));
    EXPECT_EQ(certstore::Contains(s, kThumbprint), false);
    EXPECT_TRUE(certstore::Remove(s, kThumbprint));  // already gone: nothing to do
  }
  ASSERT_TRUE(certstore::RemoveKey(kThumbprint));
  EXPECT_EQ(certstore::KeyExists(kThumbprint), false);
}

TEST(CertStore, RefusesAKeyItCannotOrMustNotImport) {
  struct Case {
    const char* name;
    const char* key;
    const char* error;
  };
  for (const Case& c : {Case{"EC", kEcKey, "the private key is an EC key"},
                        Case{"another certificate's", kOtherKey, "the private key does not belong to the certificate"},
                        Case{"none", "no key here", "no private key in the PEM text"}}) {
    SCOPED_TRACE(c.name);
    auto st = certstore::ImportKey(kCert, c.key, kThumbprint);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_EQ(certstore::KeyExists(kThumbprint), false);
  }
}

TEST(Registry, ValuesAreWrittenReadAndRemovedWhole) {
  const std::string key = "SOFTWARE\\Vastrel Tests\\Registry";
  const registry::Value binary = registry::Binary(std::string("\0\x01\xff", 3));
  ASSERT_TRUE(registry::Write(key, "bin", binary));
  ASSERT_TRUE(registry::Write(key, "text", registry::String("h\xc3\xa9")));
  EXPECT_EQ(registry::Read(key, "bin"), binary);
  auto text = registry::Read(key, "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(registry::Text(*text), "h\xc3\xa9");
  ASSERT_TRUE(registry::Write(key, "bin", registry::Value{}));
  EXPECT_EQ(registry::Read(key, "bin"), registry::Value{});
  EXPECT_EQ(registry::Read(key + "\\missing", "x"), registry::Value{});
  EXPECT_EQ(registry::KeyExists(key), true);
  ASSERT_TRUE(registry::Write(key, "text", registry::Value{}));
}

}  // namespace
