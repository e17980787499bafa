// The process facility's Windows half, run under Wine: process creation, PATH search, exit
// codes, the deadline's kill of the whole tree, the handles and the environment a program receives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "util/envvar.hpp"
#include "util/exepath.hpp"
#include "util/process.hpp"
#include "util/wincompat.hpp"

namespace {

using namespace std::chrono_literals;

std::string dirOf(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

std::string childPath() { return dirOf(*exepath::Get()) + "\\vastrel-testchild.exe"; }

TEST(WindowsProcess, ArgumentsArriveIntact) {
  const std::vector<std::string> args{"plain",
                                      "a b",
                                      "\ttab",
                                      "",
                                      "say \"hi\"",
                                      "trail\\",
                                      "dir with\\",
                                      "back\\\\\"q",
                                      "x\\y",
                                      "\xC3\xBCnic\xC3\xB8"
                                      "de",
                                      "  ",
                                      "\"",
                                      "\\\\"};
  std::vector<std::string> all{"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto o = process::Run(childPath(), all, process::Output::collect);
  ASSERT_TRUE(o.status) << o.status.error().message();
  std::string want;
  for (const auto& a : args) want += "<" + a + ">\n";
  EXPECT_EQ(o.output, want);
}

TEST(WindowsProcess, ExitCodesAndOutput) {
  struct Case {
    std::string code, error;
  } cases[] = {
      {"0", ""},
      {"3", "exit status 3"},
      {"65535", "exit status 65535"},
      {"65536", "exit status 0x10000"},
      {"0xC0000005", "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    auto o = process::Run(childPath(), {"exit", c.code}, process::Output::discard);
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.code;
  }
  auto o = process::Run(childPath(), {"interleave"}, process::Output::collect);
  EXPECT_EQ(o.output, "o1\ne1\no2\n");
}

TEST(WindowsProcess, PathSearchWithPathext) {
  std::string saved = envvar::Get("PATH");
  envvar::Set("PATH", "C:\\nowhere;" + dirOf(childPath()));
  auto found = process::Run("vastrel-testchild", {"exit", "4"}, process::Output::discard);
  auto missing = process::Run("vastrel-no-such-program", {}, process::Output::collect);
  envvar::Set("PATH", saved);
  ASSERT_FALSE(found.status);
  EXPECT_EQ(found.status.error().message(), "exit status 4");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "exec: \"vastrel-no-such-program\": executable file not found in %PATH%");
}

TEST(WindowsProcess, DeadlineKillsTheWholeTree) {
  auto start = std::chrono::steady_clock::now();
  auto o = process::Run(childPath(), {"grandchild"}, process::Output::collect, 1500ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.output, "started\n");
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "exit status 1");
  EXPECT_TRUE(o.timedOut);
  EXPECT_LT(took, 30s);  // not the grandchild's 60 s

  auto quick = process::Run(childPath(), {"exit", "0"}, process::Output::collect, 30s);
  EXPECT_TRUE(quick.status);
  EXPECT_FALSE(quick.timedOut);
}

// A holder of the output outside the job (here: this very process, handed a copy by the
// child) survives the kill; the output is given up two seconds after the deadline.
TEST(WindowsProcess, EscapedHolderOfTheOutputIsLeftAfterTheDrain) {
  auto start = std::chrono::steady_clock::now();
  auto o =
      process::Run(childPath(), {"hand-output", std::to_string(GetCurrentProcessId())}, process::Output::collect, 3s);
  auto took = std::chrono::steady_clock::now() - start;
  if (auto value = std::strtoull(o.output.c_str(), nullptr, 10); value != 0)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
  EXPECT_TRUE(o.timedOut);
  EXPECT_NE(o.output, "");
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "exit status 1");
  EXPECT_GE(took, 5s);   // the deadline and the full drain
  EXPECT_LT(took, 30s);  // not the child's 60 s, nor forever
}

// The child receives its standard handles and nothing else the agent holds inheritable.
TEST(WindowsProcess, ChildInheritsOnlyItsStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  auto o = process::Run(childPath(), {"write-handle", std::to_string(reinterpret_cast<uintptr_t>(writeEnd))},
                        process::Output::discard);
  CloseHandle(writeEnd);
  // The child has ended: a read finds its "leak", or at once the end of an empty pipe.
  char buf[16];
  DWORD got = 0;
  bool read = ReadFile(readEnd, buf, sizeof buf, &got, nullptr);
  CloseHandle(readEnd);
  EXPECT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(std::string(buf, read ? got : 0), "");  // the child could not write to our pipe
}

// The withheld variable is found whatever the letter case of its name, as Windows finds it.
TEST(WindowsProcess, WithheldVariableNeverReachesTheProgram) {
  envvar::Set("VASTREL_TEST_WITHHELD", "secret");
  envvar::Set("VASTREL_TEST_KEPT", "kept");
  process::WithholdFromChildren("Vastrel_Test_Withheld");
  auto o = process::Run("cmd", {"/c", "echo [%VASTREL_TEST_WITHHELD%][%VASTREL_TEST_KEPT%]"}, process::Output::collect);
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.output, "[%VASTREL_TEST_WITHHELD%][kept]\r\n");
  EXPECT_EQ(envvar::Get("VASTREL_TEST_WITHHELD"), "secret");
  envvar::Unset("VASTREL_TEST_WITHHELD");
  envvar::Unset("VASTREL_TEST_KEPT");
}

}  // namespace
