#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "app/installers/apache/apache_internal.hpp"
#include "app/installers/nginx/nginx.hpp"
#include "app/journal/journal.hpp"
#include "app/stopping/stopping.hpp"
#include "scripted_runner.hpp"
#include "small_disk.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const stdfs::path& p) {
  auto r = fs::ReadFile(p.string());
  return r ? *r : std::string("<missing>");
}

void writeText(const stdfs::path& p, const std::string& text) { ASSERT_TRUE(fs::WriteFile(p.string(), text)); }

unsigned modeOf(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// Return the error's text followed by the texts of the causes it carries, outermost first.
std::vector<std::string> chain(const util::Status& s) {
  std::vector<std::string> texts;
  if (s) return texts;
  for (const util::Error* e = &s.error(); e; e = e->cause()) texts.push_back(e->message());
  return texts;
}

void openssl(const std::vector<std::string>& args) {
  auto run = process::Run("openssl", args, process::Output::collect);
  ASSERT_TRUE(run.status) << run.output;
}

// Key pairs and certificates made once with the real openssl: A and B are two unrelated
// self-signed certificates with serials 1A2B and 3C, each with its own key.
class ApacheTest : public testing::Test {
 protected:
  static std::optional<unit_test::TempDir> pkiDir;
  static stdfs::path pki;

  static void SetUpTestSuite() {
    pkiDir.emplace("apache-pki");
    pki = pkiDir->root();
    for (auto [name, serial] : {std::pair{"a", "0x1A2B"}, std::pair{"b", "0x3C"}}) {
      const std::string n = name;
      openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               (pki / (n + ".key")).string(), "-out", (pki / (n + ".pem")).string(), "-subj", "/CN=" + n + ".test",
               "-days", "2", "-set_serial", serial});
    }
  }
  static void TearDownTestSuite() { pkiDir.reset(); }

  void SetUp() override {
    store = root / "store";
    site = root / "site";
    stdfs::create_directories(store);
    stdfs::create_directories(site);
    stdfs::copy_file(pki / "a.pem", store / "cert.pem");
    stdfs::copy_file(pki / "b.pem", store / "chain.pem");
    writeText(store / "fullchain.pem", readAll(pki / "a.pem") + readAll(pki / "b.pem"));
    stdfs::copy_file(pki / "a.key", store / "key.key");
    location = {(store / "cert.pem").string(), (store / "chain.pem").string(), (store / "fullchain.pem").string(),
                (store / "cert.pfx").string(), (store / "key.key").string(),   (store / "backup").string()};
    reloadMark = root / "reloaded";
    inst = config::Installation{"web",
                                "apache",
                                {{"cert_path", (site / "cert.pem").string()},
                                 {"chain_path", (site / "chain.pem").string()},
                                 {"key_path", (site / "key.pem").string()},
                                 {"reload", "echo reloaded >> '" + reloadMark.string() + "'"}}};
    oldMask = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask); }

  // Return the names of the files in the site directory.
  std::vector<std::string> siteFiles() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(site)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  unit_test::TempDir dir{"apache"};
  const stdfs::path root = dir.root();
  stdfs::path store, site, reloadMark;
  store::StoreLocation location;
  config::Installation inst;
  mode_t oldMask = 0;
};
std::optional<unit_test::TempDir> ApacheTest::pkiDir;
stdfs::path ApacheTest::pki;

struct FailureCase {
  std::string name;
  std::function<void(config::Installation&, store::StoreLocation&, const stdfs::path& root)> change;
  std::vector<std::string> errors;  // the error and its causes, outermost first; "@" is the test root
  std::vector<std::string> copied;  // files in the site directory afterwards
};

