// The command runner on real programs: sh on POSIX; on Windows (under Wine) the project's test
// child. Slow outside programs ("iisreset", "powershell") are played by stand-ins on PATH that
// sleep far beyond any deadline here, since the time-out message names the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/runner/runner.hpp"
#include "temp_dir.hpp"
#include "util/envvar.hpp"
#include "util/exepath.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// A program name and its arguments as handed to the runner; the name is also the first word of a
// time-out message.
struct Program {
  std::string name;
  std::vector<std::string> args;
};

#ifdef _WIN32
constexpr char kPathSep = ';';
const std::string kNotFound = "executable file not found in %PATH%";
// The test child: see tests/winchild/child.cpp.
Program failingWithText() { return {"vastrel-testchild", {"stderr", "problem", "1"}}; }
Program warningOnly() { return {"vastrel-testchild", {"stderr", "warning", "0"}}; }
Program bothStreams() { return {"vastrel-testchild", {"interleave"}}; }
const std::string kBothStreamsOutput = "o1\ne1\no2\n";
Program grandchildHoldingThePipe() { return {"vastrel-testchild", {"grandchild"}}; }
// "BEGIN", `n` times "x", "END", then exit status 1.
Program bulk(size_t n) { return {"vastrel-testchild", {"bulk", std::to_string(n)}}; }
// Starting a process under Wine takes a while: time enough for the grandchild to be started.
constexpr std::chrono::milliseconds kGrandchildTimeout = 2s;
constexpr auto kGrandchildWithin = 20s;  // the grandchild would sleep 60 s

void placeStandIns(const stdfs::path& dir) {
  auto child = stdfs::path(*exepath::Get()).parent_path() / "vastrel-testchild.exe";
  for (const char* name : {"iisreset.exe", "powershell.exe"}) stdfs::copy_file(child, dir / name);
}
// The test executable's own directory goes on PATH so that the name "vastrel-testchild" resolves.
std::string extraPath() { return stdfs::path(*exepath::Get()).parent_path().string(); }
#else
constexpr char kPathSep = ':';
const std::string kNotFound = "executable file not found in $PATH";
Program failingWithText() { return {"sh", {"-c", "echo problem >&2; exit 1"}}; }
Program warningOnly() { return {"sh", {"-c", "echo warning >&2"}}; }
Program bothStreams() { return {"sh", {"-c", "printf 'o1\\r\\n'; printf 'e1\\n' >&2; printf 'o2'"}}; }
// The expected text keeps the "\r\n" and the missing final newline as printed, so the runner must
// hand bytes through without turning line ends or adding a newline; standard error lands between
// the two standard-output writes in the order written.
const std::string kBothStreamsOutput = "o1\r\ne1\no2";
// The background sleep keeps the output pipe open after the shell is ended at the deadline, so
// this case shows the runner returning within kGrandchildWithin rather than waiting for end of
// file.
Program grandchildHoldingThePipe() { return {"sh", {"-c", "sleep 30 & echo started; sleep 30"}}; }
Program bulk(size_t n) {
  // head and tr turn n zero bytes into n "x" characters, so the program prints n + 8 bytes in all:
  // 5 for BEGIN and 3 for END.
  return {"sh", {"-c", "printf BEGIN; head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x; printf END; exit 1"}};
}
// The deadline is short on POSIX, where starting sh is quick; kGrandchildWithin stays well below
// the grandchild's 30 s sleep.
constexpr std::chrono::milliseconds kGrandchildTimeout = 300ms;
constexpr auto kGrandchildWithin = 4s;  // the grandchild would sleep 30 s

void placeStandIns(const stdfs::path& dir) {
  for (const char* name : {"iisreset", "powershell"}) {
    ASSERT_TRUE(fs::WriteFile((dir / name).string(), "#!/bin/sh\nexec sleep 30\n"));
    stdfs::permissions(dir / name, stdfs::perms::owner_all);
  }
}
// sh is already on PATH here, so no directory is added.
std::string extraPath() { return {}; }
#endif

// Slow stand-ins first on PATH for the length of a test.
class Runner : public testing::Test {
 protected:
  void SetUp() override {
    placeStandIns(dir_.root());
    savedPath_ = envvar::Lookup("PATH");
    std::string path = dir_.str();
    if (auto extra = extraPath(); !extra.empty()) path += kPathSep + extra;
    envvar::Set("PATH", path + kPathSep + savedPath_.value_or(""));
  }
  void TearDown() override {
    // The PATH saved in SetUp is put back only when one was found.
    if (savedPath_) envvar::Set("PATH", *savedPath_);
  }

 private:
  unit_test::TempDir dir_{"console"};
  std::optional<std::string> savedPath_;
};

