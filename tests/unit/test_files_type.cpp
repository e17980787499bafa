// The `files` installer type: any of its destinations through the file installers' core.
#include <gtest/gtest.h>

#include "app/installers/files/files.hpp"
#include "app/installers/files/files_internal.hpp"
#include "file_installer_test.hpp"
#include "util/envvar.hpp"

namespace {

using namespace files_test;

class FilesType : public FileInstallerTest {};

TEST_F(FilesType, AnyDestinationTheSharedChecksAndItsOwnTypeInTheMessages) {
  const std::string full = readAll(store / "fullchain.pem");
  const std::string key = readAll(pki / "a.key");
  expectTypeCases(
      {
          {"files: the combined file for HAProxy, and the PFX",
           "files",
           {{"combined_path", "@/haproxy.pem"}, {"pfx_path", "@/cert.pfx"}},
           {},
           {{"haproxy.pem", full + key}, {"cert.pfx", "PFX BYTES"}}},
          {"files: only a chain, no key needed",
           "files",
           {{"chain_path", "@/chain.pem"}, {"reload", "true"}},
           {},
           {{"chain.pem", readAll(pki / "b.pem")}}},
          {"files: nothing to write",
           "files",
           {{"reload", "true"}},
           {"missing one of cert_path, chain_path, fullchain_path, key_path, pfx_path, combined_path, pkcs12_path in "
            "installation config"},
           {}},
          {"files: reload without success",
           "files",
           {{"cert_path", "@/c.pem"}, {"reload", "exit 5"}},
           {"files reload failed: exit status 5"},
           {{"c.pem", readAll(pki / "a.pem")}}},
          {"files: a key alone is still checked",
           "files",
           {{"key_path", "@/key.pem"}, {"cert_path", ""}},
           {"private key does not match certificate"},
           {}},
      },
      files::Install);
}

// A PKCS#12 file for a Java server, made by the real openssl: the key and the full chain under
// the alias, encrypted with AES-256 and a SHA-256 MAC under the password of the variable the
// installation names, which no argument holds; nothing left beside the stored PFX.
class FilesPkcs12 : public FileInstallerTest {
 protected:
  void SetUp() override {
    FileInstallerTest::SetUp();
    envvar::Set("VASTREL_TEST_P12_PASSWORD", kPassword);
  }
  void TearDown() override {
    envvar::Unset("VASTREL_TEST_P12_PASSWORD");
    FileInstallerTest::TearDown();
  }
  // Return what openssl reads in the PKCS#12 file `p12` with the password: `-info` and the PEM.
  static std::string opened(const stdfs::path& p12) {
    auto run = process::Run(
        "openssl", {"pkcs12", "-in", p12.string(), "-info", "-nodes", "-passin", "env:VASTREL_TEST_P12_PASSWORD"},
        process::Output::collect);
    EXPECT_TRUE(run.status) << run.output;
    return run.output;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static constexpr const char* kPassword = "correct horse 'battery' $staple";
};

TEST_F(FilesPkcs12, KeyAndFullChainUnderTheAliasEncryptedWithThePassword) {
  struct Case {
    std::string alias;  // "" for none given
    std::string want;
  } cases[] = {{"", "tomcat"}, {"my server", "my server"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    config::Installation i{
        "java",
        "files",
        {{"pkcs12_path", (site / "keystore.p12").string()}, {"pkcs12_password_env", "VASTREL_TEST_P12_PASSWORD"}}};
    if (!c.alias.empty()) i.Config["pkcs12_alias"] = c.alias;
    std::vector<std::vector<std::string>> args;
    auto recording = [&](std::chrono::milliseconds timeout, const std::string& name,
                         const std::vector<std::string>& a) {
      args.push_back(a);
      return runner::ExecuteWithTimeout(timeout, name, a);
    };
    ASSERT_TRUE(files::Run(context(recording), files::kRule, i, location));
    EXPECT_EQ(siteFiles(), std::vector<std::string>{"keystore.p12"});
    EXPECT_EQ(modeOf(site / "keystore.p12"), 0600u);
    const std::string info = opened(site / "keystore.p12");
    EXPECT_NE(info.find("MAC: sha256"), std::string::npos) << info;
    EXPECT_EQ(count(info, "PBES2, PBKDF2, AES-256-CBC"), 2u) << info;  // the certificates and the key
    EXPECT_EQ(count(info, "-----BEGIN CERTIFICATE-----"), 2u);
    EXPECT_EQ(count(info, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_EQ(count(info, "friendlyName: " + c.want + "\n"), 2u) << info;  // the key and its certificate
    const std::string pem = info.substr(info.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(pem.find(readAll(pki / "a.pem")) < pem.find(readAll(pki / "b.pem")), true);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], files::Pkcs12Arguments(location.PrivateKeyFile, location.FullChainFile, c.want,
                                              "VASTREL_TEST_P12_PASSWORD", args[0][9]));
    for (const auto& a : args[0]) EXPECT_EQ(a.find("battery"), std::string::npos) << a;
    // Made in the store's own folder and gone from there.
    EXPECT_EQ(stdfs::path(args[0][9]).parent_path(), store);
    EXPECT_FALSE(stdfs::exists(args[0][9]));
  }
}

TEST_F(FilesPkcs12, NothingIsWrittenWithoutAPasswordOrAWholeFile) {
  const std::string dest = (site / "keystore.p12").string();
  auto truncating = [](std::chrono::milliseconds, const std::string&, const std::vector<std::string>& a) {
    const std::string out = a.at(9);
    auto made = process::Run("openssl", a, process::Output::collect);
    EXPECT_TRUE(made.status) << made.output;
    auto der = fs::ReadFile(out);
    EXPECT_TRUE(fs::WriteFile(out, der->substr(0, der->size() - 1)));  // a full disk cut it short
    return installer_test::ok("");
  };
  auto failing = [](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
    return installer_test::fail("Error: bad thing\n", "exit status 1");
  };
  files::Runner real = runner::ExecuteWithTimeout;
  envvar::Set("VASTREL_TEST_P12_EMPTY", "");
  struct Case {
    std::map<std::string, std::string> config;
    files::Runner run;
    std::string key;  // "" for the stored one
    std::string error;
  } cases[] = {
      {{{"pkcs12_path", dest}}, real, "", "missing pkcs12_password_env in installation config"},
      {{{"pkcs12_path", dest}, {"pkcs12_password_env", "VASTREL_TEST_P12_UNSET"}},
       real,
       "",
       "install pkcs12: pkcs12_password_env names VASTREL_TEST_P12_UNSET, which neither config/.env nor the agent's "
       "environment sets"},
      {{{"pkcs12_path", dest}, {"pkcs12_password_env", "VASTREL_TEST_P12_EMPTY"}},
       real,
       "",
       "install pkcs12: pkcs12_password_env names VASTREL_TEST_P12_EMPTY, which is set to empty text"},
      {{{"pkcs12_path", dest}, {"pkcs12_password_env", "$PASSWORD"}},
       real,
       "",
       "install pkcs12: pkcs12_password_env \"$PASSWORD\" is not the name of a variable"},
      {{{"pkcs12_path", dest}, {"pkcs12_password_env", "VASTREL_TEST_P12_PASSWORD"}},
       real,
       (pki / "b.key").string(),
       "private key does not match certificate"},
      {{{"pkcs12_path", dest}, {"pkcs12_password_env", "VASTREL_TEST_P12_PASSWORD"}},
       failing,
       "",
       "install pkcs12: openssl could not make the PKCS#12 file: exit status 1\nError: bad thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto l = location;
    if (!c.key.empty()) l.PrivateKeyFile = c.key;
    auto texts = chain(files::Run(context(c.run), files::kRule, {"java", "files", c.config}, l));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], c.error);
    EXPECT_EQ(siteFiles(), std::vector<std::string>{});
  }
  auto texts = chain(files::Run(
      context(truncating), files::kRule,
      {"java", "files", {{"pkcs12_path", dest}, {"pkcs12_password_env", "VASTREL_TEST_P12_PASSWORD"}}}, location));
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts[0].starts_with("install pkcs12: openssl wrote an incomplete PKCS#12 file (")) << texts[0];
  EXPECT_EQ(siteFiles(), std::vector<std::string>{});
  // Whatever happened, nothing made is left in the store's folder.
  for (const auto& e : stdfs::directory_iterator(store)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
  envvar::Unset("VASTREL_TEST_P12_EMPTY");
}

}  // namespace