TEST_F(ApacheTest, EveryFailureWithItsTextAndWhatItLeavesBehind) {
  const std::string missing = ": no such file or directory";
  const std::vector<FailureCase> cases = {
      {"no key_path, however the other keys are set",
       [](auto& i, auto&, auto&) {
         i.Config.erase("key_path");
         i.Config["fullchain_path"] = "@/site/full.pem";
       },
       {"missing key_path in installation config"},
       {}},
      {"full chain configured but not available",
       [](auto& i, auto& l, auto&) {
         i.Config["fullchain_path"] = "@/site/full.pem";
         l.FullChainFile = "";
       },
       {"fullchain is configured but not available"},
       {}},
      {"full chain never written",
       [](auto& i, auto& l, auto&) {
         i.Config["fullchain_path"] = "@/site/full.pem";
         l.FullChainFile = "@/store/nothing.pem";
       },
       {"install fullchain: open source: open @/store/nothing.pem" + missing,
        "open source: open @/store/nothing.pem" + missing, "open @/store/nothing.pem" + missing},
       {}},
      {"no cert_path",
       [](auto& i, auto&, auto&) { i.Config.erase("cert_path"); },
       {"missing cert_path in installation config"},
       {}},
      {"no chain_path",
       [](auto& i, auto&, auto&) { i.Config["chain_path"] = ""; },
       {"missing chain_path in installation config"},
       {}},
      {"certificate not available",
       [](auto&, auto& l, auto&) { l.CertFile = ""; },
       {"certificate is not available"},
       {}},
      {"chain not available", [](auto&, auto& l, auto&) { l.ChainFile = ""; }, {"chain is not available"}, {}},
      {"certificate destination in a missing directory",
       [](auto& i, auto&, auto&) { i.Config["cert_path"] = "@/site/nodir/cert.pem"; },
       {"install certificate: create destination: open @/site/nodir/cert.pem" + missing,
        "create destination: open @/site/nodir/cert.pem" + missing, "open @/site/nodir/cert.pem" + missing},
       {}},
      {"chain never written: nothing is copied",
       [](auto&, auto& l, auto&) { l.ChainFile = "@/store/nochain.pem"; },
       {"install chain: open source: open @/store/nochain.pem" + missing,
        "open source: open @/store/nochain.pem" + missing, "open @/store/nochain.pem" + missing},
       {}},
      {"empty chain: nothing is copied",
       [](auto&, auto& l, auto& root) {
         writeText(root / "store" / "empty.pem", "");
         l.ChainFile = "@/store/empty.pem";
       },
       {"install chain: source @/store/empty.pem is empty"},
       {}},
      {"reading the chain fails",
       [](auto&, auto& l, auto& root) {
         stdfs::create_directories(root / "store" / "dir.pem");
         l.ChainFile = "@/store/dir.pem";
       },
       {"install chain: copy file: read @/store/dir.pem: is a directory",
        "copy file: read @/store/dir.pem: is a directory", "read @/store/dir.pem: is a directory"},
       {}},
      {"a device as destination is refused before anything is written",
       [](auto& i, auto&, auto&) { i.Config["chain_path"] = "/dev/full"; },
       {"install chain: create destination: /dev/full is not a regular file",
        "create destination: /dev/full is not a regular file", "/dev/full is not a regular file"},
       {}},
      {"a folder as key destination",
       [](auto& i, auto&, auto& root) {
         stdfs::create_directories(root / "site" / "key.d");
         i.Config["key_path"] = "@/site/key.d";
       },
       {"install private key: create destination: @/site/key.d is not a regular file",
        "create destination: @/site/key.d is not a regular file", "@/site/key.d is not a regular file"},
       {"key.d"}},
      {"private key not available",
       [](auto&, auto& l, auto&) { l.PrivateKeyFile = ""; },
       {"private key is not available"},
       {}},
      {"private key never written",
       [](auto&, auto& l, auto&) { l.PrivateKeyFile = "@/store/nokey.key"; },
       {"install private key: open source: open @/store/nokey.key" + missing,
        "open source: open @/store/nokey.key" + missing, "open @/store/nokey.key" + missing},
       {}},
      {"private key destination in a missing directory",
       [](auto& i, auto&, auto&) { i.Config["key_path"] = "@/nodir/key.pem"; },
       {"install private key: create destination: open @/nodir/key.pem" + missing,
        "create destination: open @/nodir/key.pem" + missing, "open @/nodir/key.pem" + missing},
       {}},
      {"no reload: nothing is copied",
       [](auto& i, auto&, auto&) { i.Config.erase("reload"); },
       {"missing reload command in installation config"},
       {}},
      {"reload fails: the copies stay",
       [](auto& i, auto&, auto&) { i.Config["reload"] = "echo no >&2; exit 3"; },
       {"apache reload failed: exit status 3\nno", "exit status 3"},
       {"cert.pem", "chain.pem", "key.pem"}},
      {"reload program missing",
       [](auto& i, auto&, auto&) { i.Config["reload"] = "no-such-program-vastrel"; },
       {"apache reload failed: exit status 127\nsh: 1: no-such-program-vastrel: not found", "exit status 127"},
       {"cert.pem", "chain.pem", "key.pem"}},
      {"key of another certificate: nothing is copied",
       [](auto&, auto& l, auto& root) {
         stdfs::copy_file(pki / "b.key", root / "store" / "other.key");
         l.PrivateKeyFile = "@/store/other.key";
       },
       {"private key does not match certificate"},
       {}},
      {"full chain whose first certificate is not the key's",
       [](auto& i, auto& l, auto& root) {
         i.Config["fullchain_path"] = "@/site/full.pem";
         writeText(root / "store" / "swapped.pem", readAll(pki / "b.pem") + readAll(pki / "a.pem"));
         l.FullChainFile = "@/store/swapped.pem";
       },
       {"private key does not match certificate"},
       {}},
      {"unreadable key: nothing is copied",
       [](auto&, auto&, auto& root) { writeText(root / "store" / "key.key", "not a key\n"); },
       {"cannot read certificate or private key: Could not read key from @/store/key.key",
        "Could not read key from @/store/key.key", "exit status 1"},
       {}},
      {"unreadable certificate: nothing is copied",
       [](auto&, auto&, auto& root) {
         writeText(root / "store" / "cert.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
       },
       {"cannot read certificate or private key: Could not read certificate from @/store/cert.pem",
        "Could not read certificate from @/store/cert.pem", "exit status 1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    stdfs::remove(reloadMark);
    auto i = inst;
    auto l = location;
    c.change(i, l, root);
    auto expand = [&](std::string text) {
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, root.string());
      }
      return text;
    };
    for (auto& [key, value] : i.Config) value = expand(value);
    for (auto* p : {&l.CertFile, &l.ChainFile, &l.FullChainFile, &l.PrivateKeyFile}) *p = expand(*p);

    auto texts = chain(apache::Install(i, l));
    ASSERT_EQ(texts.size(), c.errors.size()) << (texts.empty() ? "success" : texts[0]);
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], expand(c.errors[k]));
    EXPECT_EQ(siteFiles(), c.copied);  // no temporary file is left either
    EXPECT_FALSE(stdfs::exists(reloadMark));
    // Sources this case changed are put back for the next one.
    stdfs::copy_file(pki / "a.pem", store / "cert.pem", stdfs::copy_options::overwrite_existing);
    stdfs::copy_file(pki / "a.key", store / "key.key", stdfs::copy_options::overwrite_existing);
  }
}

