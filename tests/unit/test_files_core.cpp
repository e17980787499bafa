// The file installers' core: every check before a write, the writes, putting back, the
// configuration test and reload through the runner, the journal and a stop (run as apache,
// whose keys reach every step).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/installers/apache/apache.hpp"
#include "app/installers/files/files_internal.hpp"
#include "app/installers/nginx/nginx.hpp"
#include "file_installer_test.hpp"
#include "small_disk.hpp"

namespace {

using namespace files_test;

// A fixture with no members of its own; inst, location, site, store, pki, root, reloadMark and the
// helpers used below come from FileInstallerTest or files_test.
class FilesCore : public FileInstallerTest {};

// One row of the failure table: change edits copies of the fixture's installation and store
// location and may write files under the root; the other fields hold what Install must report and
// leave behind.
struct FailureCase {
  std::string name;
  // The root argument lets a row put bad store files or folders in place before the run.
  std::function<void(config::Installation&, store::StoreLocation&, const stdfs::path& root)> change;
  std::vector<std::string> errors;  // the error and its causes, outermost first; "@" is the test root
  std::vector<std::string> copied;  // files in the site directory afterwards
};

// Only the rows whose reload fails, and the folder given as the key destination, expect anything
// in the site directory; every other row expects a failure before any destination is written.
TEST_F(FilesCore, EveryFailureWithItsTextAndWhatItLeavesBehind) {
  const std::string missing = ": no such file or directory";
  const std::vector<FailureCase> cases = {
      {"no key_path, however the other keys are set",
       [](auto& i, auto&, auto&) {
         // fullchain_path is also set, so the row shows that the missing key_path is still
         // reported.
         i.Config.erase("key_path");
         i.Config["fullchain_path"] = "@/site/full.pem";
       },
       {"missing key_path in installation config"},
       {}},
      {"full chain configured but not available",
       [](auto& i, auto& l, auto&) {
         i.Config["fullchain_path"] = "@/site/full.pem";
         // An empty store path counts as not available. The next row covers a path whose file does
         // not exist, which fails later in the copy.
         l.FullChainFile = "";
       },
       {"fullchain is configured but not available"},
       {}},
      {"full chain never written",
       [](auto& i, auto& l, auto&) {
         // Three levels: the install step, the open-source step and the failed open itself.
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
         // An empty chain source is refused with its own message, which has no cause under it.
         writeText(root / "store" / "empty.pem", "");
         l.ChainFile = "@/store/empty.pem";
       },
       {"install chain: source @/store/empty.pem is empty"},
       {}},
      {"reading the chain fails",
       [](auto&, auto& l, auto& root) {
         // A directory can be opened but not read, so the failure comes from the copy step rather
         // than from open source.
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
         // The folder stays in the site listing because the refusal comes before anything is
         // written.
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
         // b.key belongs to another certificate, so the key check refuses the pair before anything
         // is copied.
         stdfs::copy_file(pki / "b.key", root / "store" / "other.key");
         l.PrivateKeyFile = "@/store/other.key";
       },
       {"private key does not match certificate"},
       {}},
      {"full chain whose first certificate is not the key's",
       [](auto& i, auto& l, auto& root) {
         i.Config["fullchain_path"] = "@/site/full.pem";
         // The certificates are stored as b then a. The row expects the first one to be compared
         // with a.key, so the pair fails even though a.pem is present later in the file.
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
         // A PEM frame with garbage inside: openssl's error text becomes the first cause and its
         // exit status the last.
         writeText(root / "store" / "cert.pem", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
       },
       {"cannot read certificate or private key: Could not read certificate from @/store/cert.pem",
        "Could not read certificate from @/store/cert.pem", "exit status 1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty site directory and no reload mark, so the checks at the end
    // see only this row's effects.
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    stdfs::remove(reloadMark);
    // These are copies, so a row's change never reaches the fixture's inst and location.
    auto i = inst;
    auto l = location;
    c.change(i, l, root);
    // Replaces each "@" with the root path. For example, "@/site/full.pem" becomes the root
    // followed by /site/full.pem, which keeps the table independent of the temporary directory.
    auto expand = [&](std::string text) {
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, root.string());
      }
      return text;
    };
    // Config values and location paths are expanded before Install, and the expected texts are
    // expanded at comparison, so both sides hold real paths.
    for (auto& [key, value] : i.Config) value = expand(value);
    for (auto* p : {&l.CertFile, &l.ChainFile, &l.FullChainFile, &l.PrivateKeyFile}) *p = expand(*p);

    auto texts = chain(apache::Install(context(), i, l));
    // The sizes are compared with an ASSERT first so the indexed loop cannot run past either
    // vector; the message shows the first text, or "success".
    ASSERT_EQ(texts.size(), c.errors.size()) << (texts.empty() ? "success" : texts[0]);
    for (size_t k = 0; k < texts.size(); ++k) EXPECT_EQ(texts[k], expand(c.errors[k]));
    EXPECT_EQ(siteFiles(), c.copied);  // no temporary file is left either
    // Every row expects no reload mark, even the rows whose reload command ran and failed.
    EXPECT_FALSE(stdfs::exists(reloadMark));
    // Sources this case changed are put back for the next one.
    stdfs::copy_file(pki / "a.pem", store / "cert.pem", stdfs::copy_options::overwrite_existing);
    stdfs::copy_file(pki / "a.key", store / "key.key", stdfs::copy_options::overwrite_existing);
  }
}

// The certificate source is missing and the key does not match it.
TEST_F(FilesCore, KeyCheckSkippedWhenTheCertificateSourceIsMissing) {
  // The copy reports the missing file in its own words; openssl is not asked.
  location.CertFile = (store / "none.pem").string();
  location.PrivateKeyFile = (pki / "b.key").string();
  auto texts = chain(apache::Install(context(), inst, location));
  ASSERT_FALSE(texts.empty());
  // The first message is the copy's "open source" failure, not a key mismatch, so the key check
  // did not decide the outcome.
  EXPECT_EQ(texts[0], "install certificate: open source: open " + location.CertFile + ": no such file or directory");
}

// A store file the store could not write: an installation that needs it fails with the store's
// reason before anything changes; one that does not need it goes on.
TEST_F(FilesCore, AFileTheStoreLeftAbsentFailsWithTheStoresReasonWhereItIsNeeded) {
  // Each case moves one store file aside and records the store's reason for it in Absent; an empty
  // error means the installation must succeed.
  struct Case {
    std::string name, type;
    std::map<std::string, std::string> config;
    std::string absent;  // the store file left absent
    std::string error;   // empty: installed
  } cases[] = {
      {"the key of an apache installation",
       "apache",
       {{"cert_path", "cert.pem"}, {"chain_path", "chain.pem"}, {"key_path", "key.pem"}, {"reload", "true"}},
       "key.key",
       "the server's private key does not match the certificate; no key for this certificate is stored"},
      {"a PFX", "files", {{"pfx_path", "cert.pfx"}}, "cert.pfx", "no PFX built: no space left on device"},
      {"the certificate a key alone is checked against",
       "files",
       {{"key_path", "key.pem"}},
       "cert.pem",
       "certificate not stored: no space left on device"},
      {"a chain an installation of the full chain does not need",
       "nginx",
       {{"fullchain_path", "full.pem"}, {"key_path", "key.pem"}, {"reload", "true"}},
       "chain.pem",
       ""},
  };
  // Maps each case's type name to the rule that files::Run is given.
  const std::map<std::string, const config::TypeRule*> rules{
      {"apache", &apache::kRule}, {"files", &files::kRule}, {"nginx", &nginx::kRule}};
  // The store gets a cert.pfx so the PFX case has a file to move aside.
  writeText(store / "cert.pfx", "PFX BYTES");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    config::Installation i{"x", c.type, {}};
    // Every key except reload becomes a path under the site directory; reload stays the command
    // "true".
    for (const auto& [key, value] : c.config) i.Config[key] = key == "reload" ? value : (site / value).string();
    const stdfs::path absent = store / c.absent, kept = root / "kept";
    // The file is moved to root/kept and moved back right after Run, so the store is whole again
    // for the next case.
    stdfs::rename(absent, kept);
    store::StoreLocation l = location;
    // The nginx case also records a reason for its absent chain, to show that a recorded absence
    // of a file the plan does not need is ignored.
    l.Absent[absent.string()] = c.error.empty() ? "chain not stored: no space left on device" : c.error;
    auto st = files::Run(context(), *rules.at(c.type), i, l);
    stdfs::rename(kept, absent);
    // A success compares as "", which matches the rows with an empty error.
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    // A failure must leave the site empty; a success must leave files in it.
    EXPECT_EQ(siteFiles().empty(), !c.error.empty());
  }
}

TEST_F(FilesCore, ReplacesEachDestinationWholeKeepingItsModeAndGivesNewOnesTheirs) {
  writeText(site / "cert.pem", std::string(10000, 'x'));
  ::chmod((site / "cert.pem").c_str(), 0604);
  writeText(site / "key.pem", std::string(10000, 'y'));
  ::chmod((site / "key.pem").c_str(), 0640);
  // A source larger than one read arrives whole.
  std::string longChain;
  while (longChain.size() < 300000) longChain += readAll(pki / "b.pem");
  writeText(store / "chain.pem", longChain);
  // New destinations: 0644, and 0600 for a key, whatever the mask.
  ::umask(000);
  ASSERT_TRUE(apache::Install(context(), inst, location));
  EXPECT_EQ(readAll(site / "cert.pem"), readAll(pki / "a.pem"));
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));
  EXPECT_EQ(readAll(site / "chain.pem"), longChain);
  // Replaced destinations keep their earlier modes, 0604 and 0640, instead of 0644 or 0600.
  EXPECT_EQ(modeOf(site / "cert.pem"), 0604u);
  EXPECT_EQ(modeOf(site / "key.pem"), 0640u);
  EXPECT_EQ(modeOf(site / "chain.pem"), 0644u);
  // Pointing key_path at a file that does not exist checks the mode a new key destination gets.
  inst.Config["key_path"] = (site / "new.key").string();
  ASSERT_TRUE(apache::Install(context(), inst, location));
  EXPECT_EQ(readAll(site / "new.key"), readAll(pki / "a.key"));
  EXPECT_EQ(modeOf(site / "new.key"), 0600u);
}

