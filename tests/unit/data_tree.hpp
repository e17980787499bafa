// A data tree for the tests of the store, CSR generation and PFX building: each test runs in a
// fresh base directory, with a recording openssl first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/paths/paths.hpp"
#include "temp_dir.hpp"
#include "util/envvar.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace unit_test {

// Return the content of file `p`, or "<missing>".
inline std::string readAll(const std::filesystem::path& p) {
  auto r = fs::ReadFile(p.string());
  return r ? *r : std::string("<missing>");
}

// Runs each test in a fresh base directory, with a recording openssl first on PATH.
class DataTreeTest : public testing::Test {
 protected:
  void SetUp() override {
    base = root / "agent";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(root / "bin");
    log = root / "openssl.log";
    std::ofstream(root / "bin" / "openssl")
        << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\nexec /usr/bin/openssl \"$@\"\n";
    std::filesystem::permissions(root / "bin" / "openssl", std::filesystem::perms::owner_all);
    savedPath = envvar::Get("PATH");
    envvar::Set("PATH", (root / "bin").string() + ":" + savedPath);
    for (const char* v : {"ORG", "COUNTRY", "STATE", "LOCALITY"}) ::unsetenv(v);
    paths::Init(base.string());
  }
  void TearDown() override { envvar::Set("PATH", savedPath); }

  // Return every path below the temporary root, relative to it.
  std::set<std::string> tree() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      names.insert(std::filesystem::relative(e.path(), root).string());
    return names;
  }

  // Return every file below the data directory with its content, and every directory (as "/").
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(base / "data")) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base / "data")) {
      std::string rel = std::filesystem::relative(e.path(), base).string();
      files[rel] = e.is_directory() ? "/" : readAll(e.path());
    }
    return files;
  }

  std::vector<std::string> opensslRuns() const {
    std::vector<std::string> runs;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // Return a self-signed certificate for the key that generation left for `dirName`.
  std::string certificateFor(const std::string& dirName) {
    auto key = base / "data/private" / dirName / "new/key.key";
    auto out = root / "self.pem";
    auto o =
        process::Run("/usr/bin/openssl",
                     {"req", "-x509", "-key", key.string(), "-out", out.string(), "-days", "2", "-subj", "/CN=test"},
                     process::Output::collect);
    EXPECT_TRUE(o.status) << o.output;
    return readAll(out);
  }

  // Return a new key and a self-signed certificate for it, as PEM texts.
  std::pair<std::string, std::string> keyPair(const std::string& name) {
    auto key = root / (name + ".key"), cert = root / (name + ".pem");
    auto o = process::Run("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=" + name},
                          process::Output::collect);
    EXPECT_TRUE(o.status) << o.output;
    return {readAll(key), readAll(cert)};
  }

  // Return every file below `dir` (relative to it) with its content.
  std::map<std::string, std::string> files(const std::filesystem::path& dir) const {
    std::map<std::string, std::string> found;
    if (!std::filesystem::exists(dir)) return found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) found[std::filesystem::relative(e.path(), dir).string()] = readAll(e.path());
    }
    return found;
  }

  unit_test::TempDir temp{"store"};
  std::filesystem::path root = temp.root();
  std::filesystem::path base, log;
  std::string savedPath;
};

}  // namespace unit_test