TEST_F(ApacheTest, CertificateAndChainInstalledThenReloaded) {
  ASSERT_TRUE(apache::Install(inst, location));
  EXPECT_EQ(readAll(site / "cert.pem"), readAll(pki / "a.pem"));
  EXPECT_EQ(readAll(site / "chain.pem"), readAll(pki / "b.pem"));
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));
  EXPECT_EQ(readAll(reloadMark), "reloaded\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0644u);
  EXPECT_EQ(modeOf(site / "key.pem"), 0600u);
}

TEST_F(ApacheTest, FullChainWinsOverCertificateAndChain) {
  inst.Config["fullchain_path"] = (site / "full.pem").string();
  ASSERT_TRUE(apache::Install(inst, location));
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"full.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "full.pem"), readAll(store / "fullchain.pem"));
}

TEST_F(ApacheTest, KeyCheckSkippedWhenTheCertificateSourceIsMissing) {
  // The copy reports the missing file in its own words; openssl is not asked.
  location.CertFile = (store / "none.pem").string();
  location.PrivateKeyFile = (pki / "b.key").string();
  auto texts = chain(apache::Install(inst, location));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "install certificate: open source: open " + location.CertFile + ": no such file or directory");
}

TEST_F(ApacheTest, CopyTruncatesAndKeepsTheModeOfAnExistingDestination) {
  writeText(site / "cert.pem", std::string(10000, 'x'));
  ::chmod((site / "cert.pem").c_str(), 0604);
  writeText(site / "key.pem", std::string(10000, 'y'));
  ::chmod((site / "key.pem").c_str(), 0640);
  ASSERT_TRUE(apache::copyFile(location.CertFile, (site / "cert.pem").string()));
  ASSERT_TRUE(apache::copyFile(location.PrivateKeyFile, (site / "key.pem").string(), apache::KeyFile::yes));
  EXPECT_EQ(readAll(site / "cert.pem"), readAll(pki / "a.pem"));
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));
  EXPECT_EQ(modeOf(site / "cert.pem"), 0604u);
  EXPECT_EQ(modeOf(site / "key.pem"), 0640u);

  // New destinations: 0644, and 0600 for a key, whatever the mask.
  ::umask(000);
  ASSERT_TRUE(apache::copyFile(location.ChainFile, (site / "new.pem").string()));
  ASSERT_TRUE(apache::copyFile(location.PrivateKeyFile, (site / "new.key").string(), apache::KeyFile::yes));
  EXPECT_EQ(modeOf(site / "new.pem"), 0644u);
  EXPECT_EQ(modeOf(site / "new.key"), 0600u);

  // An empty source empties the destination.
  writeText(store / "empty", "");
  ASSERT_TRUE(apache::copyFile((store / "empty").string(), (site / "cert.pem").string()));
  EXPECT_EQ(readAll(site / "cert.pem"), "");
}

