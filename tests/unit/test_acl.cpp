#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"
#include "util/acl.hpp"

namespace {

namespace stdfs = std::filesystem;

class AclTest : public testing::Test {
 protected:
  void file(const stdfs::path& p, unsigned mode) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << "KEY\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  unit_test::TempDir dir{"acl"};
  const stdfs::path& root = dir.root();
};

// A file's group and other read bits decide; a directory's bits let others list names only.
TEST_F(AclTest, WhoCanReadAFile) {
  struct Case {
    unsigned mode;
    bool readable;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0620, false}, {0602, false},
               {0640, true},  {0604, true},  {0644, true},  {0444, true}};
  for (const auto& c : cases) {
    file(root / "f", c.mode);
    auto r = acl::ReadableByOthers((root / "f").string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.readable) << std::oct << c.mode;
  }
  auto dir = acl::ReadableByOthers(root.string());
  ASSERT_TRUE(dir);
  EXPECT_FALSE(*dir);
  EXPECT_FALSE(acl::ReadableByOthers((root / "missing").string()));
}

TEST_F(AclTest, FirstReadableFileBelowARoot) {
  const auto priv = root / "data" / "private";
  auto none = acl::FirstReadableByOthers(priv.string());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);  // nothing there yet: nothing to read

  ASSERT_TRUE(acl::MakeProtectedDirs((priv / "a_1" / "new").string()));
  file(priv / "a_1" / "new" / "key.key", 0600);
  file(priv / "a_1" / "backup" / "key.key", 0600);
  auto closed = acl::FirstReadableByOthers(priv.string());
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, std::nullopt);

  file(priv / "a_1" / "backup" / "key.key", 0644);
  auto open = acl::FirstReadableByOthers(priv.string());
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(*open, (priv / "a_1" / "backup" / "key.key").string());
}

// POSIX needs no tightening: nothing changes and nothing is reported.
TEST_F(AclTest, ProtectChangesNothingHere) {
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  auto changed = acl::Protect(root.string());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(stdfs::status(root).permissions(), static_cast<stdfs::perms>(0755));
}

}  // namespace