TEST_F(FilesCore, InstallationsLeaveNoDescriptorOpen) {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is open during both counts,
  // so it cancels out.
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = openFds();
  // Two rounds of one success and two failures, a missing directory and a device, so a descriptor
  // left open on any of these paths would raise the count.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(apache::Install(context(), inst, location));
    for (const char* bad : {"nodir/c.pem", "/dev/full"}) {
      auto failing = inst;
      // A leading '/' marks the absolute device path, which is used as is; the other name goes
      // under site.
      failing.Config["cert_path"] = bad[0] == '/' ? std::string(bad) : (site / bad).string();
      ASSERT_FALSE(apache::Install(context(), failing, location));
    }
  }
  EXPECT_EQ(openFds(), before);
}

TEST_F(FilesCore, FailedConfigTestPutsEveryDestinationBackAndSkipsTheReload) {
  writeText(site / "cert.pem", "OLD CERT, longer than nothing\n");
  ::chmod((site / "cert.pem").c_str(), 0640);
  // The key is 0400, so putting it back must restore both the content and this mode.
  writeText(site / "key.pem", "OLD KEY\n");
  ::chmod((site / "key.pem").c_str(), 0400);
  // chain.pem does not exist before: it must be gone again afterwards.
  inst.Config["config_test"] = "apachectl -t";
  // Going by its use here, commands() lists what ran and seen holds, for each command, the site's
  // file names mapped to their contents at that moment.
  ScriptedSh sh;
  sh.script.answers = {installer_test::fail("AH00526: Syntax error on line 3", "exit status 4")};

  auto texts = chain(apache::Install(context(sh.runner(site)), inst, location));
  // The outer message adds the putting back to the exit status and puts the test's output on the
  // next line; the cause is the bare exit status.
  EXPECT_EQ(texts, (std::vector<std::string>{"apache config test failed: exit status 4; the previous files were "
                                             "restored\nAH00526: Syntax error on line 3",
                                             "exit status 4"}));
  EXPECT_EQ(sh.commands(), std::vector<std::string>{"apachectl -t"});
  ASSERT_EQ(sh.seen.size(), 1u);  // no reload after the failed test
  // The test saw the new files.
  EXPECT_EQ(sh.seen[0], (std::map<std::string, std::string>{{"cert.pem", readAll(pki / "a.pem")},
                                                            {"chain.pem", readAll(pki / "b.pem")},
                                                            {"key.pem", readAll(pki / "a.key")}}));
  // chain.pem did not exist before the install, so putting back removes it instead of leaving the
  // new copy.
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT, longer than nothing\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0640u);
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_EQ(modeOf(site / "key.pem"), 0400u);
  EXPECT_FALSE(stdfs::exists(reloadMark));
}