TEST_F(ApacheTest, CopyLeavesNoDescriptorOpen) {
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = openFds();
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(apache::copyFile(location.CertFile, (site / "c.pem").string()));
    ASSERT_FALSE(apache::copyFile(location.CertFile, (site / "nodir" / "c.pem").string()));
    ASSERT_FALSE(apache::copyFile(location.CertFile, "/dev/full"));
  }
  EXPECT_EQ(openFds(), before);
}

// The configuration test and the reload run through the installer's runner: a scripted one
// answers for sh and looks at the site's files at the moment each command would run.
struct ScriptedSh {
  installer_test::ScriptedRunner script;
  std::vector<std::map<std::string, std::string>> seen;  // the site's visible files at each call
  files::Runner runner(const stdfs::path& site) {
    return
        [this, site](std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args) {
          std::map<std::string, std::string> files;
          for (const auto& e : stdfs::directory_iterator(site)) {
            const std::string name = e.path().filename().string();
            if (name[0] != '.') files[name] = readAll(e.path());  // the kept old files are hidden
          }
          seen.push_back(std::move(files));
          return script.runner()(timeout, name, args);
        };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> texts;
    for (const auto& c : script.calls) {
      EXPECT_EQ(c.name, "sh");
      EXPECT_EQ(c.args.size(), 2u);
      if (c.args.size() == 2 && c.args[0] == "-c") texts.push_back(c.args[1]);
    }
    return texts;
  }
};

TEST_F(ApacheTest, FailedConfigTestPutsEveryDestinationBackAndSkipsTheReload) {
  writeText(site / "cert.pem", "OLD CERT, longer than nothing\n");
  ::chmod((site / "cert.pem").c_str(), 0640);
  writeText(site / "key.pem", "OLD KEY\n");
  ::chmod((site / "key.pem").c_str(), 0400);
  // chain.pem does not exist before: it must be gone again afterwards.
  inst.Config["config_test"] = "apachectl -t";
  ScriptedSh sh;
  sh.script.answers = {installer_test::fail("AH00526: Syntax error on line 3", "exit status 4")};

  auto texts = chain(apache::install(inst, location, sh.runner(site), timer::Real()));
  EXPECT_EQ(texts, (std::vector<std::string>{"apache config test failed: exit status 4; the previous files were "
                                             "restored\nAH00526: Syntax error on line 3",
                                             "exit status 4"}));
  EXPECT_EQ(sh.commands(), std::vector<std::string>{"apachectl -t"});
  ASSERT_EQ(sh.seen.size(), 1u);  // no reload after the failed test
  // The test saw the new files.
  EXPECT_EQ(sh.seen[0], (std::map<std::string, std::string>{{"cert.pem", readAll(pki / "a.pem")},
                                                            {"chain.pem", readAll(pki / "b.pem")},
                                                            {"key.pem", readAll(pki / "a.key")}}));
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT, longer than nothing\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0640u);
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_EQ(modeOf(site / "key.pem"), 0400u);
  EXPECT_FALSE(stdfs::exists(reloadMark));
}

