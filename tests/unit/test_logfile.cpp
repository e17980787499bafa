#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/logfile.hpp"
#include "util/out.hpp"
#include "util/out_internal.hpp"

namespace {

namespace stdfs = std::filesystem;

// A fresh directory per test, left behind when the test fails.
class LogFileTest : public testing::Test {
 protected:
  unit_test::TempDir temp{"logfile"};
  std::string read(const std::string& p) const {
    auto r = fs::ReadFile(p);
    return r ? *r : "<missing>";
  }
  std::string gen(int n) const { return path + "." + std::to_string(n); }

  stdfs::path dir = temp.root();
  std::string path = (dir / "logs" / "agent.log").string();
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(LogFileTest, RotationKeepsFiveOldFilesAndTheNewestLineLive) {
  auto f = logfile::File::Open(path, {100, 5});
  ASSERT_TRUE(f) << f.error().message();
  // 8 bytes a line: twelve lines fill a file, the thirteenth moves it aside.
  for (int i = 0; i < 130; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %02d\n", i % 100);
    ASSERT_TRUE((*f)->Append(line));
    EXPECT_EQ(splitLines(read(path)).back(), std::string(line, 7)) << "after line " << i;
  }
  EXPECT_FALSE(stdfs::exists(gen(6)));
  std::vector<std::string> kept;
  for (int n = 5; n >= 0; --n) {
    std::string p = n ? gen(n) : path;
    ASSERT_TRUE(stdfs::exists(p)) << p;
    EXPECT_LE(stdfs::file_size(p), 100u) << p;
    for (auto& l : splitLines(read(p))) kept.push_back(l);
  }
  // Oldest to newest, the generations hold the last lines written without a gap.
  ASSERT_EQ(kept.size(), 5 * 12 + 130 % 12);
  for (size_t k = 0; k < kept.size(); ++k) {
    int i = static_cast<int>(130 - kept.size() + k);
    char want[16];
    std::snprintf(want, sizeof want, "line %02d", i % 100);
    EXPECT_EQ(kept[k], want) << "kept line " << k;
  }
}

TEST_F(LogFileTest, ReopenedFileCountsWhatItAlreadyHolds) {
  {
    auto f = logfile::File::Open(path, {100, 5});
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Append(std::string(95, 'a') + "\n"));
  }
  auto f = logfile::File::Open(path, {100, 5});
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Append("next line\n"));
  ASSERT_TRUE((*f)->Append("more\n"));
  EXPECT_EQ(read(gen(1)), std::string(95, 'a') + "\n");
  EXPECT_EQ(read(path), "next line\nmore\n");
}

TEST_F(LogFileTest, LineLongerThanTheLimitStandsWholeInAFileOfItsOwn) {
  auto f = logfile::File::Open(path, {100, 5});
  ASSERT_TRUE(f);
  std::string longLine = std::string(300, 'x') + "\n";
  ASSERT_TRUE((*f)->Append("short\n"));
  ASSERT_TRUE((*f)->Append(longLine));
  EXPECT_EQ(read(path), longLine);
  ASSERT_TRUE((*f)->Append("after\n"));
  EXPECT_EQ(read(path), "after\n");
  EXPECT_EQ(read(gen(1)), longLine);
  EXPECT_EQ(read(gen(2)), "short\n");
}

TEST_F(LogFileTest, AGenerationThatCannotMoveAsideLeavesTheLiveFileGrowing) {
  // The only old generation is a folder with a file in it: no removal or rename moves it.
  stdfs::create_directories(gen(1));
  std::ofstream(stdfs::path(gen(1)) / "in the way") << "x";
  auto f = logfile::File::Open(path, {20, 1});
  ASSERT_TRUE(f) << f.error().message();
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    std::string line = "line " + std::to_string(i) + " of ten\n";  // 15 bytes: two pass the limit
    auto st = (*f)->Append(line);
    ASSERT_TRUE(st) << st.error().message();
    expected += line;
    EXPECT_EQ(read(path), expected) << "every line stays, in order, in the live file";
  }
  EXPECT_EQ(read((stdfs::path(gen(1)) / "in the way").string()), "x");
  // Once the way is clear, the next line rotates: what the live file held moves aside whole.
  stdfs::remove_all(gen(1));
  ASSERT_TRUE((*f)->Append("next\n"));
  EXPECT_EQ(read(gen(1)), expected);
  EXPECT_EQ(read(path), "next\n");
}

TEST_F(LogFileTest, ALiveFileThatCannotBeOpenedAgainIsReportedLineByLineUntilItCan) {
  auto f = logfile::File::Open(path, {20, 2});
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Append("first line of it\n"));
  // The folder goes and a file takes its name; the open file still writes to the moved folder.
  std::error_code ec;
  stdfs::rename(dir / "logs", dir / "moved", ec);
  if (ec) GTEST_SKIP() << "this system moves no folder that holds an open file: " << ec.message();
  std::ofstream(dir / "logs") << "x";
  for (int i = 0; i < 2; ++i) {
    auto st = (*f)->Append("lost line\n");  // rotates first: 17 + 10 bytes pass the limit
    ASSERT_FALSE(st);
    // POSIX finds a file where a folder should be; Windows finds no such path.
    const std::string& text = st.error().message();
    EXPECT_TRUE(text == "open " + path + ": not a directory" || text == "open " + path + ": no such file or directory")
        << text;
  }
  EXPECT_EQ(read((dir / "moved/agent.log").string()), "first line of it\n");
  stdfs::remove(dir / "logs");
  stdfs::rename(dir / "moved", dir / "logs");
  ASSERT_TRUE((*f)->Append("back again\n"));
  EXPECT_EQ(read(path), "first line of it\nback again\n");  // reopened, then rotated at the next limit
  ASSERT_TRUE((*f)->Append("and on\n"));
  EXPECT_EQ(read(gen(1)), "first line of it\nback again\n");
  EXPECT_EQ(read(path), "and on\n");
}

TEST_F(LogFileTest, ServiceLogGetsEveryLineStampedAndNothingOnceDisabled) {
  ASSERT_TRUE(out::EnableLogFile(path));
  testing::internal::CaptureStdout();
  out::Line("plain line");
  out::Raw("block one\nblock two\n");
  out::ServiceLine("only in the service's logs", out::Level::info);
  std::string console = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStderr();
  out::LogLine("logger line");
  out::ErrLine("error line", out::Level::info);
  std::string errors = testing::internal::GetCapturedStderr();
  out::DisableLogFile();
  testing::internal::CaptureStdout();
  out::Line("after disabling");
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(console, "plain line\nblock one\nblock two\n");
  EXPECT_NE(errors.find(" logger line\n"), std::string::npos);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$)");
  std::vector<std::string> texts;
  for (const auto& line : splitLines(read(path))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    texts.push_back(m[1]);
  }
  // The logger's line carries the file's time stamp only, not a second one of its own.
  EXPECT_EQ(texts, (std::vector<std::string>{"plain line", "block one", "block two", "only in the service's logs",
                                             "logger line", "error line"}));
}

}  // namespace
