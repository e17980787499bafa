#include <gtest/gtest.h>

#include "tests/unit/temp_dir.hpp"
#include "util/lock.hpp"

namespace {

TEST(Lock, OneHolderAtATimeAndFreeAfterwards) {
  unit_test::TempDir dir{"lock"};
  const std::string path = dir.path("agent.lock");
  auto none = lock::Holder(path);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0) << "no file yet: nobody holds it";
  {
    auto first = lock::Take(path);
    ASSERT_TRUE(first) << first.error().message();
    auto second = lock::Take(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find(path + " is held by process "), std::string::npos)
        << second.error().message();
    auto holder = lock::Holder(path);
    ASSERT_TRUE(holder) << holder.error().message();
    EXPECT_GT(*holder, 0);
    // The status query took nothing: the holder still holds it, a newcomer is still refused.
    EXPECT_FALSE(lock::Take(path));
  }
  auto after = lock::Holder(path);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, 0);
  EXPECT_TRUE(lock::Take(path)) << "a lock given up is free again";
}

}  // namespace