TEST_F(Runner, OutcomesOfOneCommand) {
  // A script holding a newline, a tab and "\r\n" checks that the time-out message quotes arguments
  // byte for byte.
  const std::string script = "Import-Module WebAdministration\n\t$b = Get-WebBinding\r\nWrite-Output $b";
  struct Case {
    const char* what;
    Program program;
    std::chrono::milliseconds timeout;
    std::string output;
    std::string error;  // "" for none
    // An upper bound on wall time for the whole call, well above the deadline.
    std::chrono::seconds within;
  } cases[] = {
      {"exit status with output", failingWithText(), 20s, "problem\n", "exit status 1", 15s},
      {"standard error, status 0", warningOnly(), 20s, "warning\n", "", 15s},
      {"both streams in order, bytes unchanged", bothStreams(), 20s, kBothStreamsOutput, "", 15s},
      {"a grandchild holds the output past the deadline", grandchildHoldingThePipe(), kGrandchildTimeout, "",
       "Command timed out after " + runner::FormatDuration(kGrandchildTimeout) + ": " +
           grandchildHoldingThePipe().name + " " +
           [] {
             std::string joined;
             // Arguments are joined with single spaces and no quoting, as the message writes them:
             // {"-c", "x y"} gives "-c x y".
             for (const auto& a : grandchildHoldingThePipe().args) joined += (joined.empty() ? "" : " ") + a;
             return joined;
           }(),
       kGrandchildWithin},
      {"a name PATH does not resolve",
       {"vastrel-no-such-program", {"x"}},
       20s,
       "",
       "exec: \"vastrel-no-such-program\": " + kNotFound,
       5s},
      {"no arguments: the name and one blank",
       {"iisreset", {}},
       300ms,
       "",
       "Command timed out after 300ms: iisreset ",
       8s},
      {"a script keeps its line breaks and tabs",
       {"powershell", {"-Command", script}},
       300ms,
       "",
       "Command timed out after 300ms: powershell -Command " + script,
       8s},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto r = runner::ExecuteWithTimeout(c.timeout, c.program.name, c.program.args);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.output, c.output) << c.what;
    // An empty string stands for success; otherwise the error's message must match exactly.
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error) << c.what;
    EXPECT_LT(took, c.within) << c.what;
  }
}

TEST_F(Runner, ExecuteCollectsTheOutputOfAProgramThatEnds) {
  // Execute takes no deadline, so only a program that ends by itself is run through it.
  auto r = runner::Execute(warningOnly().name, warningOnly().args);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.output, "warning\n");
}

TEST_F(Runner, OutputBeyondOneMebibyteKeepsItsHeadAndTail) {
  constexpr size_t kHalf = 512 * 1024;
  // With kHalf = 524288 the second case prints 3145736 bytes; 1048576 are kept, half at each end,
  // so 2097160 are left out. The head is "BEGIN" plus 524283 x, the tail 524285 x plus "END".
  const std::string marker = "\n... " + std::to_string(3 * 1024 * 1024 + 8 - 2 * kHalf) + " bytes left out ...\n";
  struct Case {
    size_t xs;  // the program prints "BEGIN", this many "x", "END"
    std::string want;
  } cases[] = {
      {2 * kHalf - 8, "BEGIN" + std::string(2 * kHalf - 8, 'x') + "END"},  // exactly 1 MiB: whole
      {3 * 1024 * 1024, "BEGIN" + std::string(kHalf - 5, 'x') + marker + std::string(kHalf - 3, 'x') + "END"},
  };
  for (const auto& c : cases) {
    auto r = runner::Execute(bulk(c.xs).name, bulk(c.xs).args);
    // The exit status is still reported when the output has been cut.
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "exit status 1");
    EXPECT_EQ(r.output.size(), c.want.size()) << c.xs;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both megabyte strings; the size
    // check above shows how far apart they are.
    EXPECT_TRUE(r.output == c.want) << c.xs;
  }
}

TEST(RunnerQuote, AMessageQuotesAtMost64KiB) {
  std::string long5MB = "first line\n" + std::string(5'000'000, 'o') + "\nlast line";
  std::string quoted = runner::Quote(long5MB);
  EXPECT_EQ(quoted.substr(0, 11), "first line\n");
  EXPECT_EQ(quoted.substr(quoted.size() - 10), "\nlast line");
  // The text is 11 + 5000000 + 10 = 5000021 bytes; 65536 are kept, so the marker counts 4934485
  // left out.
  std::string marker = "\n... " + std::to_string(long5MB.size() - 64 * 1024) + " bytes left out ...\n";
  EXPECT_EQ(quoted.size(), 64 * 1024 + marker.size());
  EXPECT_NE(quoted.find(marker), std::string::npos);
  std::string fits(64 * 1024, 'y');
  // Text of exactly 64 KiB is returned whole: the limit is inclusive.
  EXPECT_EQ(runner::Quote(fits), fits);
}

