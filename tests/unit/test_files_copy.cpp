// The file installers' copy on every platform (the installers as a whole, with sh and
// openssl, are tested in test_files_core.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "app/installers/files/files.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::literals;

// Collects the message of the error and of each cause, outermost first; a success gives an empty
// list, so comparing it with an expected chain also fails when the call unexpectedly succeeds.
std::vector<std::string> chain(const util::Status& s) {
  std::vector<std::string> texts;
  if (s) return texts;
  for (const util::Error* e = &s.error(); e; e = e->cause()) texts.push_back(e->message());
  return texts;
}

class FilesCopy : public testing::Test {
 protected:
  void SetUp() override {
    source = dir.path("source.pem");
    // The sv literal keeps the embedded NUL and the CR LF, so every comparison below checks the
    // bytes exactly rather than text lines or a C string cut at the NUL.
    ASSERT_TRUE(fs::WriteFile(source, "NEW\r\nbytes\0kept"sv));
  }
  std::string path(const std::string& name) const { return dir.path(name); }

  unit_test::TempDir dir{"copy"};
  std::string source;
};

TEST_F(FilesCopy, ReplacesALongerDestinationWhole) {
  // 100000 bytes is far longer than the source, so any tail of the old content left behind would
  // show up in the comparison.
  ASSERT_TRUE(fs::WriteFile(path("dest.pem"), std::string(100000, 'o')));
  ASSERT_TRUE(files::CopyFile(source, path("dest.pem")));
  EXPECT_EQ(*fs::ReadFile(path("dest.pem")), *fs::ReadFile(source));
  // The key variant must copy the same bytes as a plain copy.
  ASSERT_TRUE(files::CopyFile(source, path("new.key"), files::KeyFile::yes));
  EXPECT_EQ(*fs::ReadFile(path("new.key")), *fs::ReadFile(source));
  // A large source arrives whole across several reads.
  std::string big(300000, 'b');
  // One differing byte in the middle catches a chunk that is dropped or repeated between reads.
  big[123456] = 'x';
  ASSERT_TRUE(fs::WriteFile(path("big"), big));
  ASSERT_TRUE(files::CopyFile(path("big"), path("dest.pem")));
  EXPECT_EQ(*fs::ReadFile(path("dest.pem")), big);
}

TEST_F(FilesCopy, FailuresNameTheStepAndThePath) {
  const std::string missing = path("missing.pem");
  // The chain has two entries: the step's words wrapping the failed open, and the open's own
  // message as its cause.
  EXPECT_EQ(chain(files::CopyFile(missing, path("d.pem"))),
            (std::vector<std::string>{"open source: open " + missing + ": no such file or directory",
                                      "open " + missing + ": no such file or directory"}));
  EXPECT_FALSE(fs::Exists(path("d.pem")));  // nothing is created when the source is missing

  const std::string nodir = fs::Join(path("nodir"), "d.pem");
  // A destination in a directory that does not exist fails at the create step, with the same
  // two-level chain.
  EXPECT_EQ(chain(files::CopyFile(source, nodir)),
            (std::vector<std::string>{"create destination: open " + nodir + ": no such file or directory",
                                      "open " + nodir + ": no such file or directory"}));
  EXPECT_FALSE(fs::Exists(path("nodir")));  // no directory is created
}

}  // namespace
