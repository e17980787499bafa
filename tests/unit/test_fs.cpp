#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/fs.hpp"

namespace {

TEST(Paths, JoinNormalisesLexically) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"/base", "config/.env", "/base/config/.env"},
      {"/base/", "//data//private/", "/base/data/private"},
      {"/base", "./a/./b", "/base/a/b"},
      {"/base/x", "../y", "/base/y"},
      {"/base", "../../..", "/"},
      {"rel", "../../a", "../a"},
      {"", "a/b", "a/b"},
      {"/base", "", "/base"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::Join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace

namespace {

namespace stdfs = std::filesystem;

// A fresh directory for one test, removed afterwards unless the test failed.
class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    root = stdfs::temp_directory_path() / ("vastrel-fs-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root);
    stdfs::create_directories(root);
  }
  void TearDown() override {
    if (!HasFailure()) stdfs::remove_all(root);
  }
  stdfs::path root;
};

TEST_F(FsTest, EveryCreatedDirectoryIs0755WhateverTheUmask) {
  for (mode_t mask : {0000, 0002, 0077}) {
    SCOPED_TRACE(mask);
    stdfs::remove_all(root / "data");
    mode_t old = ::umask(mask);
    auto st = fs::MakeDirs((root / "data/private/x_1/new").string());
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    for (const char* d : {"data", "data/private", "data/private/x_1", "data/private/x_1/new"}) {
      EXPECT_EQ(stdfs::status(root / d).permissions(), static_cast<stdfs::perms>(0755)) << d;
    }
  }
  // A directory that is already there keeps its bits.
  stdfs::permissions(root / "data", static_cast<stdfs::perms>(0700));
  ASSERT_TRUE(fs::MakeDirs((root / "data").string()));
  EXPECT_EQ(stdfs::status(root / "data").permissions(), static_cast<stdfs::perms>(0700));
  // A file in the way is an error.
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(fs::MakeDirs((root / "file/sub").string()));
}

TEST_F(FsTest, RefuseLinks) {
  stdfs::create_directories(root / "real/a/b");
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "elsewhere", root / "real/a/link");
  stdfs::create_directory_symlink(root / "real", root / "rootlink");
  stdfs::create_symlink(root / "missing", root / "real/a/dangling");
  std::string r = (root / "real").string();
  struct Case {
    std::string root, path;
    std::string error;  // empty: no error
  } cases[] = {
      {r, r + "/a/b", ""},
      {r, r + "/a/b/not/yet/there", ""},
      {r, r, ""},
      {(root / "rootlink").string(), (root / "rootlink/a/b").string(), ""},  // the root itself may be a link
      {r, r + "/a/link", "refusing " + r + "/a/link: it is a symbolic link"},
      {r, r + "/a/link/deeper", "refusing " + r + "/a/link: it is a symbolic link"},
      {r, r + "/a/dangling/x", "refusing " + r + "/a/dangling: it is a symbolic link"},
      {r, r + "/a/../a/link", "refusing " + r + "/a/link: it is a symbolic link"},
      {r, (root / "elsewhere").string(), (root / "elsewhere").string() + " is not below " + r},
      {r, r + "x/a", r + "x/a is not below " + r},
  };
  for (const auto& c : cases) {
    auto st = fs::RefuseLinks(c.root, c.path);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.path;
  }
}

TEST_F(FsTest, ReadAndWriteRefuseWhatTheyMustNot) {
  auto dir = root / "config.d";
  stdfs::create_directories(dir);
  auto read = fs::ReadFile(dir.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + dir.string() + ": is a directory");

  std::ofstream(root / "victim") << "precious";
  stdfs::create_symlink(root / "victim", root / "link");
  auto link = (root / "link").string();
  EXPECT_FALSE(fs::WriteFile(link, "x", fs::FinalLink::refuse));
  EXPECT_EQ(*fs::ReadFile((root / "victim").string()), "precious");
  EXPECT_TRUE(fs::WriteFile(link, "followed"));
  EXPECT_EQ(*fs::ReadFile((root / "victim").string()), "followed");
  EXPECT_TRUE(fs::WriteFile((root / "plain").string(), "x", fs::FinalLink::refuse));
}

}  // namespace
