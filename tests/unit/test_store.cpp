/*
 * Tests for the agent's on-disk store, which keeps each certificate in its own folder under
 * base/"data" ("private", "csr" and "certificates"), rotates keys through "staging", "new" and
 * "backup", rotates certificate files through "cert" and "backup", and has openssl check keys and
 * build PFX files. Most tests call StorePrivateKey before StoreCertificate with the same
 * Certificate and Folders, because the PFX is built from the stored key. Standard output is
 * captured to check the one error line each failing step prints, and standard error to check
 * warnings for steps that storing goes on without. Cases that mount a tmpfs run only as root.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "app/csr/csr.hpp"
#include "app/paths/paths.hpp"
#include "app/store/store.hpp"
#include "app/store/store_internal.hpp"
#include "data_tree.hpp"
#include "small_disk.hpp"
#include "util/envvar.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace {

namespace stdfs = std::filesystem;
using unit_test::readAll;

// Adds nothing to DataTreeTest; the tests use its base and root folders and its tree(), files(),
// keyPair, certificateFor and opensslRuns helpers.
class StoreTest : public unit_test::DataTreeTest {};

// Return the folders of `cert`, which the installation task works out once.
paths::Folders foldersOf(const certificates::Certificate& cert) { return paths::FoldersOf(cert.CommonName, cert.ID); }

// Each case puts a directory link to `target` at one place in the data tree, then runs generation,
// key storing and certificate storing. `target` must still hold only the unchanged "victim"
// afterwards, and the link must still exist.
TEST_F(StoreTest, SymbolicLinksBelowTheDataDirectoryAreRefused) {
  // Wherever a link is planted, nothing is written, moved or removed through it.
  struct Case {
    const char* link;
    // generation: csr::Generate must fail with the refusal; key and certificate: that store's
    // "Error storing" line must contain it.
    bool generation, key, certificate;  // which operations meet it
  } cases[] = {
      {"data/private", true, true, false},
      {"data/csr", true, false, false},
      {"data/certificates", false, false, true},
      {"data/private/host.example.com_6", true, true, false},
      {"data/private/host.example.com_6/new", true, true, false},
      {"data/private/host.example.com_6/backup", true, true, false},
      {"data/private/host.example.com_6/staging", true, true, false},
      {"data/csr/host.example.com_6/new", true, false, false},
      {"data/csr/host.example.com_6/staging", true, false, false},
      {"data/certificates/host.example.com_6", false, false, true},
      {"data/certificates/host.example.com_6/cert", false, false, true},
      {"data/certificates/host.example.com_6/backup", false, false, true},
  };
  certificates::Certificate cert;
  cert.ID = 6;
  cert.CommonName = "host.example.com";
  // A certificate and a key only, so both stores have something to write and reach the link in
  // their own tree.
  cert.Files = {"CERT", "", "", "", "KEY"};
  auto target = root / "target";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Each case starts from an empty data tree and a fresh target, so a link left by an earlier
    // case cannot hide this one.
    stdfs::remove_all(base / "data");
    stdfs::remove_all(target);
    stdfs::create_directories(target);
    std::ofstream(target / "victim") << "precious";
    // The link's parent must exist before the link can be made; for "data/private" that parent is
    // "data".
    stdfs::create_directories((base / c.link).parent_path());
    stdfs::create_directory_symlink(target, base / c.link);

    testing::internal::CaptureStdout();
    auto text = csr::Generate(6, "host.example.com");
    store::StorePrivateKey(cert, foldersOf(cert));
    store::StoreCertificate(cert, foldersOf(cert));
    std::string printed = testing::internal::GetCapturedStdout();

    // Generation succeeds exactly in the cases whose link it does not meet.
    EXPECT_EQ(text.has_value(), !c.generation);
    std::string refusal = "refusing " + (base / c.link).string() + ": it is a symbolic link";
    if (c.generation) {
      EXPECT_EQ(text.error().message(), refusal);
    }
    if (c.key) {
      EXPECT_NE(printed.find("Error storing the private key: " + refusal + "\n"), std::string::npos) << printed;
    }
    if (c.certificate) {
      EXPECT_NE(printed.find("Error storing the certificate: " + refusal + "\n"), std::string::npos) << printed;
    }
    // Listing the target shows that nothing was created in it, moved into it or renamed inside it.
    std::set<std::string> inTarget;
    for (const auto& e : stdfs::directory_iterator(target)) inTarget.insert(e.path().filename().string());
    EXPECT_EQ(inTarget, std::set<std::string>{"victim"});
    EXPECT_EQ(readAll(target / "victim"), "precious");
    EXPECT_TRUE(stdfs::is_symlink(base / c.link));
  }

  // A file planted as a link is not written through either.
  stdfs::remove_all(base / "data");
  // A file link at chain.pem that points to the victim; writeFile must refuse it rather than write
  // through it.
  auto dir = base / "data/certificates/x_1/cert";
  stdfs::create_directories(dir);
  stdfs::create_symlink(target / "victim", dir / "chain.pem");
  EXPECT_FALSE(store::writeFile(dir.string(), "chain.pem", "CHAIN"));
  EXPECT_EQ(readAll(target / "victim"), "precious");
}

TEST_F(StoreTest, HostileNamesStayInsideTheirTree) {
  // Parent references, backslashes, an absolute path, a drive-like colon and a newline.
  const std::string names[] = {"../../outside", "..", "a\\..\\..\\b", "/etc/passwd", "c:evil", "x\ny"};
  for (const auto& name : names) {
    // A control character is refused by generation; the store still keeps such a name in its tree.
    EXPECT_EQ(csr::Generate(7, name).has_value(), name.find('\n') == std::string::npos) << name;
    certificates::Certificate cert;
    cert.ID = 7;
    cert.CommonName = name;
    cert.Files = {"CERT", "", "FULL", "", "KEY"};
    store::StorePrivateKey(cert, foldersOf(cert));
    store::StoreCertificate(cert, foldersOf(cert));
    auto loc = store::GetLocation(foldersOf(cert));
    // rfind(prefix, 0) == 0 means the path starts with base/data/.
    for (const auto& p :
         {loc.CertFile, loc.ChainFile, loc.FullChainFile, loc.PFXFile, loc.PrivateKeyFile, loc.BackupDir})
      EXPECT_EQ(p.rfind((base / "data").string() + "/", 0), 0u) << p;
  }
  // tree() names paths from the fixture root, where base/data appears as "agent/data"; every entry
  // must lie in the three trees or be one of the fixture's own entries.
  for (const auto& p : tree()) {
    bool inside = p == "agent" || p == "agent/data" || p.rfind("agent/data/private/", 0) == 0 ||
                  p.rfind("agent/data/csr/", 0) == 0 || p.rfind("agent/data/certificates/", 0) == 0 ||
                  p.rfind("bin", 0) == 0 || p == "openssl.log" || p == "agent/data/private" || p == "agent/data/csr" ||
                  p == "agent/data/certificates";
    EXPECT_TRUE(inside) << p;
    // Each certificate directory is one element directly below its tree.
    if (p.rfind("agent/data/", 0) == 0) {
      // A file such as agent/data/certificates/X/cert/cert.pem has five slashes. A name whose '/'
      // survived, such as "/etc/passwd", would give agent/data/private//etc/passwd_7/new/key.key,
      // which has seven.
      EXPECT_LE(std::count(p.begin(), p.end(), '/'), 6) << p;
    }
  }
  // "../../outside" becomes ".._.._outside_7": the slashes become '_' and the dots remain,
  // harmless inside a single path element.
  EXPECT_TRUE(stdfs::exists(base / "data/certificates/.._.._outside_7/cert/cert.pem"));
  EXPECT_TRUE(stdfs::exists(base / "data/private/_etc_passwd_7/new/key.key"));
}

TEST_F(StoreTest, CertificatesRotateAndBuildThePfx) {
  // certificateFor must run after generation, because it works from the key that generation
  // leaves.
  ASSERT_TRUE(csr::Generate(3, "*.example.com"));  // leaves the key the PFX is built from
  std::string cert = certificateFor("_wc.example.com_3");
  certificates::Certificate c;
  c.ID = 3;
  c.CommonName = "*.example.com";
  auto dir = base / "data/certificates/_wc.example.com_3";
  for (int i = 1; i <= 3; ++i) {
    // Every round sends a certificate and a chain, so each builds a PFX. Round two sends no full
    // chain and no round sends a key.
    c.Files = {cert, cert, i == 2 ? "" : "FULL" + std::to_string(i), "", ""};
    store::StorePrivateKey(c, foldersOf(c));
    store::StoreCertificate(c, foldersOf(c));
  }
  // Three stores: "backup" holds the second's files, the first's are gone.
  EXPECT_EQ(readAll(dir / "cert/fullchain.pem"), "FULL3");
  // Backup holds round two's files, which had no fullchain.pem, so round one's FULL1 was dropped
  // and not kept.
  EXPECT_FALSE(stdfs::exists(dir / "backup/fullchain.pem"));
  // Rotation replaces "backup" rather than nesting the old backup inside the new one.
  EXPECT_FALSE(stdfs::exists(dir / "backup/backup"));
  EXPECT_TRUE(stdfs::exists(dir / "backup/cert.pfx"));
  EXPECT_FALSE(stdfs::exists(base / "data/private/_wc.example.com_3/backup"));  // no key sent: key tree untouched

  // The empty password "pass:" opens the PFX, and -nodes prints the key unencrypted, so the stored
  // key text can be searched for in the output.
  auto o = process::Run("/usr/bin/openssl",
                        {"pkcs12", "-in", (dir / "cert/cert.pfx").string(), "-passin", "pass:", "-nodes"},
                        process::Output::collect);
  ASSERT_TRUE(o.status) << o.output;
  // The key and certificates are the stored ones: the key, the certificate and the chain.
  EXPECT_NE(o.output.find(readAll(base / "data/private/_wc.example.com_3/new/key.key")), std::string::npos) << o.output;
  // Built with what every supported Windows imports: a SHA-1 MAC and 3DES for key and certificates.
  auto info = process::Run("/usr/bin/openssl",
                           {"pkcs12", "-info", "-noout", "-in", (dir / "cert/cert.pfx").string(), "-passin", "pass:"},
                           process::Output::collect);
  ASSERT_TRUE(info.status) << info.output;
  // The -info output must start with the SHA-1 MAC line.
  EXPECT_EQ(info.output.rfind("MAC: sha1,", 0), 0u) << info.output;
  EXPECT_NE(info.output.find("\nPKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC,"), std::string::npos);
  EXPECT_NE(info.output.find("\nShrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC,"), std::string::npos);
  EXPECT_EQ(info.output.find("AES"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("PBES2"), std::string::npos) << info.output;
  size_t bags = 0;
  // Counts each "Certificate bag"; moving `at` one past a hit lets the search continue after it.
  for (size_t at = 0; (at = info.output.find("Certificate bag", at)) != std::string::npos; ++at) ++bags;
  EXPECT_EQ(bags, 2u) << "the certificate and its chain";
  auto runs = opensslRuns();
  // One pkcs12 run for each of the three stores.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "pkcs12"), 3);

  auto loc = store::GetLocation(foldersOf(c));
  EXPECT_EQ(loc.PrivateKeyFile, (base / "data/private/_wc.example.com_3/new/key.key").string());
  EXPECT_EQ(loc.PFXFile, (dir / "cert/cert.pfx").string());
  EXPECT_EQ(loc.BackupDir, (dir / "backup").string());
}

TEST_F(StoreTest, SentPfxAndKeyAreWrittenAsSent) {
  auto [key1, cert1] = keyPair("one");
  auto [key2, cert2] = keyPair("two");
  certificates::Certificate c;
  c.ID = 9;
  c.CommonName = "a.example.com";
  // The length is given as 10 so the string keeps the embedded NUL; the 0xff and CR LF bytes must
  // also come back unchanged.
  std::string pfxBytes = std::string("PFX\0\xff\r\nraw", 10);
  // A PFX is sent, so none is built, and no full chain is sent, so no fullchain.pem is written.
  c.Files = {cert1, "CHAIN", "", pfxBytes, key1};
  store::StorePrivateKey(c, foldersOf(c));
  store::StoreCertificate(c, foldersOf(c));
  auto dir = base / "data/certificates/a.example.com_9/cert";
  EXPECT_EQ(readAll(dir / "cert.pfx"), pfxBytes);
  EXPECT_EQ(readAll(dir / "cert.pem"), cert1);
  EXPECT_FALSE(stdfs::exists(dir / "fullchain.pem"));
  // openssl only tells whether the key belongs to the certificate.
  EXPECT_EQ(opensslRuns(), (std::vector<std::string>{"pkey", "x509"}));

  // Without a chain no PFX can be built; the one sent earlier must not stay beside the new
  // certificate.
  c.Files = {cert2, "", "", "", key2};  // no chain: no PFX is built
  store::StorePrivateKey(c, foldersOf(c));
  store::StoreCertificate(c, foldersOf(c));
  EXPECT_FALSE(stdfs::exists(dir / "cert.pfx"));
  // The second store adds one key check and no pkcs12 run.
  EXPECT_EQ(opensslRuns(), (std::vector<std::string>{"pkey", "x509", "pkey", "x509"}));
  // The key rotated: "new" holds key2 and "backup" holds key1, and no "staging" folder is left.
  EXPECT_EQ(readAll(base / "data/private/a.example.com_9/new/key.key"), key2);
  EXPECT_EQ(readAll(base / "data/private/a.example.com_9/backup/key.key"), key1);
  EXPECT_FALSE(stdfs::exists(base / "data/private/a.example.com_9/staging"));
  auto perms = stdfs::status(base / "data/private/a.example.com_9/new/key.key").permissions();
  // 0600: only the owner can read or write the key.
  EXPECT_EQ(perms, static_cast<stdfs::perms>(0600));

  c.Files = {"CERT3", "", "", "", ""};  // no key: the key tree does not change
  store::StorePrivateKey(c, foldersOf(c));
  EXPECT_EQ(readAll(base / "data/private/a.example.com_9/new/key.key"), key2);
}

TEST_F(StoreTest, AKeyThatDoesNotBelongToTheCertificateIsNotStored) {
  ASSERT_TRUE(csr::Generate(5, "k.example.com"));
  std::string cert = certificateFor("k.example.com_5");
  auto [otherKey, otherCert] = keyPair("other");
  // Prefix of the single line printed when a sent key is refused.
  const std::string notStored = "Error storing the private key: not stored, the current key stays: ";
  struct Case {
    const char* name;
    std::string key, cert;
    std::string line;  // the start of the one line printed
  } cases[] = {
      {"another certificate's key", otherKey, cert, notStored + "private key does not match certificate\n"},
      {"no key at all", "KEY", cert, notStored + "cannot read certificate or private key: "},
      {"no certificate to check it with", otherKey, "", notStored + "cannot read certificate or private key: "},
      {"a certificate that is no certificate", otherKey, "CERT",
       notStored + "cannot read certificate or private key: "},
  };
  auto privateDir = base / "data/private/k.example.com_5";
  // files() maps relative names to contents, so comparing two snapshots catches any added, removed
  // or changed file.
  auto before = files(privateDir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    certificates::Certificate sent;
    sent.ID = 5;
    sent.CommonName = "k.example.com";
    sent.Files = {c.cert, "", "", "", c.key};
    // Sent twice, to show that a refused key leaves nothing behind that would change the next
    // attempt.
    for (int twice = 0; twice < 2; ++twice) {
      testing::internal::CaptureStdout();
      store::StorePrivateKey(sent, foldersOf(sent));
      std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
      // Exactly one line is printed for each attempt.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
      EXPECT_EQ(files(privateDir), before);  // the generated key stays, no rotation, no staging left
    }
  }
  // The key that belongs to the certificate is stored, and the previous one becomes the backup.
  certificates::Certificate sent;
  sent.ID = 5;
  sent.CommonName = "k.example.com";
  sent.Files = {otherCert, "", "", "", otherKey};
  testing::internal::CaptureStdout();
  store::StorePrivateKey(sent, foldersOf(sent));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(readAll(privateDir / "new/key.key"), otherKey);
  // The previous key, the one generation made, moves to "backup".
  EXPECT_EQ(readAll(privateDir / "backup/key.key"), before.at("new/key.key"));
}

// Here no key is stored at all. A mismatched key is then recorded in NotStored both for the key
// file and for the PFX that needs it, and pkcs12 is not run.
TEST_F(StoreTest, AKeyNotStoredWithNoneCurrentIsTheReasonForTheKeyAndThePfx) {
  auto [key, cert] = keyPair("k.example.com");
  auto [otherKey, otherCert] = keyPair("other");
  certificates::Certificate sent;
  sent.ID = 6;
  sent.CommonName = "k.example.com";
  // The certificate, chain and full chain are right, but the key belongs to otherCert.
  sent.Files = {cert, otherCert, cert + otherCert, "", otherKey};
  const std::string keyFile = (base / "data/private/k.example.com_6/new/key.key").string();
  const std::string pfxFile = (base / "data/certificates/k.example.com_6/cert/cert.pfx").string();
  const std::string mismatch =
      "the server's private key does not match the certificate; no key for this certificate is stored";

  testing::internal::CaptureStdout();
  store::NotStored notStored;
  // Both calls add to the same NotStored, which maps each path that was not stored to its reason.
  auto keyStored = store::StorePrivateKey(sent, foldersOf(sent), &notStored);
  auto certStored = store::StoreCertificate(sent, foldersOf(sent), &notStored);
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(keyStored);
  EXPECT_TRUE(store::KeyMismatch(keyStored.error()));
  EXPECT_EQ(keyStored.error().message(),
            "the server's private key does not match the certificate: private key does not match certificate");
  EXPECT_TRUE(certStored);  // the certificate files are stored; the PFX could not be built from them
  // The PFX reason is the key's reason with "no PFX built: " in front.
  EXPECT_EQ(notStored, (store::NotStored{{keyFile, mismatch}, {pfxFile, "no PFX built: " + mismatch}}));
  const auto runs = opensslRuns();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "pkcs12"), 0);  // not even tried
  // Only the key step prints; the missing PFX is reported through NotStored only.
  EXPECT_EQ(printed,
            "Error storing the private key: not stored, the current key stays: private key does not match "
            "certificate\n");

  // With the right key the same certificate stores everything and reports nothing.
  sent.Files.PrivateKey = key;
  store::NotStored none;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(store::StorePrivateKey(sent, foldersOf(sent), &none));
  EXPECT_TRUE(store::StoreCertificate(sent, foldersOf(sent), &none));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(stdfs::exists(pfxFile));
}

// The first store sends only a PFX. A second store must remove that PFX whether the new build
// fails or no build is due.
TEST_F(StoreTest, NoPfxFromAnEarlierStoreOutlivesOneThatCannotBeBuilt) {
  // The first store brings a PFX only ("cert" then holds no "cert.pem" and is not rotated).
  auto [key, cert] = keyPair("pfx");
  const std::string pfxFile = (base / "data/certificates/p.example.com_2/cert/cert.pfx").string();
  struct Case {
    const char* name;
    certificates::CertificateFiles second;
    // An empty line means nothing may be printed.
    std::string line;  // the start of the one line printed; empty: none
  } cases[] = {
      {"no key sent, none stored",
       {cert, cert, cert + cert, "", ""},
       "Error storing the certificate: failed to generate PFX: exit status 1: "},
      {"no chain: no PFX is built", {cert, "", "", "", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(base / "data");
    certificates::Certificate sent;
    sent.ID = 2;
    sent.CommonName = "p.example.com";
    // A PFX only.
    sent.Files = {"", "", "", "OLD PFX", ""};
    store::StoreCertificate(sent, foldersOf(sent));
    ASSERT_EQ(readAll(pfxFile), "OLD PFX");
    sent.Files = c.second;
    testing::internal::CaptureStdout();
    store::StorePrivateKey(sent, foldersOf(sent));
    store::StoreCertificate(sent, foldersOf(sent));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(stdfs::exists(pfxFile));
    if (c.line.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
      // openssl's own reason, on the same line.
      EXPECT_GT(printed.size(), c.line.size() + 1) << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    // Nothing of the failed build is left beside the certificate files.
    for (const auto& [name, content] : files(base / "data/certificates/p.example.com_2/cert")) {
      EXPECT_TRUE(name == "cert.pem" || name == "chain.pem" || name == "fullchain.pem") << name;
    }
  }
}

// Each case stores on a small disk. A file that does not fit must be absent, never truncated, and
// named in NotStored with the reason its printed line gives.
TEST_F(StoreTest, AFullDiskLeavesFilesAbsentNeverCutShort) {
  auto [otherKey, otherCert] = keyPair("other");
  std::string bigChain;
  while (bigChain.size() < 96 * 1024) bigChain += otherCert;
  // A function, because each case generates a new key and needs a certificate made after that.
  const auto cert = [&] { return certificateFor("f.example.com_4"); };
  auto certDir = base / "data/certificates/f.example.com_4/cert";
  auto privateDir = base / "data/private/f.example.com_4";
  const std::string full = ": no space left on device\n";
  struct Case {
    const char* name;
    std::function<certificates::CertificateFiles(const std::string& cert, const std::string& key)> files;
    // When true, the disk is filled until only two 4096-byte pages are free.
    bool fillDisk;  // leave room for the certificate and the chain only
    std::set<std::string> stored;
    std::vector<std::string> lines;  // each printed line starts with one of these, in order
  } cases[] = {
      {"a chain too big for the disk",
       [&](const std::string& c, const std::string&) {
         // cert.pem fits, but the big chain and the full chain built from it do not; no PFX line
         // follows because there is no chain file to build from.
         return certificates::CertificateFiles{c, bigChain, c + bigChain, "", ""};
       },
       false,
       {"cert.pem"},
       {"Error storing the certificate: write " + (certDir / "chain.pem").string() + full,
        "Error storing the certificate: write " + (certDir / "fullchain.pem").string() + full}},
      {"a PFX too big for the disk",
       [&](const std::string& c, const std::string&) {
         // Every PEM file fits, but the sent PFX is too big.
         return certificates::CertificateFiles{c, c, c + c, bigChain, ""};
       },
       false,
       {"cert.pem", "chain.pem", "fullchain.pem"},
       {"Error storing the certificate: write " + (certDir / "cert.pfx").string() + full}},
      {"no room left for the PFX openssl builds",
       [&](const std::string& c, const std::string&) {
         // cert.pem and chain.pem take the two pages left, so openssl's PFX comes out empty with 0
         // bytes free.
         return certificates::CertificateFiles{c, c, "", "", ""};
       },
       true,
       {"cert.pem", "chain.pem"},
       {"Error storing the certificate: failed to generate PFX: openssl wrote an incomplete " +
        (certDir / "cert.pfx").string() + " (0 bytes), 0 bytes free on its disk\n"}},
      {"a key too big for the disk",
       [&](const std::string& c, const std::string&) {
         // The oversized key fails while it is written into "staging", so the key tree stays as
         // generation left it.
         return certificates::CertificateFiles{c, "", "", "", bigChain};
       },
       false,
       {"cert.pem"},
       {"Error storing the private key: write " + (privateDir / "staging/key.key").string() + full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(base / "data", 64);
    REQUIRE_SMALL_DISK(disk);
    // Generation runs inside the small disk, so the key it makes is on that disk.
    ASSERT_TRUE(csr::Generate(4, "f.example.com"));
    auto keyBefore = files(privateDir);
    certificates::Certificate sent;
    sent.ID = 4;
    sent.CommonName = "f.example.com";
    sent.Files = c.files(cert(), otherKey);
    if (c.fillDisk) {
      // Room for two files of one page each, the certificate and the chain.
      auto free = fs::FreeSpace((base / "data").string());
      ASSERT_TRUE(free);
      // Leaves exactly two pages: for example, if 60000 bytes are free, the filler takes 60000 -
      // 8192 = 51808.
      std::ofstream(base / "data/filler") << std::string(*free - 2 * 4096, 'f');
    }
    testing::internal::CaptureStdout();
    store::NotStored notStored;
    auto keyStored = store::StorePrivateKey(sent, foldersOf(sent), &notStored);
    auto certStored = store::StoreCertificate(sent, foldersOf(sent), &notStored);
    std::string printed = testing::internal::GetCapturedStdout();

    // Every file sent and not stored is named with the reason its line gives; the key that
    // stays current is no file left absent.
    const std::pair<const char*, const std::string*> sentFiles[] = {
        {"cert.pem", &sent.Files.Cert}, {"chain.pem", &sent.Files.Chain}, {"fullchain.pem", &sent.Files.FullChain}};
    std::set<std::string> absent;
    for (const auto& [name, text] : sentFiles) {
      if (!text->empty() && !stdfs::exists(certDir / name)) absent.insert((certDir / name).string());
    }
    // A PFX is due when one is sent, or when both a certificate and a chain are sent to build one
    // from.
    const bool pfxDue = !sent.Files.CertPFX.empty() || (!sent.Files.Cert.empty() && !sent.Files.Chain.empty());
    if (pfxDue && !stdfs::exists(certDir / "cert.pfx")) absent.insert((certDir / "cert.pfx").string());
    for (const auto& [path, reason] : notStored) {
      EXPECT_TRUE(absent.contains(path)) << path;
      // A PFX not built for want of a file gives that file's reason.
      std::string said = reason.starts_with("no PFX built: ") ? reason.substr(14) : reason;
      // Only the reason's first line has to appear in the printed text.
      EXPECT_NE(printed.find(said.substr(0, said.find('\n'))), std::string::npos) << reason;
    }
    EXPECT_EQ(notStored.size(), absent.size());
    // The certificate store reports failure exactly when some due file is absent.
    EXPECT_EQ(!certStored, !absent.empty());
    EXPECT_EQ(!keyStored, printed.find("Error storing the private key") != std::string::npos);

    std::set<std::string> stored;
    for (const auto& [name, content] : files(certDir)) {
      stored.insert(name);
      // Every file present holds exactly what was sent, so none was cut short.
      EXPECT_EQ(content, name == "cert.pem"    ? sent.Files.Cert
                         : name == "chain.pem" ? sent.Files.Chain
                                               : sent.Files.FullChain)
          << name;
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(files(privateDir), keyBefore);
    std::vector<std::string> lines = text::Split(printed, '\n');
    // Drops the piece after the final newline.
    lines.pop_back();
    ASSERT_EQ(lines.size(), c.lines.size()) << printed;
    // The newline is added back so expected prefixes that end in "\n", such as `full`, match the
    // whole end of the line.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ((lines[i] + "\n").rfind(c.lines[i], 0), 0u) << lines[i];
  }
}

// Return what `p` is, for comparing: "absent", "file <content>", or its files "name=content;...".
std::string describe(const stdfs::path& p) {
  // The map sorts the names. A folder holding key.key "current key" and note "kept" becomes
  // "key.key=current key;note=kept;". An empty folder gives "".
  if (!stdfs::exists(p)) return "absent";
  if (!stdfs::is_directory(p)) return "file " + readAll(p);
  std::map<std::string, std::string> found;
  for (const auto& e : stdfs::recursive_directory_iterator(p)) {
    if (!e.is_directory()) found[stdfs::relative(e.path(), p).string()] = readAll(e.path());
  }
  std::string text;
  for (const auto& [name, content] : found) text += name + "=" + content + ";";
  return text;
}

// Return a tmpfs mounted at `dir` holding the file `name` with `content` (none when `name` is
// empty): a mount point is a folder that no rename or removal moves, whoever asks.
std::unique_ptr<SmallDisk> mountAt(const stdfs::path& dir, const char* name = "", const char* content = "") {
  // The file is written only if the tmpfs was mounted and a name was given.
  auto disk = std::make_unique<SmallDisk>(dir, 16);
  if (disk->mounted() && *name) std::ofstream(dir / name) << content;
  return disk;
}

// A staging folder starts empty whatever an earlier run left in it, and goes again unless it
// became the current generation; one that cannot be removed has one warning line.
TEST_F(StoreTest, AStagingFolderGoesUnlessPromoted) {
  // Leftovers from a run that stopped part way: a nested folder, a half-written key and a current
  // key.
  auto parent = base / "data/private/s.example.com_3";
  auto staging = parent / "staging";
  stdfs::create_directories(staging / "deep");
  std::ofstream(staging / "deep/left") << "from a run that was cut off";
  std::ofstream(staging / "key.key") << "half a key";
  stdfs::create_directories(parent / "new");
  std::ofstream(parent / "new/key.key") << "current key";

  testing::internal::CaptureStderr();
  {
    store::Staging s(parent.string());
    // Begin empties "staging" of everything left there.
    ASSERT_TRUE(s.Begin());
    EXPECT_EQ(describe(staging), "");
    // No group or other permissions on the staging folder.
    EXPECT_EQ(stdfs::status(staging).permissions() & (stdfs::perms::group_all | stdfs::perms::others_all),
              stdfs::perms::none);
    ASSERT_TRUE(s.Write("key.key", "staged key"));
    EXPECT_EQ(s.File("key.key"), (staging / "key.key").string());
    EXPECT_EQ(readAll(staging / "key.key"), "staged key");
  }  // not promoted: gone
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_EQ(describe(parent / "new"), "key.key=current key;");
  {
    store::Staging s(parent.string());
    ASSERT_TRUE(s.Begin());
    ASSERT_TRUE(s.Write("key.key", "staged key"));
    // The staged key becomes "new", and the previous "new" becomes "backup".
    ASSERT_TRUE(s.Promote("key.key"));
  }
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_EQ(describe(parent / "new"), "key.key=staged key;");
  EXPECT_EQ(describe(parent / "backup"), "key.key=current key;");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  if (::geteuid() != 0) return;  // mounting a tmpfs needs root
  std::unique_ptr<SmallDisk> mount;
  testing::internal::CaptureStderr();
  {
    store::Staging s(parent.string());
    ASSERT_TRUE(s.Begin());
    // Mounted after Begin, so the scope's end cannot remove "staging" and writes one warning line.
    mount = mountAt(staging / "mnt");
    ASSERT_TRUE(mount->mounted()) << "mount tmpfs: " << std::strerror(errno);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: remove " + staging.string() + ": Device or resource busy\n");
  // After unmounting, the next Begin can clear what was left.
  mount.reset();
  // The next one removes what was left.
  store::Staging s(parent.string());
  EXPECT_TRUE(s.Begin());
  EXPECT_EQ(describe(staging), "");
}

// Each case breaks one step of store::Promote. Promote must return that step's error, "new" must
// keep its contents, and nothing is written to standard error.
TEST_F(StoreTest, APromotionThatFailsPartWayLeavesTheCurrentGenerationCurrent) {
  auto parent = base / "data/private/p.example.com_1";
  auto staging = parent / "staging", current = parent / "new", backup = parent / "backup";
  struct Case {
    const char* name;
    bool mounts;  // needs root
    std::function<std::unique_ptr<SmallDisk>()> breakIt;
    std::string error;
    std::string staged, older;  // what "staging" and "backup" hold afterwards
    // What "new" holds after every case unless a case says otherwise.
    std::string current = "key.key=current key;note=kept;";
  } cases[] = {
      {"staging has gone", false, [&] { return stdfs::remove_all(staging), nullptr; },
       "rename " + staging.string() + " " + current.string() + ": No such file or directory", "absent", "absent"},
      {"staging is a mount point", true,
       [&] {
         stdfs::remove_all(staging);
         return mountAt(staging, "key.key", "staged key");
       },
       "rename " + staging.string() + " " + current.string() + ": Device or resource busy", "key.key=staged key;",
       "absent"},
      {"the older backup cannot be removed", true, [&] { return mountAt(backup / "mnt"); },
       "remove " + backup.string() + ": Device or resource busy", "key.key=staged key;", ""},
      {"a file where the current folder goes", false,
       [&] {
         // A plain file where the "new" folder should be.
         stdfs::remove_all(current);
         std::ofstream(current) << "not a folder";
         return nullptr;
       },
       "rename " + (staging / "key.key").string() + " " + (current / "key.key").string() + ": Not a directory",
       "key.key=staged key;", "key.key=older key;", "file not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounts && ::geteuid() != 0) continue;  // mounting a tmpfs needs root
    stdfs::remove_all(parent);
    // Current key and note, older backup and a staged key, rebuilt for every case.
    for (auto [dir, file, content] : {std::tuple{current, "key.key", "current key"},
                                      {current, "note", "kept"},
                                      {backup, "key.key", "older key"},
                                      {staging, "key.key", "staged key"}}) {
      stdfs::create_directories(dir);
      std::ofstream(dir / file) << content;
    }
    auto mount = c.breakIt();
    if (mount) {
      ASSERT_TRUE(mount->mounted()) << "mount tmpfs: " << std::strerror(errno);
    }
    testing::internal::CaptureStderr();
    auto st = store::Promote(parent.string(), "key.key");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // putting "new" back worked: nothing to warn of
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(describe(current), c.current);
    EXPECT_EQ(describe(staging), c.staged);
    if (!c.older.empty()) {
      EXPECT_EQ(describe(backup), c.older);  // (a removal cut short leaves part of it)
    }
    // Unmounts before the next case removes `parent`.
    mount.reset();
  }
}

// Each case breaks a step that storing can go on without. It expects one standard-error warning
// per such step, the stdout error line if any, and what a chosen path holds afterwards.
TEST_F(StoreTest, StepsThatStoringGoesOnWithoutHaveTheirWarningLine) {
  auto certificates = base / "data/certificates";
  auto folder = certificates / "w.example.com_2";
  auto cert = folder / "cert", backup = folder / "backup";
  auto keyDir = base / "data/private/w.example.com_2";
  certificates::Certificate sent;
  sent.ID = 2;
  sent.CommonName = "w.example.com";
  // A certificate and a full chain but no chain, so there is no PFX step.
  sent.Files = {"CERT", "", "FULL", "", ""};  // no chain: no PFX to build
  const auto storeCert = [&] { store::StoreCertificate(sent, foldersOf(sent)); };
  struct Case {
    const char* name;
    bool mounts;  // needs root
    std::function<std::unique_ptr<SmallDisk>()> breakIt;
    std::function<void()> act;
    std::vector<std::string> warnings;  // the lines on standard error
    std::string printed;                // what standard output begins with
    // `where` is described with describe() and compared with `held`.
    std::string where;                  // a folder that holds
    std::string held;                   // this afterwards
  } cases[] = {
      {"the certificate's folder is a file",
       false,
       [&] {
         stdfs::create_directories(certificates);
         // A plain file where the certificate's folder goes: both mkdir steps warn and the write
         // fails.
         std::ofstream(folder) << "x";
         return nullptr;
       },
       storeCert,
       {"warning: mkdir " + folder.string() + ": not a directory",
        "warning: mkdir " + cert.string() + ": Not a directory"},
       "Error storing the certificate: write " + (cert / "cert.pem").string() + ": not a directory\n",
       folder.string(),
       "file x"},
      {"a folder where a file goes",
       false,
       [&] {
         // A folder at fullchain.pem: removing it warns, the write fails at its rename, and
         // cert.pem is still stored.
         stdfs::create_directories(cert / "fullchain.pem");
         return nullptr;
       },
       storeCert,
       {"warning: remove " + (cert / "fullchain.pem").string() + ": is a directory"},
       "Error storing the certificate: write " + (cert / "fullchain.pem").string() + ": rename ",
       cert.string(),
       "cert.pem=CERT;"},
      {"the older backup cannot be removed",
       true,
       [&] {
         stdfs::create_directories(cert);
         std::ofstream(cert / "cert.pem") << "OLD";
         // The old backup cannot be removed, so rotating "cert" fails with warnings. The new files
         // are written over "cert" and nothing is printed.
         return mountAt(backup / "mnt");
       },
       storeCert,
       {"warning: remove " + backup.string() + ": Device or resource busy",
        "warning: rename " + cert.string() + " " + backup.string() + ": Directory not empty"},
       "",
       cert.string(),
       "cert.pem=CERT;fullchain.pem=FULL;"},
      {"staging cannot be removed once the key has moved in",
       true,
       [&] {
         stdfs::create_directories(keyDir / "new");
         stdfs::create_directories(keyDir / "staging");
         std::ofstream(keyDir / "staging/key.key") << "staged key";
         return mountAt(keyDir / "staging/mnt");
       },
       [&] { EXPECT_TRUE(store::Promote(keyDir.string(), "key.key")); },
       {"warning: remove " + (keyDir / "staging").string() + ": Device or resource busy"},
       "",
       (keyDir / "new").string(),
       "key.key=staged key;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mounts && ::geteuid() != 0) continue;  // mounting a tmpfs needs root
    stdfs::remove_all(base / "data");
    auto mount = c.breakIt();
    if (mount) {
      ASSERT_TRUE(mount->mounted()) << "mount tmpfs: " << std::strerror(errno);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.act();
    std::string errors = testing::internal::GetCapturedStderr();
    std::string printed = testing::internal::GetCapturedStdout();
    std::string want;
    for (const auto& w : c.warnings) want += w + "\n";
    EXPECT_EQ(errors, want);
    // Only the start of standard output is compared, because it continues with a system message.
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << printed;
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(describe(c.where), c.held);
    mount.reset();
  }
}

// SanitizeName replaces '*' with "_wc" and keeps every other character. DirName also turns '/',
// '\\' and ':' into '_' and appends '_' and the id, sign included: ("../x", 1) gives ".._x_1", and
// an empty name with id 0 gives "_0".
TEST(StoreNames, DirectoryNames) {
  struct Case {
    std::string cn;
    std::int64_t id;
    std::string sanitized, dir;
  } cases[] = {
      {"*.example.com", 12, "_wc.example.com", "_wc.example.com_12"},
      {"a.example.com", 3, "a.example.com", "a.example.com_3"},
      {"**", -1, "_wc_wc", "_wc_wc_-1"},
      {"", 0, "", "_0"},
      {"../x", 1, "../x", ".._x_1"},
      {"a\\b:c", 2, "a\\b:c", "a_b_c_2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::SanitizeName(c.cn), c.sanitized);
    EXPECT_EQ(paths::DirName(c.cn, c.id), c.dir);
  }
}

}  // namespace