TEST(RunnerDuration, WrittenWithUnitLetters) {
  struct Case {
    std::chrono::milliseconds d;
    const char* text;
  } cases[] = {
      {180s, "3m0s"},    {90s, "1m30s"},    {500ms, "500ms"},     {2h, "2h0m0s"},    {1500ms, "1.5s"},
      {0ms, "0s"},       {1ms, "1ms"},      {1s, "1s"},           {1050ms, "1.05s"}, {61001ms, "1m1.001s"},
      {3723s, "1h2m3s"}, {3600s, "1h0m0s"}, {59999ms, "59.999s"},
  };
  // Units below the largest are written even when zero ("2h0m0s"), trailing zeros of a fraction
  // are dropped ("1.05s"), and anything under a second is in ms.
  for (const auto& c : cases) EXPECT_EQ(runner::FormatDuration(c.d), c.text) << c.d.count();
}

// A command line through the platform's shell: the variables it is given (one of them in place
// of the agent's own of that name), its status, a line whose quotes reach the program as typed,
// and a time-out that keeps what was printed before it.
TEST_F(Runner, ShellCommandsWithVariables) {
  // Set before the cases so that extra's value of the same name can be seen to replace it for the
  // command only.
  envvar::Set("VASTREL_TEST_PRESET", "agent's");
#ifdef _WIN32
  const std::string showVariables = "echo [%VASTREL_TEST_A%][%VASTREL_TEST_PRESET%]";
  const std::string failing = "echo oops& exit /b 3";
  const std::string quoted = "vastrel-testchild args \"a b\" c";
  const std::string slow = "echo started& vastrel-testchild sleep 30000";
#else
  const std::string showVariables = "echo \"[$VASTREL_TEST_A][$VASTREL_TEST_PRESET]\"";
  const std::string failing = "echo oops; exit 3";
  // printf prints each argument in angle brackets, so "<a b>" shows the quoted words arriving as
  // one argument.
  const std::string quoted = "printf '<%s>\\n' \"a b\" c";
  const std::string slow = "echo started; sleep 30";
#endif
  // "one two" checks that a value with a space reaches the command whole.
  const process::Environment extra{{"VASTREL_TEST_A", "one two"}, {"VASTREL_TEST_PRESET", "given"}};
  struct Case {
    std::string line;
    std::chrono::milliseconds timeout;
    std::string output;  // line ends aside
    std::string error;   // "" for none
  } cases[] = {
      {showVariables, 20s, "[one two][given]\n", ""},
      {failing, 20s, "oops\n", "exit status 3"},
      {quoted, 20s, "<a b>\n<c>\n", ""},
      {slow, kGrandchildTimeout, "started\n",
       "Command timed out after " + runner::FormatDuration(kGrandchildTimeout) + ": " + process::ShellText(slow)},
  };
  for (const auto& c : cases) {
    auto r = runner::ExecuteShell(c.timeout, c.line, extra);
    std::string output = r.output;
    // Carriage returns are dropped so one expected text serves both platforms' line ends.
    std::erase(output, '\r');
    EXPECT_EQ(output, c.output) << c.line;
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error) << c.line;
  }
  // ExecuteShell gives its variables to the command only; the process's own value is unchanged.
  EXPECT_EQ(envvar::Get("VASTREL_TEST_PRESET"), "agent's");  // the agent's own stays
  envvar::Unset("VASTREL_TEST_PRESET");
}

TEST(RunnerTimeout, WholeSecondsUpToAnHour) {
  struct Case {
    const char* text;
    long long seconds;  // 0: refused
  } cases[] = {
      {"1", 1},  {"180", 180}, {"3600", 3600}, {"0180", 180}, {"0", 0},  {"3601", 0},  {"", 0},
      {"5m", 0}, {" 7", 0},    {"+5", 0},      {"1e3", 0},    {"-1", 0}, {"99999", 0}, {"1.5", 0},
  };
  for (const auto& c : cases) {
    auto t = runner::ParseTimeout(c.text);
    if (c.seconds == 0) {
      ASSERT_FALSE(t) << c.text;
      // Any refused text, the empty one included, is echoed at the start of the same message.
      EXPECT_EQ(t.error().message(), std::string(c.text) + " is not a whole number of seconds from 1 to 3600");
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(*t, std::chrono::seconds(c.seconds)) << c.text;
    }
  }
}

}  // namespace