TEST_F(ApacheTest, AFailedTestOrReloadQuotesTheLastFourKiBOfItsOutput) {
  inst.Config["config_test"] = "apachectl -t";
  inst.Config["reload"] = "apachectl graceful";
  std::string lines;  // 300 numbered lines of 20 bytes: 6000 bytes
  for (int k = 0; k < 300; ++k) {
    char line[32];
    std::snprintf(line, sizeof line, "line %03d of output.\n", k);
    lines += line;
  }
  // The kept part begins with a whole line: 4 KiB hold 204 lines and 16 bytes; the 205th from
  // the end is cut, so 204 lines are kept and the 96 before them (1920 bytes) left out.
  std::string kept = lines.substr(96 * 20);
  kept.pop_back();
  struct Case {
    const char* name;
    std::vector<console::Result> answers;
    std::string message;
  } cases[] = {
      {"config test, long output",
       {installer_test::fail(lines, "exit status 1")},
       "apache config test failed: exit status 1; the previous files were restored\n... 1920 bytes left out ...\n" +
           kept},
      {"reload, long output",
       {installer_test::ok(""), installer_test::fail(lines, "exit status 1")},
       "apache reload failed: exit status 1\n... 1920 bytes left out ...\n" + kept},
      {"reload, short output without its last line feeds",
       {installer_test::ok(""), installer_test::fail("one\ntwo\n\n", "exit status 2")},
       "apache reload failed: exit status 2\none\ntwo"},
      {"reload, no output",
       {installer_test::ok(""), installer_test::fail("", "exit status 2")},
       "apache reload failed: exit status 2"},
  };
  for (const auto& c : cases) {
    ScriptedSh sh;
    sh.script.answers = c.answers;
    auto st = apache::install(inst, location, sh.runner(site), timer::Real());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

TEST_F(ApacheTest, PassingConfigTestRunsOnTheNewFilesBeforeTheReload) {
  writeText(site / "key.pem", "OLD KEY\n");
  inst.Config["config_test"] = "apachectl -t";
  inst.Config["reload"] = "apachectl graceful";
  ScriptedSh sh;
  sh.script.answers = {installer_test::ok("Syntax OK\n"), installer_test::ok("")};
  ASSERT_TRUE(apache::install(inst, location, sh.runner(site), timer::Real()));
  EXPECT_EQ(sh.commands(), (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
  sh.script.expectThreeMinuteTimeouts();
  ASSERT_EQ(sh.seen.size(), 2u);
  EXPECT_EQ(sh.seen[0].at("key.pem"), readAll(pki / "a.key"));

  // A failed reload leaves the new files in place: the test passed on them.
  ScriptedSh failing;
  failing.script.answers = {installer_test::ok(""), installer_test::fail("", "exit status 1")};
  EXPECT_EQ(chain(apache::install(inst, location, failing.runner(site), timer::Real())),
            (std::vector<std::string>{"apache reload failed: exit status 1", "exit status 1"}));
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));

  // Without a reload command the configuration test does not run at all.
  inst.Config.erase("reload");
  ScriptedSh none;
  EXPECT_EQ(chain(apache::install(inst, location, none.runner(site), timer::Real())),
            (std::vector<std::string>{"missing reload command in installation config"}));
  EXPECT_TRUE(none.script.calls.empty());
}

TEST_F(ApacheTest, AWriteThatFailsPartWayPutsBackTheFilesAlreadyReplaced) {
  writeText(site / "cert.pem", "OLD CERT\n");
  ::chmod((site / "cert.pem").c_str(), 0604);
  writeText(site / "chain.pem", "OLD CHAIN\n");
  writeText(site / "key.pem", "OLD KEY\n");
  ::chmod((site / "key.pem").c_str(), 0640);
  // A chain too long for the file-size limit fails half-written, as on a full disk; the
  // certificate before it has been replaced already.
  std::string longChain;
  while (longChain.size() < 6000) longChain += readAll(pki / "b.pem");
  writeText(store / "chain.pem", longChain);
  auto texts = WithFileSizeLimit(4096, [&] { return chain(apache::Install(inst, location)); });
  const std::string dest = (site / "chain.pem").string();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "install chain: copy file: write " + dest + ": file too large; the previous files were restored",
                       "install chain: copy file: write " + dest + ": file too large",
                       "copy file: write " + dest + ": file too large", "write " + dest + ": file too large"}));
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0604u);
  EXPECT_EQ(readAll(site / "chain.pem"), "OLD CHAIN\n");
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_FALSE(stdfs::exists(reloadMark));
}

