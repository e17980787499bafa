// The file facility's Windows half, run under Wine: the executable's path, backslash paths and
// drives, and a whole-file write that leaves nothing beside its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "util/exepath.hpp"
#include "util/fs.hpp"
#include "util/wincompat.hpp"

namespace {

TEST(WindowsPaths, BackslashesAndDrives) {
  auto exe = exepath::Get();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find(":\\"), std::string::npos) << *exe;
  EXPECT_TRUE(exe->ends_with("\\vastrel-tests.exe")) << *exe;
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"C:\\base", "config/.env", "C:\\base\\config\\.env"},
      {"C:\\base\\", "data/private/x_1", "C:\\base\\data\\private\\x_1"},
      {"C:\\base\\dir", "..\\other", "C:\\base\\other"},
      {"Z:\\a/b", "./c//d", "Z:\\a\\b\\c\\d"},
      // A share keeps its two leading separators; ".." stops at the share.
      {"\\\\server\\share\\agent", "config/.env", "\\\\server\\share\\agent\\config\\.env"},
      {"//server/share", "data", "\\\\server\\share\\data"},
      {"\\\\server\\share\\a", "..\\..\\..\\b", "\\\\server\\share\\b"},
      {"\\\\server\\share", "", "\\\\server\\share"},
      // So does a device path, with its drive.
      {"\\\\?\\C:\\base", "config/.env", "\\\\?\\C:\\base\\config\\.env"},
      {"\\\\?\\C:\\base\\x", "..\\..\\y", "\\\\?\\C:\\y"},
      {"\\\\.\\pipe", "name", "\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::Join(c.a, c.b), c.want);
}

TEST(WindowsFiles, AnAtomicWriteReplacesTheFileWholeAndLeavesNothingElse) {
  unit_test::TempDir temp("atomic");
  const std::string dir = temp.str();
  std::string path = dir + "\\cert.pfx";
  for (const std::string& content : {std::string("first"), std::string("second\0\r\n", 9)}) {
    auto st = fs::WriteFileAtomic(path, content);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*fs::ReadFile(path), content);
  }
  ASSERT_TRUE(fs::SyncFile(path));
  ASSERT_TRUE(fs::SyncDir(dir));
  auto missing = fs::WriteFileAtomic(dir + "\\none\\x.pem", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("write " + dir + "\\none\\x.pem: ", 0), 0u) << missing.error().message();
  // Only the file itself is left: no temporary file beside it.
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(std::filesystem::path(dir + "\\*").wstring().c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  EXPECT_EQ(names, std::vector<std::wstring>{L"cert.pfx"});
}

}  // namespace