TEST_F(FilesCore, AFailedTestOrReloadQuotesTheLastFourKiBOfItsOutput) {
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
    std::vector<runner::Result> answers;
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
    auto st = apache::Install(context(sh.runner(site)), inst, location);
    // The case name is passed in the failure message, as no SCOPED_TRACE is set here.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

TEST_F(FilesCore, PassingConfigTestRunsOnTheNewFilesBeforeTheReload) {
  writeText(site / "key.pem", "OLD KEY\n");
  inst.Config["config_test"] = "apachectl -t";
  inst.Config["reload"] = "apachectl graceful";
  ScriptedSh sh;
  sh.script.answers = {installer_test::ok("Syntax OK\n"), installer_test::ok("")};
  ASSERT_TRUE(apache::Install(context(sh.runner(site)), inst, location));
  EXPECT_EQ(sh.commands(), (std::vector<std::string>{"apachectl -t", "apachectl graceful"}));
  sh.script.expectThreeMinuteTimeouts();
  ASSERT_EQ(sh.seen.size(), 2u);
  // The snapshot taken during the config test already holds the new key, so the test ran against
  // the replaced files.
  EXPECT_EQ(sh.seen[0].at("key.pem"), readAll(pki / "a.key"));

  // A failed reload leaves the new files in place: the test passed on them.
  ScriptedSh failing;
  // The config test passes and the second answer, for the reload, fails.
  failing.script.answers = {installer_test::ok(""), installer_test::fail("", "exit status 1")};
  EXPECT_EQ(chain(apache::Install(context(failing.runner(site)), inst, location)),
            (std::vector<std::string>{"apache reload failed: exit status 1", "exit status 1"}));
  // The new key is still in place after the failed reload; nothing was put back.
  EXPECT_EQ(readAll(site / "key.pem"), readAll(pki / "a.key"));

  // Without a reload command the configuration test does not run at all.
  inst.Config.erase("reload");
  ScriptedSh none;
  EXPECT_EQ(chain(apache::Install(context(none.runner(site)), inst, location)),
            (std::vector<std::string>{"missing reload command in installation config"}));
  // No call was made at all, not even the config test.
  EXPECT_TRUE(none.script.calls.empty());
}

TEST_F(FilesCore, AWriteThatFailsPartWayPutsBackTheFilesAlreadyReplaced) {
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
  auto texts = WithFileSizeLimit(4096, [&] { return chain(apache::Install(context(), inst, location)); });
  const std::string dest = (site / "chain.pem").string();
  // Four levels: the outermost message adds the putting back to the install step's message, which
  // then repeats as the first cause.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "install chain: copy file: write " + dest + ": file too large; the previous files were restored",
                       "install chain: copy file: write " + dest + ": file too large",
                       "copy file: write " + dest + ": file too large", "write " + dest + ": file too large"}));
  // All three destinations exist again with their old contents, including the certificate replaced
  // before the chain, which also keeps its 0604 mode.
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
  EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT\n");
  EXPECT_EQ(modeOf(site / "cert.pem"), 0604u);
  EXPECT_EQ(readAll(site / "chain.pem"), "OLD CHAIN\n");
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_FALSE(stdfs::exists(reloadMark));
}

