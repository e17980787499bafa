/*
 * Tests the PFX bundling: how the openssl pkcs12 arguments are built, how a failed run is
 * reported, and that EC keys of both sizes end up in the bundle with their certificate. Each
 * bundle has an empty export password and uses SHA1-3DES with a sha1 MAC.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/csr/csr.hpp"
#include "app/pfx/pfx.hpp"
#include "data_tree.hpp"

namespace {

using unit_test::readAll;

class PfxTest : public unit_test::DataTreeTest {};

TEST_F(PfxTest, PfxArgumentsAndFailure) {
  std::ofstream(root / "chain.pem") << "x";
  std::string chain = (root / "chain.pem").string();
  // "-certfile" and the chain path are added only for a chain file that exists.
  EXPECT_EQ(pfx::Arguments("c.pem", "k.key", chain, "o.pfx"),
            (std::vector<std::string>{"pkcs12", "-export", "-out", "o.pfx", "-inkey", "k.key", "-in", "c.pem",
                                      "-passout", "pass:", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES",
                                      "-macalg", "sha1", "-certfile", chain}));
  // An empty chain path and a path to no file both leave out "-certfile".
  for (const std::string& none : {std::string(), (root / "absent.pem").string()}) {
    EXPECT_EQ(pfx::Arguments("c.pem", "k.key", none, "o.pfx"),
              (std::vector<std::string>{"pkcs12", "-export", "-out", "o.pfx", "-inkey", "k.key", "-in", "c.pem",
                                        "-passout", "pass:", "-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES",
                                        "-macalg", "sha1"}));
  }
  // The key file is absent, so the openssl run fails.
  auto st = pfx::Generate((root / "c.pem").string(), (root / "absent.key").string(), "", (root / "o.pfx").string());
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  // The message starts with the exit status line and has further text after it. The exit status
  // alone is kept as the cause.
  EXPECT_EQ(msg.rfind("failed to generate PFX: exit status 1\n", 0), 0u) << msg;
  EXPECT_GT(msg.size(), std::string("failed to generate PFX: exit status 1\n").size());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "exit status 1");
}

TEST_F(PfxTest, EcKeysAreBundled) {
  for (auto type : {config::KeyType::ec256, config::KeyType::ec384}) {
    const std::string name(config::KeyTypeName(type));
    SCOPED_TRACE(name);
    // Makes the key for task 1, so it sits under data/private/<type>.example.com_1/new.
    ASSERT_TRUE(csr::Generate(1, name + ".example.com", {type, false}));
    const std::string dir = name + ".example.com_1";
    std::ofstream(root / "cert.pem") << certificateFor(dir);
    const auto key = base / "data/private" / dir / "new/key.key", out = root / (name + ".pfx");
    auto st = pfx::Generate((root / "cert.pem").string(), key.string(), "", out.string());
    ASSERT_TRUE(st) << st.error().message();
    // Unpacks the bundle with the empty password and no key encryption. Both PEM texts must then
    // appear unchanged in the output.
    auto o = process::Run("/usr/bin/openssl", {"pkcs12", "-in", out.string(), "-passin", "pass:", "-nodes"},
                          process::Output::collect);
    ASSERT_TRUE(o.status) << o.output;
    EXPECT_NE(o.output.find(readAll(key)), std::string::npos) << o.output;
    EXPECT_NE(o.output.find(readAll(root / "cert.pem")), std::string::npos) << o.output;
  }
}

}  // namespace
