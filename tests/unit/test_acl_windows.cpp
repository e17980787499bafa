// The access lists' Windows half, run under Wine: folders only the service and administrators open.
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.hpp"
#include "util/acl.hpp"
#include "util/fs.hpp"
#include "util/wincompat.hpp"

namespace {

// Wine turns a DACL it is given into the POSIX mode (an entry for Everyone gives the "other"
// bits) and reads a DACL back from that mode, with an entry for the owner.
TEST(WindowsAcl, FoldersOnlyTheServiceAndAdministratorsOpen) {
  unit_test::TempDir dir("acl");
  const std::string base = dir.str();
  // A folder made the ordinary way inherits what lets every user in.
  const std::string open = fs::Join(base, "open");
  ASSERT_TRUE(fs::MakeDirs(open));
  auto readable = acl::ReadableByOthers(open);
  ASSERT_TRUE(readable) << readable.error().message();
  EXPECT_TRUE(*readable);
  auto changed = acl::Protect(open);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(*acl::ReadableByOthers(open));
  EXPECT_FALSE(*acl::Protect(open));  // once is enough

  const std::string made = fs::Join(base, "made");
  ASSERT_TRUE(acl::MakeProtectedDirs(fs::Join(made, "x_1\\new")));
  // (Windows passes a folder's DACL on to the files made inside; Wine gives them the umask's
  // mode instead, so only the folders are looked at here.)
  for (const char* p : {"", "x_1", "x_1\\new"}) {
    auto r = acl::ReadableByOthers(fs::Join(made, p));
    ASSERT_TRUE(r) << p << ": " << r.error().message();
    EXPECT_FALSE(*r) << p;
  }
  EXPECT_FALSE(*acl::Protect(made));
  auto first = acl::FirstReadableByOthers(made);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(*acl::FirstReadableByOthers(base), base);
}

}  // namespace
