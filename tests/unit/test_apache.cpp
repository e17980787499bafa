// The apache installer: its own keys, the certificate and chain or the full chain (the core's
// checks and steps are in test_files_core.cpp).
#include <gtest/gtest.h>

#include "app/installers/apache/apache.hpp"
#include "file_installer_test.hpp"

namespace {

using namespace files_test;

class Apache : public FileInstallerTest {};

TEST_F(Apache, CertificateAndChainInstalledThenReloaded) {
  ASSERT_TRUE(apache::Install(context(), inst, location));
  EXPECT_EQ(readAll(site / "cert.pem"), readAll(pki / "a.pem"));
  EXPECT_EQ(readAll(site / "chain.pem"), readAll(pki / "b.pem"));
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));
  EXPECT_EQ(readAll(reloadMark), "reloaded\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0644u);
  EXPECT_EQ(modeOf(site / "key.pem"), 0600u);
}

TEST_F(Apache, FullChainWinsOverCertificateAndChain) {
  inst.Config["fullchain_path"] = (site / "full.pem").string();
  ASSERT_TRUE(apache::Install(context(), inst, location));
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"full.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "full.pem"), readAll(store / "fullchain.pem"));
}

}  // namespace
