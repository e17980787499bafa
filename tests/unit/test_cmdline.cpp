#include <gtest/gtest.h>

#include "util/cmdline.hpp"

namespace {

TEST(CommandLine, QuotesLikeWindowsParsers) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(q"q)", R"(q\"q)"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no blank: backslashes stand as they are
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // doubled before the closing quote
      {R"(a\\"b)", R"(a\\\\\"b)"},            // doubled before an inner quote
      {R"(C:\Program Files\agent.exe)", R"("C:\Program Files\agent.exe")"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdline::EscapeArg(c.arg), c.want) << c.arg;
  EXPECT_EQ(cmdline::Join({"prog", "", "a b"}), R"(prog "" "a b")");
}

}  // namespace
