#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/csr/csr.hpp"
#include "app/openssl/openssl.hpp"
#include "data_tree.hpp"
#include "util/envvar.hpp"
#include "util/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using unit_test::readAll;

class CsrTest : public unit_test::DataTreeTest {};

TEST_F(CsrTest, GenerationRotatesOneLevel) {
  std::vector<std::string> csrs;
  for (int i = 0; i < 3; ++i) {
    testing::internal::CaptureStdout();
    auto text = csr::Generate(12, "*.example.com");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(printed, "Generating private key: *.example.com\nGenerating CSR: *.example.com\nDone\n");
    EXPECT_EQ(*text, readAll(base / "data/csr/_wc.example.com_12/new/csr.csr"));
    csrs.push_back(*text);
    if (i == 0) {
      EXPECT_FALSE(stdfs::exists(base / "data/private/_wc.example.com_12/backup"));
    }
  }
  EXPECT_EQ(readAll(base / "data/csr/_wc.example.com_12/backup/csr.csr"), csrs[1]);
  EXPECT_NE(csrs[0], csrs[1]);
  EXPECT_TRUE(stdfs::exists(base / "data/private/_wc.example.com_12/backup/key.key"));
  EXPECT_EQ(opensslRuns(), (std::vector<std::string>{"genrsa", "req", "genrsa", "req", "genrsa", "req"}));
  auto perms = stdfs::status(base / "data/private/_wc.example.com_12/new/key.key").permissions();
  EXPECT_EQ(perms & (stdfs::perms::group_all | stdfs::perms::others_all), stdfs::perms::none);
}

// Put a fake openssl in `dir`: it fails the run named `failing` and passes the others on.
void fakeOpenssl(const stdfs::path& dir, const std::string& failing) {
  stdfs::create_directories(dir);
  // A failing run leaves half its output behind, as a run cut short would.
  std::ofstream(dir / "openssl") << "#!/bin/sh\nif [ \"$1\" = " << failing << " ]; then\n"
                                 << "  while [ $# -gt 0 ]; do [ \"$1\" = -out ] && echo half > \"$2\"; shift; done\n"
                                 << "  exit 3\nfi\nexec /usr/bin/openssl \"$@\"\n";
  stdfs::permissions(dir / "openssl", stdfs::perms::owner_all);
}

TEST_F(CsrTest, FailedGenerationsLeaveBothGenerationsAsTheyWere) {
  // Any failing step, as often as it happens: "new" and "backup" stay exactly as they were.
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::string printed, error;
  } cases[] = {
      {"no openssl", [&] { envvar::Set("PATH", (root / "empty").string()); },
       "Generating private key: host.example.com\n", "exec: \"openssl\": executable file not found in $PATH"},
      {"genrsa fails",
       [&] {
         fakeOpenssl(root / "genrsa-fails", "genrsa");
         envvar::Set("PATH", (root / "genrsa-fails").string());
       },
       "Generating private key: host.example.com\n", "exit status 3"},
      {"req fails",
       [&] {
         fakeOpenssl(root / "req-fails", "req");
         envvar::Set("PATH", (root / "req-fails").string());
       },
       "Generating private key: host.example.com\nGenerating CSR: host.example.com\n", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envvar::Set("PATH", (root / "bin").string() + ":" + savedPath);
    stdfs::remove_all(base / "data");
    ASSERT_TRUE(csr::Generate(5, "host.example.com"));
    ASSERT_TRUE(csr::Generate(5, "host.example.com"));
    auto before = snapshot();
    c.breakIt();
    for (int run = 0; run < 2; ++run) {
      testing::internal::CaptureStdout();
      auto text = csr::Generate(5, "host.example.com");
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.error);
      EXPECT_EQ(snapshot(), before);  // no "staging" left behind either
    }
    // The next good run rotates as usual: the key in service becomes the backup.
    envvar::Set("PATH", (root / "bin").string() + ":" + savedPath);
    ASSERT_TRUE(csr::Generate(5, "host.example.com"));
    EXPECT_EQ(readAll(base / "data/private/host.example.com_5/backup/key.key"),
              before.at("data/private/host.example.com_5/new/key.key"));
    EXPECT_EQ(readAll(base / "data/csr/host.example.com_5/backup/csr.csr"),
              before.at("data/csr/host.example.com_5/new/csr.csr"));
  }
}

TEST_F(CsrTest, GenerationFillsANewWithoutItsMarker) {
  // A "new" left without its key (an older, interrupted run) takes the key, and what else it holds stays.
  auto keyNew = base / "data/private/a.example.com_4/new";
  stdfs::create_directories(keyNew);
  std::ofstream(keyNew / "note") << "x";
  ASSERT_TRUE(csr::Generate(4, "a.example.com"));
  EXPECT_TRUE(stdfs::exists(keyNew / "key.key"));
  EXPECT_EQ(readAll(keyNew / "note"), "x");
  EXPECT_FALSE(stdfs::exists(base / "data/private/a.example.com_4/backup"));
  EXPECT_FALSE(stdfs::exists(base / "data/private/a.example.com_4/staging"));
  EXPECT_TRUE(stdfs::exists(base / "data/csr/a.example.com_4/new/csr.csr"));
}