TEST_F(ApacheTest, DestinationsThatAreLinksStayLinks) {
  stdfs::create_directories(root / "real");
  writeText(root / "real" / "key.pem", "OLD KEY\n");
  ::chmod((root / "real" / "key.pem").c_str(), 0640);
  stdfs::create_symlink(root / "real" / "key.pem", site / "key.pem");
  stdfs::create_symlink("../real/cert.pem", site / "cert.pem");  // relative, and nothing there yet
  ASSERT_TRUE(apache::Install(inst, location));
  EXPECT_TRUE(stdfs::is_symlink(site / "key.pem"));
  EXPECT_TRUE(stdfs::is_symlink(site / "cert.pem"));
  EXPECT_EQ(readAll(root / "real" / "key.pem"), readAll(pki / "a.key"));
  EXPECT_EQ(modeOf(root / "real" / "key.pem"), 0640u);
  EXPECT_EQ(readAll(root / "real" / "cert.pem"), readAll(pki / "a.pem"));
}

TEST_F(ApacheTest, NginxAndFilesShareTheChecksAndSayTheirOwnType) {
  const std::string full = readAll(store / "fullchain.pem");
  const std::string key = readAll(pki / "a.key");
  struct Case {
    std::string name;
    std::string type;
    std::map<std::string, std::string> config;  // "@" is the site directory
    std::vector<std::string> error;             // outermost text only; empty on success
    std::map<std::string, std::string> files;   // site files afterwards with their content
  };
  const std::vector<Case> cases = {
      {"nginx: full chain and key",
       "nginx",
       {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "true"}},
       {},
       {{"full.pem", full}, {"key.pem", key}}},
      {"nginx: no full chain",
       "nginx",
       {{"key_path", "@/key.pem"}, {"reload", "true"}},
       {"missing fullchain_path in installation config"},
       {}},
      {"nginx: no reload",
       "nginx",
       {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}},
       {"missing reload command in installation config"},
       {}},
      {"nginx: failed reload keeps the files",
       "nginx",
       {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "exit 3"}},
       {"nginx reload failed: exit status 3"},
       {{"full.pem", full}, {"key.pem", key}}},
      {"nginx: failed config test puts back",
       "nginx",
       {{"fullchain_path", "@/full.pem"}, {"key_path", "@/key.pem"}, {"reload", "true"}, {"config_test", "exit 2"}},
       {"nginx config test failed: exit status 2; the previous files were restored"},
       {}},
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
       {"missing one of cert_path, chain_path, fullchain_path, key_path, pfx_path, combined_path in installation "
        "config"},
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
  };
  writeText(store / "cert.pfx", "PFX BYTES");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    config::Installation i{"x", c.type, {}};
    for (auto [k, v] : c.config) {
      if (v.starts_with("@")) v = site.string() + v.substr(1);
      i.Config[k] = v;
    }
    auto l = location;
    if (c.name == "files: a key alone is still checked") l.PrivateKeyFile = (pki / "b.key").string();
    auto status = c.type == "nginx" ? nginx::Install(i, l) : files::Install(i, l);
    auto texts = chain(status);
    EXPECT_EQ(texts.empty() ? std::vector<std::string>{} : std::vector<std::string>{texts[0]}, c.error);
    std::map<std::string, std::string> seen;
    for (const auto& name : siteFiles()) seen[name] = readAll(site / name);
    EXPECT_EQ(seen, c.files);
    for (const char* secret : {"haproxy.pem", "cert.pfx"}) {
      if (seen.count(secret)) {
        EXPECT_EQ(modeOf(site / secret), 0600u) << secret;
      }
    }
  }
}

