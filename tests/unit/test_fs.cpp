#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "small_disk.hpp"
#include "temp_dir.hpp"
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
  unit_test::TempDir temp{"fs"};
  stdfs::path root = temp.root();
};

TEST_F(FsTest, EveryCreatedDirectoryIs0700WhateverTheUmask) {
  for (mode_t mask : {0000, 0002, 0077}) {
    SCOPED_TRACE(mask);
    stdfs::remove_all(root / "data");
    mode_t old = ::umask(mask);
    auto st = fs::MakeDirs((root / "data/private/x_1/new").string());
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    for (const char* d : {"data", "data/private", "data/private/x_1", "data/private/x_1/new"}) {
      EXPECT_EQ(stdfs::status(root / d).permissions(), static_cast<stdfs::perms>(0700)) << d;
    }
  }
  // A directory that is already there keeps its bits.
  stdfs::permissions(root / "data", static_cast<stdfs::perms>(0750));
  ASSERT_TRUE(fs::MakeDirs((root / "data").string()));
  EXPECT_EQ(stdfs::status(root / "data").permissions(), static_cast<stdfs::perms>(0750));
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

  // A file past the limit is refused, not held; one at the limit is read whole.
  const auto big = root / "big";
  stdfs::resize_file((std::ofstream(big), big), fs::kReadLimit + 1);
  auto tooBig = fs::ReadFile(big.string());
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "read " + big.string() + ": larger than 64 MiB");
  stdfs::resize_file(big, fs::kReadLimit);
  auto whole = fs::ReadFile(big.string());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), fs::kReadLimit);
}

