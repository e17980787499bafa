// Replacing a file whole and putting it back, on every platform: the commit, the restore, and the
// put-back from a journal's record after a process that was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/replace.hpp"

namespace {

namespace stdfs = std::filesystem;

class Replacement : public testing::Test {
 protected:
  // Return the names in the test's folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : stdfs::directory_iterator(dir)) n.push_back(unit_test::u8text(e.path().filename()));
    std::sort(n.begin(), n.end());
    return n;
  }
  std::string path(const std::string& name) const { return fs::Join(unit_test::u8text(dir), name); }
  std::string read(const std::string& name) const {
    auto bytes = fs::ReadFile(path(name));
    return bytes ? *bytes : "<" + bytes.error().message() + ">";
  }
  unit_test::TempDir temp{"replacement"};
  stdfs::path dir = temp.root();
};

TEST_F(Replacement, CommitThenRestorePutsBackTheFileOrNoFile) {
  ASSERT_TRUE(fs::WriteFile(path("cert.pem"), std::string(70000, 'o')));
  auto old = fs::Replacement::Prepare(path("cert.pem"), 0644);
  auto made = fs::Replacement::Prepare(path("new.pem"), 0644);
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(old->Existed());
  EXPECT_FALSE(made->Existed());
  EXPECT_EQ(read("cert.pem"), std::string(70000, 'o'));  // preparing changes nothing
  EXPECT_FALSE(stdfs::exists(dir / "new.pem"));

  ASSERT_TRUE(old->Commit("new cert"));
  ASSERT_TRUE(made->Commit("new file"));
  EXPECT_EQ(read("cert.pem"), "new cert");
  EXPECT_EQ(read("new.pem"), "new file");
  EXPECT_TRUE(stdfs::exists(unit_test::u8path(old->BackupPath())));  // the previous file, kept aside
  auto again = old->Commit("twice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "replace " + old->Target() + ": already done");

  ASSERT_TRUE(old->Restore());
  ASSERT_TRUE(made->Restore());
  EXPECT_EQ(read("cert.pem"), std::string(70000, 'o'));
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
  ASSERT_TRUE(old->Restore());  // a second restore has nothing to do
  EXPECT_EQ(read("cert.pem"), std::string(70000, 'o'));
}

TEST_F(Replacement, WhatIsKeptIsGoneWithTheReplacement) {
  ASSERT_TRUE(fs::WriteFile(path("cert.pem"), "old"));
  {
    auto r = fs::Replacement::Prepare(path("cert.pem"), 0644);
    ASSERT_TRUE(r);
    EXPECT_EQ(names().size(), 2u);  // the temporary file, beside the target
    ASSERT_TRUE(r->Commit("kept"));
    EXPECT_EQ(names().size(), 2u);  // now the previous file
  }
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
  EXPECT_EQ(read("cert.pem"), "kept");
  {
    auto r = fs::Replacement::Prepare(path("cert.pem"), 0644);
    ASSERT_TRUE(r);  // never committed
  }
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
  EXPECT_EQ(read("cert.pem"), "kept");
}

TEST_F(Replacement, RefusesAFolderAndAMissingFolder) {
  stdfs::create_directories(dir / "folder");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {path("folder"), path("folder") + " is not a regular file"},
      {path("none/x.pem"), "open " + path("none/x.pem") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = fs::Replacement::Prepare(c.path, 0666);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"folder"});
}

// A journal records a replacement before its commit; a process killed at any moment after that is
// put back from the record alone.
TEST_F(Replacement, PutBackFromTheRecordAtEveryStage) {
  enum class Stage { prepared, committed, putBackOnce };
  for (Stage stage : {Stage::prepared, Stage::committed, Stage::putBackOnce}) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << (existed ? ", existed" : ", new"));
      if (existed) {
        ASSERT_TRUE(fs::WriteFile(path("key.pem"), "old key"));
      }
      auto r = fs::Replacement::Prepare(path("key.pem"), 0600);
      ASSERT_TRUE(r) << r.error().message();
      const fs::ReplacementRecord record = fs::RecordOf(*r);
      EXPECT_EQ(record.existed, existed);
      EXPECT_EQ(record.backup.empty(), !existed);
      if (stage == Stage::prepared) {
        // Killed while writing: its temporary file stays behind, half written.
        r = std::unexpected(util::Error("killed"));
        ASSERT_TRUE(fs::WriteFile(record.temporary, "new k"));
      } else {
        ASSERT_TRUE(r->Commit("new key"));
      }
      ASSERT_TRUE(fs::PutBack(record));
      if (stage == Stage::putBackOnce) {
        ASSERT_TRUE(fs::PutBack(record));  // killed during the first
      }
      if (existed) {
        EXPECT_EQ(read("key.pem"), "old key");
      } else {
        EXPECT_FALSE(stdfs::exists(dir / "key.pem"));
      }
      // What this process left beside the target is its own business until it ends.
      EXPECT_TRUE(fs::Leftovers(path("key.pem")).empty());
      r = std::unexpected(util::Error("done"));
      EXPECT_EQ(names(), existed ? std::vector<std::string>{"key.pem"} : std::vector<std::string>{});
      if (existed) {
        EXPECT_EQ(read("key.pem"), "old key");
      }
      stdfs::remove(dir / "key.pem");
    }
  }
}

}  // namespace