// A real TLS server (openssl s_server) on 127.0.0.1 presenting `cert`; stopped at the end.
class TlsServer {
 public:
  TlsServer(const stdfs::path& dir, const stdfs::path& cert, const stdfs::path& key) {
    port = freePort();
    pidFile = dir / "s_server.pid";
    const std::string log = (dir / "s_server.log").string();
    std::string cmd = "openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                      cert.string() + "' -key '" + key.string() + "' </dev/null >'" + log + "' 2>&1 & echo $! >'" +
                      pidFile.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (int k = 0; k < 100 && !accepting(); ++k) std::this_thread::sleep_for(50ms);
  }
  ~TlsServer() {
    pid_t pid = std::stoi(readAll(pidFile));
    ::kill(pid, SIGTERM);
  }
  static int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  bool accepting() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  stdfs::path pidFile;
};

TEST_F(ApacheTest, VerifyComparesTheServedCertificateWithTheInstalledOne) {
  TlsServer server(root, pki / "a.pem", pki / "a.key");
  ASSERT_TRUE(server.accepting());
  // The installed file may hold the chain after the certificate, and other line ends.
  std::string crlf;
  for (char c : readAll(store / "fullchain.pem")) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  writeText(site / "full.pem", crlf);
  EXPECT_TRUE(apache::verifyServed(server.address(), (site / "full.pem").string(), 2s, console::ExecuteWithTimeout,
                                   timer::Real()));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(chain(apache::verifyServed(server.address(), (pki / "b.pem").string(), 1s, console::ExecuteWithTimeout,
                                       timer::Real())),
            (std::vector<std::string>{"apache did not serve the new certificate: " + server.address() +
                                      " served serial 1A2B, installed serial 3C (server name sent: b.test)"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);  // it asked again during the window
}

TEST_F(ApacheTest, VerifyFailsWhenNobodyAnswersAndSaysSoInWords) {
  const std::string address = "127.0.0.1:" + std::to_string(TlsServer::freePort());
  EXPECT_EQ(
      chain(apache::verifyServed(address, (pki / "a.pem").string(), 1s, console::ExecuteWithTimeout, timer::Real())),
      (std::vector<std::string>{"apache did not serve the new certificate: no certificate from " + address +
                                " within 1s: connection refused by " + address + " (server name sent: a.test)"}));
  // A server that answers without TLS.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 4);
  std::thread answer([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const char text[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)!::write(c, text, sizeof text - 1);
    ::close(c);
  });
  const std::string plain = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto texts = chain(files::VerifyServed("nginx", plain, "", (pki / "a.pem").string(), 100ms,
                                         console::ExecuteWithTimeout, timer::Real()));
  answer.join();
  ::close(listener);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "nginx did not serve the new certificate: no certificate from " + plain +
                          " within 100ms: TLS handshake with " + plain +
                          " failed: wrong version number (server name sent: a.test)");
}

}  // namespace

namespace {

// The journal files in `folder`, decoded.
std::vector<journal::Entry> journals(const stdfs::path& folder) {
  std::vector<journal::Entry> found;
  if (!stdfs::exists(folder)) return found;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    auto entry = journal::Decode(readAll(e.path()));
    EXPECT_TRUE(entry) << e.path();
    if (entry) found.push_back(*entry);
  }
  return found;
}

}  // namespace

TEST_F(ApacheTest, TheJournalNamesEveryDestinationWhileTheyChangeAndGoesWithTheSideFiles) {
  writeText(site / "key.pem", "OLD KEY\n");
  inst.Config["config_test"] = "apachectl -t";
  const stdfs::path folder = root / "journal";
  journal::TaskScope scope({12, 61, folder.string()});
  std::vector<journal::Entry> during;
  std::string keptKey;
  installer_test::ScriptedRunner script;
  script.answers = {installer_test::ok(""), installer_test::ok("")};
  auto runner = [&](std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args) {
    if (during.empty()) {
      during = journals(folder);
      if (during.size() == 1 && during[0].destinations.size() == 3) keptKey = readAll(during[0].destinations[2].backup);
    }
    return script.runner()(timeout, name, args);
  };

  ASSERT_TRUE(apache::install(inst, location, runner, timer::Real()));
  ASSERT_EQ(during.size(), 1u);
  const journal::Entry& e = during[0];
  EXPECT_EQ(e.task.id, 12);
  EXPECT_EQ(e.task.certificateId, 61);
  EXPECT_EQ(e.installationId, "web");
  EXPECT_EQ(e.installationType, "apache");
  EXPECT_FALSE(e.ended);
  ASSERT_EQ(e.destinations.size(), 3u);
  const std::vector<std::pair<std::string, bool>> expected = {{(site / "cert.pem").string(), false},
                                                              {(site / "chain.pem").string(), false},
                                                              {(site / "key.pem").string(), true}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(e.destinations[k].target, expected[k].first);
    EXPECT_EQ(e.destinations[k].existed, expected[k].second);
    EXPECT_TRUE(e.destinations[k].temporary.starts_with(expected[k].first.substr(0, site.string().size()) + "/."));
    EXPECT_EQ(e.destinations[k].backup.empty(), !expected[k].second);
  }
  // The previous key was kept, beside its destination, until the installation ended.
  EXPECT_EQ(keptKey, "OLD KEY\n");
  EXPECT_TRUE(journals(folder).empty());
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
}