TEST_F(FilesCore, DestinationsThatAreLinksStayLinks) {
  stdfs::create_directories(root / "real");
  writeText(root / "real" / "key.pem", "OLD KEY\n");
  ::chmod((root / "real" / "key.pem").c_str(), 0640);
  // An absolute link to an existing key, next to a relative link to a certificate that does not
  // exist yet.
  stdfs::create_symlink(root / "real" / "key.pem", site / "key.pem");
  stdfs::create_symlink("../real/cert.pem", site / "cert.pem");  // relative, and nothing there yet
  ASSERT_TRUE(apache::Install(context(), inst, location));
  // Both are still links afterwards, so the new content went to the targets and the links
  // themselves were not replaced.
  EXPECT_TRUE(stdfs::is_symlink(site / "key.pem"));
  EXPECT_TRUE(stdfs::is_symlink(site / "cert.pem"));
  EXPECT_EQ(readAll(root / "real" / "key.pem"), readAll(pki / "a.key"));
  // The link's target keeps its own 0640 mode.
  EXPECT_EQ(modeOf(root / "real" / "key.pem"), 0640u);
  // The relative link is resolved from the site directory, so the new certificate is created at
  // root/real/cert.pem.
  EXPECT_EQ(readAll(root / "real" / "cert.pem"), readAll(pki / "a.pem"));
}

