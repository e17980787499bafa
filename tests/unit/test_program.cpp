// The program to run for a name: PATH first, then the copy in a folder of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "util/envvar.hpp"
#include "util/exepath.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/program.hpp"

namespace {

// The test binary itself plays the shipped program: it lies in a known folder and runs anywhere.
class ProgramFind : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path exe(*exepath::Get());
    dir = exe.parent_path().string();
    name = exe.stem().string();
    saved = envvar::Lookup("PATH");
  }
  void TearDown() override {
    if (saved)
      envvar::Set("PATH", *saved);
    else
      envvar::Unset("PATH");
  }
  // A PATH that finds nothing (an empty one would mean the working folder).
  std::string nowhere() const { return fs::Join(dir, "no-such-folder"); }
  std::string dir, name;
  std::optional<std::string> saved;
};

TEST_F(ProgramFind, PathWinsThenTheFallbackFolder) {
  envvar::Set("PATH", dir);
  EXPECT_EQ(program::Find(name, nowhere()), name);

  envvar::Set("PATH", nowhere());
  std::string found = program::Find(name, dir);
  EXPECT_EQ(std::filesystem::path(found).parent_path(), std::filesystem::path(dir));
  EXPECT_EQ(std::filesystem::path(found).stem().string(), name);
  auto run = process::Run(found, {"--gtest_list_tests", "--gtest_filter=ProgramFind.*"}, process::Output::collect);
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_NE(run.output.find("PathWinsThenTheFallbackFolder"), std::string::npos) << run.output;
}

TEST_F(ProgramFind, NeitherThereKeepsTheSearchError) {
  envvar::Set("PATH", dir);
  std::string absent = "vastrel-no-such-program";
  EXPECT_EQ(program::Find(absent, dir), absent);
  auto direct = process::Run(absent, {}, process::Output::discard);
  auto found = process::Run(program::Find(absent, dir), {}, process::Output::discard);
  ASSERT_FALSE(direct.status);
  ASSERT_FALSE(found.status);
  EXPECT_EQ(found.status.error().message(), direct.status.error().message());
  EXPECT_NE(found.status.error().message().find("exec: \"vastrel-no-such-program\": executable file not found in "),
            std::string::npos);
}

}  // namespace