TEST_F(ApacheTest, AStopPastItsBoundPutsEveryDestinationBackWhicheverStepItCut) {
  struct Case {
    const char* name;
    std::size_t cutAtCall;  // the command during which the stop gives up: 0 config test, 1 reload
  };
  for (const Case& c : {Case{"config test", 0}, Case{"reload", 1}}) {
    SCOPED_TRACE(c.name);
    stopping::ResetForTests();
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    writeText(site / "cert.pem", "OLD CERT\n");
    writeText(site / "key.pem", "OLD KEY\n");
    ::chmod((site / "key.pem").c_str(), 0640);
    inst.Config["config_test"] = "apachectl -t";
    const stdfs::path folder = root / "journal";
    journal::TaskScope scope({3, 61, folder.string()});
    std::size_t calls = 0;
    auto runner = [&](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
      if (calls++ == c.cutAtCall) {
        // The stop's grace has passed: it gives up, and the program is killed.
        stopping::Abort();
        return console::Result{"", util::Fail("signal: killed")};
      }
      return console::Result{"", {}};
    };

    auto st = apache::install(inst, location, runner, timer::Real());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the agent was stopped during the installation; the previous files were restored");
    EXPECT_EQ(calls, c.cutAtCall + 1);  // nothing runs after the cut
    EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT\n");
    EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
    EXPECT_EQ(modeOf(site / "key.pem"), 0640u);
    EXPECT_TRUE(journals(folder).empty());
  }
  stopping::ResetForTests();
}

TEST_F(ApacheTest, LeftoversOfAnEarlierRunGoButNotThoseOfARunningProcess) {
  writeText(site / "key.pem", "OLD KEY\n");
  // A process that has ended: its pid is free (and not reused this soon).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getppid());
  for (const std::string& name : {".key.pem.vastrel-" + dead + "-1-2.tmp", ".key.pem.vastrel-" + dead + "-3-4.old",
                                  ".cert.pem.vastrel-" + dead + "-5-6.tmp", ".key.pem.vastrel-" + alive + "-7-8.tmp",
                                  ".other.pem.vastrel-" + dead + "-9-a.old"}) {
    writeText(site / name, "secret copy\n");
  }
  installer_test::ScriptedRunner script;
  script.answers = {installer_test::ok("")};
  ASSERT_TRUE(apache::install(inst, location, script.runner(), timer::Real()));
  EXPECT_EQ(siteFiles(),
            (std::vector<std::string>{".key.pem.vastrel-" + alive + "-7-8.tmp",
                                      ".other.pem.vastrel-" + dead + "-9-a.old", "cert.pem", "chain.pem", "key.pem"}));
}

TEST_F(ApacheTest, AStopAskedForBeforeTheFirstWriteLeavesEveryDestinationUntouched) {
  stopping::ResetForTests();
  writeText(site / "key.pem", "OLD KEY\n");
  const stdfs::path folder = root / "journal";
  journal::TaskScope scope({4, 61, folder.string()});
  stopping::Request();
  installer_test::ScriptedRunner script;  // no command may run
  auto st = apache::install(inst, location, script.runner(), timer::Real());
  stopping::ResetForTests();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the agent was stopped during the installation before any file was replaced");
  EXPECT_EQ(siteFiles(), std::vector<std::string>{"key.pem"});
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_TRUE(journals(folder).empty());
}