TEST_F(FilesCore, TheJournalNamesEveryDestinationWhileTheyChangeAndGoesWithTheSideFiles) {
  writeText(site / "key.pem", "OLD KEY\n");
  inst.Config["config_test"] = "apachectl -t";
  const stdfs::path folder = root / "journal";
  std::vector<journal::Entry> during;
  std::string keptKey;
  installer_test::ScriptedRunner script;
  script.answers = {installer_test::ok(""), installer_test::ok("")};
  // On its first call, the config test, the runner takes a snapshot of the journal folder and
  // reads the third destination's backup, while the installation is still open.
  auto runner = [&](std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args) {
    if (during.empty()) {
      during = journals(folder);
      // Index 2 is key.pem, because the destinations are listed in the order cert, chain, key, as
      // the expected list below shows.
      if (during.size() == 1 && during[0].destinations.size() == 3) keptKey = readAll(during[0].destinations[2].backup);
    }
    return script.runner()(timeout, name, args);
  };

  // Task id 12 and certificate id 61, checked below, with the journal written to folder.
  ASSERT_TRUE(apache::Install(context(runner, {12, 61, folder.string(), ""}), inst, location));
  ASSERT_EQ(during.size(), 1u);
  const journal::Entry& e = during[0];
  EXPECT_EQ(e.task.id, 12);
  EXPECT_EQ(e.task.certificateId, 61);
  EXPECT_EQ(e.installationId, "web");
  EXPECT_EQ(e.installationType, "apache");
  // The entry is not yet marked as ended while the commands run.
  EXPECT_FALSE(e.ended);
  ASSERT_EQ(e.destinations.size(), 3u);
  // Only key.pem existed before, so only that destination records existed and has a backup.
  const std::vector<std::pair<std::string, bool>> expected = {{(site / "cert.pem").string(), false},
                                                              {(site / "chain.pem").string(), false},
                                                              {(site / "key.pem").string(), true}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(e.destinations[k].target, expected[k].first);
    EXPECT_EQ(e.destinations[k].existed, expected[k].second);
    // Each temporary file sits in its destination's directory under a name starting with a dot.
    EXPECT_TRUE(e.destinations[k].temporary.starts_with(expected[k].first.substr(0, site.string().size()) + "/."));
    EXPECT_EQ(e.destinations[k].backup.empty(), !expected[k].second);
  }
  // The previous key was kept, beside its destination, until the installation ended.
  EXPECT_EQ(keptKey, "OLD KEY\n");
  // After success the journal is gone and only the three destinations remain, with no temporary or
  // backup files.
  EXPECT_TRUE(journals(folder).empty());
  EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "chain.pem", "key.pem"}));
}