TEST_F(CsrTest, ControlCharactersAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string domain;
    const char* variable;
    std::string value, error;
  } cases[] = {
      {std::string("evil\0name", 9), nullptr, "", "common name \"evil\\x00name\" holds a control character"},
      {"a\nb.example.com", nullptr, "", "common name \"a\\x0ab.example.com\" holds a control character"},
      {"a\x7f"
       "b",
       nullptr, "", "common name \"a\\x7fb\" holds a control character"},
      {"host.example.com", "LOCALITY", "M\xc2\x85laga", "LOCALITY \"M\xc2\x85laga\" holds a control character"},
      {"host.example.com", "STATE", "a\tb", "STATE \"a\\x09b\" holds a control character"},
  };
  ASSERT_TRUE(csr::Generate(8, "host.example.com"));
  auto before = snapshot();
  for (const auto& c : cases) {
    if (c.variable) envvar::Set(c.variable, c.value);
    auto text = csr::Generate(8, c.domain);
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error().message(), c.error);
    EXPECT_EQ(snapshot(), before) << c.error;
    if (c.variable) ::unsetenv(c.variable);
  }
  EXPECT_EQ(opensslRuns().size(), 2u);  // only the first, good generation ran openssl
}

TEST_F(CsrTest, SubjectValuesAreUtf8) {
  envvar::Set("LOCALITY", "M\xc3\xa1laga");
  envvar::Set("ORG", "\xe6\x9d\xb1\xe4\xba\xac Corp");
  auto text = csr::Generate(2, "xn--mlaga-qqa.example");
  ASSERT_TRUE(text) << text.error().message();
  auto o = process::Run("/usr/bin/openssl",
                        {"req", "-noout", "-subject", "-nameopt", "RFC2253,-esc_msb", "-in",
                         (base / "data/csr/xn--mlaga-qqa.example_2/new/csr.csr").string()},
                        process::Output::collect);
  ASSERT_TRUE(o.status) << o.output;
  // openssl leaves the empty C and ST out.
  EXPECT_EQ(o.output, "subject=L=M\xc3\xa1laga,O=\xe6\x9d\xb1\xe4\xba\xac Corp,CN=xn--mlaga-qqa.example\n");
}

TEST_F(CsrTest, SubjectValuesCannotAddAttributes) {
  struct Case {
    std::string domain, org, want;
  } cases[] = {
      {"host.example.com", "", "/CN=host.example.com/O=/C=/ST=/L="},
      {"*.example.com", "Acme", "/CN=*.example.com/O=Acme/C=/ST=/L="},
      {"a/O=Evil+CN=b", "x\\y/z", "/CN=a\\/O=Evil\\+CN=b/O=x\\\\y\\/z/C=/ST=/L="},
  };
  for (const auto& c : cases) {
    if (c.org.empty())
      ::unsetenv("ORG");
    else
      envvar::Set("ORG", c.org);
    EXPECT_EQ(csr::buildSubject(c.domain), c.want);
  }
  // openssl reads the escaped subject as exactly the values given.
  envvar::Set("ORG", "Org/C=XX");
  envvar::Set("COUNTRY", "ES");
  ASSERT_TRUE(csr::Generate(1, "evil/CN=other+O=x"));
  auto o = process::Run("/usr/bin/openssl",
                        {"req", "-noout", "-subject", "-nameopt", "RFC2253", "-in",
                         stdfs::path(base / "data/csr/evil_CN=other+O=x_1/new/csr.csr").string()},
                        process::Output::collect);
  ASSERT_TRUE(o.status) << o.output;
  EXPECT_EQ(o.output, "subject=C=ES,O=Org/C=XX,CN=evil/CN=other\\+O=x\n");
}

// Return the name of the key that openssl reads in `file`, or the error.
std::string keyNameOf(const stdfs::path& file) {
  auto key = openssl::KeyOf(file.string());
  return key ? csr::KeyName(*key) : key.error().message();
}

