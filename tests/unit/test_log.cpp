/*
 * Checks that logging::Info and logging::Error each write exactly one line to standard error,
 * stamped with date, time and the level in brackets. The text goes out literally, braces included,
 * and an empty message still yields a whole line.
 */
#include <gtest/gtest.h>

#include <regex>

#include "util/log.hpp"

namespace {

TEST(Log, OneLineEachOnStandardErrorWithTimeAndLevel) {
  testing::internal::CaptureStderr();
  logging::Info("✅ Found {} HTTPS bindings");
  logging::Error("❌ IIS validation failed: exit status 1");
  logging::Info("");
  std::string err = testing::internal::GetCapturedStderr();

  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[(info|error)\] [^\n]*\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) lines.push_back(it->str());
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0] + lines[1] + lines[2], err);  // nothing else, no carriage return
  // Braces are message text, not a format.
  EXPECT_EQ(lines[0].substr(20), "[info] ✅ Found {} HTTPS bindings\n");
  // substr(20) skips the stamp "YYYY/MM/DD HH:MM:SS ", which is 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(lines[1].substr(20), "[error] ❌ IIS validation failed: exit status 1\n");
  EXPECT_EQ(lines[2].substr(20), "[info] \n");
}

}  // namespace