TEST_F(FilesCore, AStopPastItsBoundPutsEveryDestinationBackWhicheverStepItCut) {
  struct Case {
    const char* name;
    std::size_t cutAtCall;  // the command during which the stop gives up: 0 config test, 1 reload
  };
  for (const Case& c : {Case{"config test", 0}, Case{"reload", 1}}) {
    SCOPED_TRACE(c.name);
    // A new Stop for each case, so the first case's abort does not carry into the second.
    stopping::Stop caseStop;
    stdfs::remove_all(site);
    stdfs::create_directories(site);
    writeText(site / "cert.pem", "OLD CERT\n");
    writeText(site / "key.pem", "OLD KEY\n");
    ::chmod((site / "key.pem").c_str(), 0640);
    inst.Config["config_test"] = "apachectl -t";
    const stdfs::path folder = root / "journal";
    std::size_t calls = 0;
    // The call at index cutAtCall aborts the stop and reports the program as killed; every other
    // call succeeds with no output.
    auto runner = [&](std::chrono::milliseconds, const std::string&, const std::vector<std::string>&) {
      if (calls++ == c.cutAtCall) {
        // The stop's grace has passed: it gives up, and the program is killed.
        caseStop.Abort();
        return runner::Result{"", util::Fail("signal: killed")};
      }
      return runner::Result{"", {}};
    };

    // The Context is built directly so it carries caseStop instead of the fixture's stop.
    const context::Context ctx{{3, 61, folder.string(), ""}, caseStop, runner, {}, timer::Real()};
    auto st = apache::Install(ctx, inst, location);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the agent was stopped during the installation; the previous files were restored");
    EXPECT_EQ(calls, c.cutAtCall + 1);  // nothing runs after the cut
    // chain.pem was new, so it is removed again whichever command was cut.
    EXPECT_EQ(siteFiles(), (std::vector<std::string>{"cert.pem", "key.pem"}));
    EXPECT_EQ(readAll(site / "cert.pem"), "OLD CERT\n");
    EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
    EXPECT_EQ(modeOf(site / "key.pem"), 0640u);
    // The journal is removed even though the installation ended with a stop.
    EXPECT_TRUE(journals(folder).empty());
  }
}

TEST_F(FilesCore, LeftoversOfAnEarlierRunGoButNotThoseOfARunningProcess) {
  writeText(site / "key.pem", "OLD KEY\n");
  // A process that has ended: its pid is free (and not reused this soon).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // getppid gives the test's parent, a process that is still running.
  const std::string dead = std::to_string(gone), alive = std::to_string(::getppid());
  // Three leftovers from the ended pid for destinations of this installation, one from the running
  // pid, and one from the ended pid for other.pem, which no destination here names.
  for (const std::string& name : {".key.pem.vastrel-" + dead + "-1-2.tmp", ".key.pem.vastrel-" + dead + "-3-4.old",
                                  ".cert.pem.vastrel-" + dead + "-5-6.tmp", ".key.pem.vastrel-" + alive + "-7-8.tmp",
                                  ".other.pem.vastrel-" + dead + "-9-a.old"}) {
    writeText(site / name, "secret copy\n");
  }
  installer_test::ScriptedRunner script;
  script.answers = {installer_test::ok("")};
  ASSERT_TRUE(apache::Install(context(script.runner()), inst, location));
  // Only the ended process's leftovers for this installation's destinations are removed; the
  // running process's file and the other.pem file stay.
  EXPECT_EQ(siteFiles(),
            (std::vector<std::string>{".key.pem.vastrel-" + alive + "-7-8.tmp",
                                      ".other.pem.vastrel-" + dead + "-9-a.old", "cert.pem", "chain.pem", "key.pem"}));
}

