#include <gtest/gtest.h>

#include "util/envvar.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Process, OutcomesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // "" for success
  } cases[] = {
      {{"-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", ""},
      {{"-c", "exit 3"}, "", "exit status 3"},
      {{"-c", "kill -TERM $$"}, "", "signal: terminated"},
      {{"-c", "kill -KILL $$"}, "", "signal: killed"},
      {{"-c", "read line; echo \"[$line]\""}, "[]\n", ""},  // standard input is empty
      {{"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "\"q\"", "x\\"}, "a b||\"q\"|x\\|", ""},
  };
  for (const auto& c : cases) {
    auto o = process::Run("sh", c.args, process::Output::collect);
    EXPECT_EQ(o.output, c.output) << c.args[1];
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.args[1];
  }
}

TEST(Process, DiscardedOutputAndMissingProgram) {
  auto o = process::Run("sh", {"-c", "echo hidden; exit 2"}, process::Output::discard);
  EXPECT_EQ(o.output, "");
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "exit status 2");

  auto missing = process::Run("no-such-program-vastrel", {}, process::Output::collect);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "exec: \"no-such-program-vastrel\": executable file not found in $PATH");
}

TEST(Process, DeadlineKillsTheProgramAndWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it must die with the program.
  auto o = process::Run("sh", {"-c", "sleep 30 & echo started; sleep 30"}, process::Output::collect, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.output, "started\n");
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "signal: killed");
  EXPECT_LT(took, 10s);

  auto quiet = process::Run("sleep", {"30"}, process::Output::discard, 200ms);
  ASSERT_FALSE(quiet.status);
  EXPECT_EQ(quiet.status.error().message(), "signal: killed");
}

}  // namespace