TEST_F(CsrTest, TheKindOfAKeyIsReadWithOpenssl) {
  struct Case {
    const char* name;
    std::vector<std::string> genpkey;
    std::string want;
  } cases[] = {
      {"rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, "rsa1024"},
      {"P-256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "ec256"},
      {"P-384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "ec384"},
      {"P-521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}, "ec521"},
      {"secp256k1", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"}, "an EC key on another curve"},
      {"ed25519", {"-algorithm", "ED25519"}, "a key of another algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = root / (std::string(c.name) + ".key");
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), c.genpkey.begin(), c.genpkey.end());
    args.insert(args.end(), {"-out", file.string()});
    auto made = process::Run("/usr/bin/openssl", args, process::Output::collect);
    ASSERT_TRUE(made.status) << made.output;
    EXPECT_EQ(keyNameOf(file), c.want);
  }
  // An RSA key in the older PKCS#1 form reads the same.
  auto made = process::Run("/usr/bin/openssl", {"genrsa", "-traditional", "-out", (root / "old.key").string(), "1024"},
                           process::Output::collect);
  ASSERT_TRUE(made.status) << made.output;
  EXPECT_EQ(readAll(root / "old.key").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(keyNameOf(root / "old.key"), "rsa1024");
  // What is no key is said, with openssl's own words after the prefix.
  std::ofstream(root / "junk.key") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(keyNameOf(root / "junk.key").rfind("cannot read private key: ", 0), 0u) << keyNameOf(root / "junk.key");
  EXPECT_EQ(keyNameOf(root / "absent.key").rfind("cannot read private key: ", 0), 0u);
}

TEST_F(CsrTest, EveryKeyTypeIsMadeAndSignsItsCsr) {
  // rsa4096 alone takes seconds; the black-box tests read the others back the same way.
  struct Case {
    config::KeyType type;
    std::string want, digest;
  } cases[] = {{config::KeyType::rsa2048, "rsa2048", "sha256WithRSAEncryption"},
               {config::KeyType::ec256, "ec256", "ecdsa-with-SHA256"},
               {config::KeyType::ec384, "ec384", "ecdsa-with-SHA256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(csr::Generate(6, "k.example.com", {c.type, false}));
    auto key = base / "data/private/k.example.com_6/new/key.key";
    EXPECT_EQ(keyNameOf(key), c.want);
    // PKCS#8, as the default key has always been written.
    EXPECT_EQ(readAll(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    auto o = process::Run(
        "/usr/bin/openssl",
        {"req", "-verify", "-noout", "-text", "-in", (base / "data/csr/k.example.com_6/new/csr.csr").string()},
        process::Output::collect);
    ASSERT_TRUE(o.status) << o.output;
    EXPECT_NE(o.output.find("Signature Algorithm: " + c.digest), std::string::npos) << o.output;
  }
  EXPECT_EQ(csr::KeyArguments(config::KeyType::rsa2048, "k"),
            (std::vector<std::string>{"genrsa", "-out", "k", "2048"}));
  EXPECT_EQ(opensslRuns(),
            (std::vector<std::string>{"genrsa", "req", "pkey", "genpkey", "req", "pkey", "genpkey", "req", "pkey"}));
}

TEST_F(CsrTest, AKeptKeyStaysAsItIsAndTheCsrRotates) {
  const csr::KeyPolicy keep{config::KeyType::ec256, true};
  const auto keyDir = base / "data/private/r.example.com_3", csrDir = base / "data/csr/r.example.com_3";
  // The first renewal has no key to keep and makes one.
  testing::internal::CaptureStdout();
  auto first = csr::Generate(3, "r.example.com", keep);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Generating private key: r.example.com\nGenerating CSR: r.example.com\nDone\n");
  ASSERT_TRUE(first) << first.error().message();
  const std::string key = readAll(keyDir / "new/key.key");
  auto keyBefore = files(keyDir);
  std::vector<std::string> csrs{*first};
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStdout();
    auto text = csr::Generate(3, "r.example.com", keep);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Reusing private key: r.example.com\nGenerating CSR: r.example.com\nDone\n");
    ASSERT_TRUE(text) << text.error().message();
    csrs.push_back(*text);
  }
  EXPECT_EQ(files(keyDir), keyBefore);  // the same key, no backup of it, nothing staged
  EXPECT_NE(csrs[1], csrs[2]);
  EXPECT_EQ(readAll(csrDir / "backup/csr.csr"), csrs[1]);
  EXPECT_EQ(readAll(csrDir / "new/csr.csr"), csrs[2]);

  // A request that fails leaves the kept key and both CSR generations as they were.
  auto before = snapshot();
  fakeOpenssl(root / "req-fails", "req");
  envvar::Set("PATH", (root / "req-fails").string());
  auto failed = csr::Generate(3, "r.example.com", keep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(snapshot(), before);
  envvar::Set("PATH", (root / "bin").string() + ":" + savedPath);

  // A key that is not of the configured type, or cannot be read, is replaced as without reuse:
  // the key in service goes to "backup".
  struct Case {
    std::function<void()> prepare;
    csr::KeyPolicy policy;
    std::string line;
  } cases[] = {
      {[] {},
       {config::KeyType::ec384, true},
       "Private key not reused: r.example.com: it is ec256, and the key configured is ec384; making a new one\n"},
      {[&] { std::ofstream(keyDir / "new/key.key") << "not a key\n"; },
       {config::KeyType::ec384, true},
       "Private key not reused: r.example.com: cannot read private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    c.prepare();
    const std::string current = readAll(keyDir / "new/key.key");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(csr::Generate(3, "r.example.com", c.policy));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
    EXPECT_NE(printed.find("\nGenerating private key: r.example.com\n"), std::string::npos) << printed;
    EXPECT_EQ(readAll(keyDir / "backup/key.key"), current);
    EXPECT_EQ(keyNameOf(keyDir / "new/key.key"), "ec384");
  }
}

}  // namespace