TEST_F(FilesCore, AStopAskedForBeforeTheFirstWriteLeavesEveryDestinationUntouched) {
  writeText(site / "key.pem", "OLD KEY\n");
  const stdfs::path folder = root / "journal";
  // The stop is requested before Install starts.
  stop.Request();
  installer_test::ScriptedRunner script;  // no command may run
  auto st = apache::Install(context(script.runner(), {4, 61, folder.string(), ""}), inst, location);
  ASSERT_FALSE(st);
  // The message says that nothing was replaced, unlike the message for a stop that comes after the
  // writes.
  EXPECT_EQ(st.error().message(), "the agent was stopped during the installation before any file was replaced");
  // The site keeps only the old key: no temporary files, no chain or certificate.
  EXPECT_EQ(siteFiles(), std::vector<std::string>{"key.pem"});
  EXPECT_EQ(readAll(site / "key.pem"), "OLD KEY\n");
  EXPECT_TRUE(journals(folder).empty());
}

// The configuration and the plan on their own: which keys are written, in what order, with which
// store file asked for from the server, and what is missing, in the words of the installers.
TEST_F(FilesCore, TheConfigurationAndThePlanBeforeAnyFileIsRead) {
  using Keys = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const config::TypeRule* rule;
    Keys keys;
    std::string error;                 // of CheckConfiguration, then of MakePlan
    std::vector<std::string> planned;  // keys, in the order they are written
    std::string certFile;              // the member of the location the server is asked for
  };
  // Every key holds a value, so each rule shows which ones it chooses and in what order.
  const Keys all{
      {"cert_path", "/s/c"}, {"chain_path", "/s/ch"},   {"fullchain_path", "/s/f"},      {"key_path", "/s/k"},
      {"pfx_path", "/s/p"},  {"combined_path", "/s/h"}, {"reload", "systemctl reload x"}};
  const Case cases[] = {
      {"apache: the full chain stands for the certificate and the chain",
       &apache::kRule,
       all,
       "",
       {"fullchain_path", "key_path"},
       "fullchain"},
      {"apache: certificate and chain",
       &apache::kRule,
       Keys{{"cert_path", "/c"}, {"chain_path", "/ch"}, {"key_path", "/k"}, {"reload", "r"}},
       "",
       {"cert_path", "chain_path", "key_path"},
       "cert"},
      {"apache: the first missing key in the rule's order",
       &apache::kRule,
       Keys{{"chain_path", "/ch"}},
       "missing key_path in installation config",
       {},
       ""},
      {"apache: a missing reload is the plan's to say",
       &apache::kRule,
       Keys{{"cert_path", "/c"}, {"chain_path", "/ch"}, {"key_path", "/k"}},
       "missing reload command in installation config",
       {},
       ""},
      {"nginx", &nginx::kRule, all, "", {"fullchain_path", "key_path"}, "fullchain"},
      {"files: every destination, in the table's order",
       &files::kRule,
       all,
       "",
       {"cert_path", "chain_path", "fullchain_path", "key_path", "pfx_path", "combined_path"},
       "cert"},
      {"files: a PFX alone asks for the certificate",
       &files::kRule,
       Keys{{"pfx_path", "/p"}},
       "",
       {"pfx_path"},
       "cert"},
      {"files: the combined file starts with the full chain",
       &files::kRule,
       Keys{{"combined_path", "/h"}, {"key_path", "/k"}},
       "",
       {"key_path", "combined_path"},
       "fullchain"},
      {"files: none",
       &files::kRule,
       Keys{{"reload", "r"}, {"cert_path", ""}},
       "missing one of cert_path, chain_path, fullchain_path, key_path, pfx_path, combined_path, pkcs12_path in "
       "installation config",
       {},
       ""},
  };
  // Maps a case's certFile label to the location member that plan->certFile must equal.
  const std::map<std::string, std::string> members{{"cert", location.CertFile}, {"fullchain", location.FullChainFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Installation i{"x", std::string(c.rule->type), c.keys};
    // A lambda called at once, so TRY returns CheckConfiguration's error from it and both steps
    // give one Result.
    auto plan = [&]() -> util::Result<files::Plan> {
      TRY(files::CheckConfiguration(*c.rule, i));
      return files::MakePlan(*c.rule, i, location);
    }();
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    std::vector<std::string> keys;
    // Each planned file's path must be the configured value of its key.
    for (const auto& p : plan->files) {
      keys.push_back(std::string(p.d->key));
      EXPECT_EQ(p.path, c.keys.at(keys.back()));
      // MakePlan reads no file; the contents are filled in later by ReadSources.
      EXPECT_TRUE(p.content.empty());  // nothing is read yet
    }
    EXPECT_EQ(keys, c.planned);
    EXPECT_EQ(plan->certFile, members.at(c.certFile));
    EXPECT_EQ(plan->reload, i.Get("reload"));
  }

  // A store file the plan needs and the store does not have, before the reload is looked at.
  auto l = location;
  // MakePlan is called directly here, with no CheckConfiguration. The files rule without a reload
  // key still fails on the absent PFX.
  l.PFXFile = "";
  auto plan = files::MakePlan(files::kRule, {"x", "files", {{"pfx_path", "/p"}}}, l);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "pfx is not available");
  // An absent full chain under nginx gets the "configured but not available" wording, unlike the
  // PFX's "is not available".
  l.FullChainFile = "";
  plan = files::MakePlan(nginx::kRule, {"x", "nginx", {{"fullchain_path", "/f"}, {"key_path", "/k"}}}, l);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "fullchain is configured but not available");
}

