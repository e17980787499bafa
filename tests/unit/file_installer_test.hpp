// Shared by the file installers' tests (POSIX): key pairs and certificates made once with the
// real openssl, a store and a site folder per test, a scripted sh that looks at the site's files
// when each command would run, the journals of a folder, and a table of one type's installations.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/installers/context/context.hpp"
#include "app/installers/files/files.hpp"
#include "app/journal/journal.hpp"
#include "scripted_runner.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace files_test {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readAll(const stdfs::path& p) {
  auto r = fs::ReadFile(p.string());
  return r ? *r : std::string("<missing>");
}

inline void writeText(const stdfs::path& p, const std::string& text) { ASSERT_TRUE(fs::WriteFile(p.string(), text)); }

inline unsigned modeOf(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// Return the error's text followed by the texts of the causes it carries, outermost first.
inline std::vector<std::string> chain(const util::Status& s) {
  std::vector<std::string> texts;
  if (s) return texts;
  for (const util::Error* e = &s.error(); e; e = e->cause()) texts.push_back(e->message());
  return texts;
}

inline void openssl(const std::vector<std::string>& args) {
  auto run = process::Run("openssl", args, process::Output::collect);
  ASSERT_TRUE(run.status) << run.output;
}

// Key pairs and certificates made once with the real openssl: A and B are two unrelated
// self-signed certificates with serials 1A2B and 3C, each with its own key.
class FileInstallerTest : public testing::Test {
 protected:
  inline static std::optional<unit_test::TempDir> pkiDir;
  inline static stdfs::path pki;

  static void SetUpTestSuite() {
    pkiDir.emplace("files-pki");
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

  // The context of an installation in this test: its programs run through `run`, journaled for
  // `task` (nothing without a folder), a stop of the test's own, the real timer.
  context::Context context(runner::Runner run = runner::ExecuteWithTimeout, journal::Task task = {}) {
    context::Context ctx = context::Agent(std::move(task), stop);
    ctx.run = std::move(run);
    return ctx;
  }

  stopping::Stop stop;
  unit_test::TempDir dir{"files"};
  const stdfs::path root = dir.root();
  stdfs::path store, site, reloadMark;
  store::StoreLocation location;
  config::Installation inst;
  mode_t oldMask = 0;

  // One installation of a type run with the real sh: its config ("@" is the site folder), the
  // outermost error text (none on success) and the site's files afterwards with their content.
  struct TypeCase {
    std::string name;
    std::string type;
    std::map<std::string, std::string> config;
    std::vector<std::string> error;
    std::map<std::string, std::string> files;
  };

  // Run each of `cases` through `install` in a fresh site folder and compare; the files that hold
  // the key are 0600.
  void expectTypeCases(const std::vector<TypeCase>& cases,
                       const std::function<util::Status(const context::Context&, const config::Installation&,
                                                        const store::StoreLocation&)>& install) {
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
      auto status = install(context(), i, l);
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
};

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

// The journal files in `folder`, decoded.
inline std::vector<journal::Entry> journals(const stdfs::path& folder) {
  std::vector<journal::Entry> found;
  if (!stdfs::exists(folder)) return found;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    auto entry = journal::Decode(readAll(e.path()));
    EXPECT_TRUE(entry) << e.path();
    if (entry) found.push_back(*entry);
  }
  return found;
}

}  // namespace files_test