// Return the names in `dir`.
std::set<std::string> names(const stdfs::path& dir) {
  std::set<std::string> found;
  for (const auto& e : stdfs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found;
}

TEST_F(FsTest, AnAtomicWriteLeavesTheOldFileOrTheNewOneWhole) {
  auto path = (root / "cert.pem").string();
  ASSERT_TRUE(fs::WriteFileAtomic(path, "first"));
  ASSERT_TRUE(fs::WriteFileAtomic(path, std::string("second\0\r\n", 9)));
  EXPECT_EQ(*fs::ReadFile(path), std::string("second\0\r\n", 9));
  EXPECT_EQ(stdfs::status(path).permissions(), static_cast<stdfs::perms>(0600));
  EXPECT_EQ(names(root), std::set<std::string>{"cert.pem"});  // no temporary file left

  std::ofstream(root / "victim") << "precious";
  stdfs::create_symlink(root / "victim", root / "link");
  struct Case {
    std::string path, error;
  } cases[] = {
      {(root / "link").string(), "write " + (root / "link").string() + ": is a symbolic link"},
      {(root / "none/x.pem").string(), "write " + (root / "none/x.pem").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = fs::WriteFileAtomic(c.path, "new");
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(*fs::ReadFile((root / "victim").string()), "precious");
  EXPECT_TRUE(stdfs::is_symlink(root / "link"));
  EXPECT_EQ(names(root), (std::set<std::string>{"cert.pem", "link", "victim"}));
}

// A write cut off by a kill leaves its temporary file: found once its process is gone, never
// while it runs, and never a file that only looks a little like one.
TEST_F(FsTest, UnfinishedWritesAreThoseOfProcessesGone) {
  const std::string gone = "999999999";  // above any pid_max: no such process
  const std::string mine = std::to_string(::getpid());
  for (const std::string& name : std::vector<std::string>{
           ".state.json." + gone + "-0.tmp",    // found
           ".8-1.journal." + gone + "-12.tmp",  // found: the name itself holds a dash
           ".state.json." + mine + "-0.tmp",    // this process's own write
           ".state.json.1-0.tmp",               // a process that runs
           "state.json",                        // no temporary
           "state.json." + gone + "-0.tmp",     // no leading dot
           ".state.json." + gone + "-0.tmpx",   //
           ".state.json." + gone + "-x.tmp",    // no count
           ".state.json.x" + gone + "-0.tmp",   // no pid
           "." + gone + "-0.tmp",               // no name
       }) {
    std::ofstream(root / name) << "part";
  }
  auto found = fs::UnfinishedWrites(root.string());
  EXPECT_EQ(found, (std::vector<std::string>{(root / (".8-1.journal." + gone + "-12.tmp")).string(),
                                             (root / (".state.json." + gone + "-0.tmp")).string()}));
  EXPECT_TRUE(fs::UnfinishedWrites((root / "none").string()).empty());

  // Start-up looks in every folder below data/, never through a link to somewhere else.
  stdfs::create_directories(root / "certificates/a/cert");
  stdfs::create_directories(root / "elsewhere");
  stdfs::create_directory_symlink(root / "elsewhere", root / "certificates/link");
  auto folders = fs::FoldersBelow((root / "certificates").string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{(root / "certificates").string(), (root / "certificates/a").string(),
                                               (root / "certificates/a/cert").string()}));
  EXPECT_TRUE(fs::FoldersBelow((root / ".state.json.1-0.tmp").string()).empty());  // a file
}

TEST_F(FsTest, FailedCallsNameTheOperationThePathAndTheReason) {
  std::ofstream(root / "file") << "x";
  stdfs::create_directories(root / "dir");
  stdfs::create_symlink(root / "file", root / "link");
  auto at = [&](const char* rel) { return (root / rel).string(); };
  struct Case {
    const char* name;
    std::function<util::Status()> call;
    std::string error;  // empty: none
  } cases[] = {
      {"read a missing file",
       [&]() -> util::Status {
         if (auto r = fs::ReadFile(at("none")); !r) return util::Fail(r.error());
         return {};
       },
       "open " + at("none") + ": no such file or directory"},
      {"write into a missing folder", [&] { return fs::WriteFile(at("none/x"), "x"); },
       "open " + at("none/x") + ": no such file or directory"},
      {"write through a refused link", [&] { return fs::WriteFile(at("link"), "x", fs::FinalLink::refuse); },
       "open " + at("link") + ": too many levels of symbolic links"},
      {"flush a missing file", [&] { return fs::SyncFile(at("none")); },
       "flush " + at("none") + ": no such file or directory"},
      {"flush a missing folder", [&] { return fs::SyncDir(at("none")); },
       "flush " + at("none") + ": no such file or directory"},
      // procfs flushes nothing: a folder there is no error (its entries are as durable as they get),
      // a file is.
      {"flush a folder that cannot be flushed", [&] { return fs::SyncDir("/proc"); }, ""},
      {"flush a file that cannot be flushed", [&] { return fs::SyncFile("/proc/self/status"); },
       "flush /proc/self/status: invalid argument"},
      {"remove a folder as a file", [&] { return fs::RemoveFile(at("dir")); },
       "remove " + at("dir") + ": is a directory"},
      {"remove below a file: nothing is there", [&] { return fs::RemoveFile(at("file/x")); }, ""},
      {"remove what is not there", [&] { return fs::RemoveFile(at("none")); }, ""},
      // The standard library's own words, as they come.
      {"rename what is not there", [&] { return fs::Rename(at("none"), at("other")); },
       "rename " + at("none") + " " + at("other") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(*fs::ReadFile(at("file")), "x");
}

TEST_F(FsTest, AFullDiskLeavesTheOldFileAndNoPart) {
  SmallDisk disk(root / "disk", 32);
  REQUIRE_SMALL_DISK(disk);
  auto path = (root / "disk/chain.pem").string();
  ASSERT_TRUE(fs::WriteFileAtomic(path, "old chain"));
  for (size_t size : {size_t{40 * 1024}, size_t{1024 * 1024}}) {
    auto st = fs::WriteFileAtomic(path, std::string(size, 'c'));
    ASSERT_FALSE(st) << size;
    EXPECT_EQ(st.error().message(), "write " + path + ": no space left on device");
    EXPECT_EQ(*fs::ReadFile(path), "old chain");
    EXPECT_EQ(names(root / "disk"), std::set<std::string>{"chain.pem"});
  }
  // The space of the failed write is free again.
  EXPECT_TRUE(fs::WriteFileAtomic(path, std::string(20 * 1024, 'c')));
}

}  // namespace
