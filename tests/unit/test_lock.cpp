/*
 * Checks an advisory lock file at a path. lock::Take returns a handle while it succeeds, or an
 * error whose held flag tells a lock another process holds from a path occupied by something other
 * than a lock file. lock::Holder reports the holding process's id, 0 when nobody holds it, and
 * takes nothing itself. A taken lock is given up when its handle leaves scope.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>

#include "tests/unit/temp_dir.hpp"
#include "util/lock.hpp"

namespace {

TEST(Lock, OneHolderAtATimeAndFreeAfterwards) {
  unit_test::TempDir dir{"lock"};
  const std::string path = dir.path("agent.lock");
  // Asking before the lock file exists is not an error: it reads as holder 0.
  auto none = lock::Holder(path);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0) << "no file yet: nobody holds it";
  {
    auto first = lock::Take(path);
    ASSERT_TRUE(first) << first.error().error.message();
    auto second = lock::Take(path);
    // Even within one process a second Take is refused while the first handle lives.
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_NE(second.error().error.message().find(path + " is held by process "), std::string::npos)
        << second.error().error.message();
    auto holder = lock::Holder(path);
    ASSERT_TRUE(holder) << holder.error().message();
    EXPECT_GT(*holder, 0);
    // The status query took nothing: the holder still holds it, a newcomer is still refused.
    EXPECT_FALSE(lock::Take(path));
  }
  // first has left its scope here, so the lock is free again.
  auto after = lock::Holder(path);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, 0);
  EXPECT_TRUE(lock::Take(path)) << "a lock given up is free again";
}

#ifndef _WIN32
TEST(Lock, SomethingElseInItsPlaceIsNamedNotHeld) {
  unit_test::TempDir dir{"lock"};
  const std::string path = dir.path("agent.lock");
  struct Case {
    const char* kind;
    std::function<void()> make;
  } cases[] = {
      {"a symbolic link", [&] { std::filesystem::create_symlink(dir.path("elsewhere"), path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  // Each case starts from an empty path, so the previous case's link, FIFO or folder never
  // remains.
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    c.make();
    auto taken = lock::Take(path);
    ASSERT_FALSE(taken) << c.kind;
    EXPECT_FALSE(taken.error().held) << c.kind;
    EXPECT_EQ(taken.error().error.message(), path + " is " + c.kind + "; remove it");
    // Had Take followed the symbolic link, it would have created the target file "elsewhere".
    EXPECT_FALSE(std::filesystem::exists(dir.path("elsewhere"))) << "a link is not followed";
  }
}
#endif

}  // namespace
