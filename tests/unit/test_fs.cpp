#include <gtest/gtest.h>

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