// Each store file is read once for all the destinations that take it, and a destination's
// content joins its source's store files in order.
TEST_F(FilesCore, SourcesAreReadOnceAndJoinedInOrder) {
  // Both the full-chain and the combined destination take the full chain; the combined one also
  // takes the key.
  const config::Installation i{"x", "files", {{"combined_path", "/h"}, {"fullchain_path", "/f"}, {"key_path", "/k"}}};
  const std::string full = readAll(pki / "a.pem") + readAll(pki / "b.pem"), key = readAll(pki / "a.key");
  // One Sources object is shared by both plans and holds what has been read.
  files::Sources sources;
  auto first = files::MakePlan(files::kRule, i, location);
  ASSERT_TRUE(first);
  ASSERT_TRUE(files::ReadSources(*first, location, sources));
  ASSERT_EQ(first->files.size(), 3u);
  // The plan follows the table's order: fullchain, key, then combined.
  EXPECT_EQ(first->files[0].content, full);
  EXPECT_EQ(first->files[1].content, key);
  // The combined content is the full chain followed by the key, in that order.
  EXPECT_EQ(first->files[2].content, full + key);
  // A change to the store afterwards is not seen: every destination gets what was read.
  writeText(store / "key.key", "changed\n");
  auto second = files::MakePlan(files::kRule, i, location);
  ASSERT_TRUE(second);
  // The second plan reuses the shared sources, so it still gets the old key, not "changed\n".
  ASSERT_TRUE(files::ReadSources(*second, location, sources));
  EXPECT_EQ(second->files[2].content, full + key);
}

}  // namespace
