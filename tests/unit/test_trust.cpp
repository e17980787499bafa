// Who may change what steers the agent: one entry's owner and write bits, a folder tree, and the
// chain from a journal up to the base folder, with real folders, owners and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "temp_dir.hpp"
#include "util/trust.hpp"

namespace {

namespace stdfs = std::filesystem;

// The uid given to folders and links that must belong to another account. The message checked
// below quotes this number, and the chown and lchown calls that use it need root.
constexpr uid_t kNobody = 65534;

// Fails the test if the check itself errors, as opposed to merely finding a problem. Returns the
// finding, or nothing when the entry passes or the check failed.
std::optional<trust::Finding> check(const stdfs::path& p, trust::Sticky sticky = trust::Sticky::refuse) {
  auto r = trust::Check(p.string(), sticky);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

// SetUp sets the fresh temporary root to 0755. The chain test later opens the root and restores
// it.
class Trust : public testing::Test {
 protected:
  unit_test::TempDir temp{"trust"};
  stdfs::path root = temp.root();
  void SetUp() override { ::chmod(root.c_str(), 0755); }
  // Creates the folder, with any missing parents, under the root, then sets its mode. chmod runs
  // after creation because the process umask would narrow the mode given at creation, but it does
  // not narrow chmod.
  stdfs::path dir(const std::string& name, unsigned mode) {
    stdfs::path p = root / name;
    stdfs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(Trust, OneEntryTheModesAndOwnersThatLetAnotherAccountIn) {
  const bool asRoot = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<stdfs::path()> make;
    trust::Sticky sticky;
    const char* problem;  // the finding's text after the path; null when none
    const char* remedy;   // its command before the path
  };
  // Each case builds its entry through make inside the loop, under a name of its own. 0773 has the
  // group and other write bits without the sticky bit, so it is reported even with Sticky::allow,
  // while 01777 passes only under allow.
  const Case cases[] = {
      {"a folder of the agent's alone", [&] { return dir("own", 0700); }, trust::Sticky::refuse, nullptr, nullptr},
      {"a folder others may read", [&] { return dir("read", 0755); }, trust::Sticky::refuse, nullptr, nullptr},
      {"a folder its group may write", [&] { return dir("group", 0770); }, trust::Sticky::refuse,
       " can be written by its group", "chmod go-w "},
      {"a folder every account may write", [&] { return dir("all", 0777); }, trust::Sticky::refuse,
       " can be written by its group and every account", "chmod go-w "},
      {"a sticky shared folder where it is refused", [&] { return dir("sticky", 01777); }, trust::Sticky::refuse,
       " can be written by its group and every account", "chmod go-w "},
      {"a sticky shared folder where it is allowed", [&] { return dir("sticky2", 01777); }, trust::Sticky::allow,
       nullptr, nullptr},
      {"a shared folder without the sticky bit, even where sticky ones are allowed", [&] { return dir("open", 0773); },
       trust::Sticky::allow, " can be written by its group and every account", "chmod go-w "},
      {"a file others may write",
       [&] {
         auto p = root / "file";
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0646);
         return p;
       },
       trust::Sticky::refuse, " can be written by every account", "chmod go-w "},
      {"a link of the agent's to an open folder (the link alone is looked at)",
       [&] {
         auto p = root / "link";
         // The target is 0777, yet no finding is expected, because the agent's own link is judged
         // and not the folder it leads to.
         stdfs::create_directory_symlink(dir("target", 0777), p);
         return p;
       },
       trust::Sticky::refuse, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path p = c.make();
    auto f = check(p, c.sticky);
    if (!c.problem) {
      // The streamed text is evaluated only when the expectation fails, that is, when f holds a
      // finding, so f->problem is never read from an empty optional.
      EXPECT_FALSE(f) << f->problem;
      continue;
    }
    ASSERT_TRUE(f);
    // Only the end is compared, because the text before the path names the kind of entry, such as
    // "folder ". The remedy is the command followed by the path, for example "chmod go-w " plus p.
    EXPECT_TRUE(f->problem.ends_with(p.string() + c.problem)) << f->problem;
    EXPECT_EQ(f->remedy, c.remedy + p.string());
  }
  // The skip comes after the table, so an account other than root still runs every case above.
  if (!asRoot) GTEST_SKIP() << "owners other than the agent's need root";
  // Another account's folder, and its link: each is named with the account and the chown.
  auto theirs = dir("theirs", 0700);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  auto f = check(theirs);
  ASSERT_TRUE(f);
  // 7 is the length of "folder ".
  EXPECT_EQ(f->problem.substr(0, 7), "folder ");
  EXPECT_NE(f->problem.find(theirs.string() + " belongs to "), std::string::npos) << f->problem;
  EXPECT_NE(f->problem.find("(uid 65534), not to root or the agent's account"), std::string::npos) << f->problem;
  EXPECT_EQ(f->remedy, "chown root " + theirs.string());
  auto link = root / "their link";
  stdfs::create_directory_symlink(dir("plain", 0700), link);
  ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  f = check(link);
  ASSERT_TRUE(f);
  // 14 is the length of "symbolic link ". Unlike the folder remedy above, the link's remedy quotes
  // the path because "their link" holds a blank.
  EXPECT_EQ(f->problem.substr(0, 14 + link.string().size()), "symbolic link " + link.string());
  EXPECT_EQ(f->remedy, "chown root '" + link.string() + "'");  // quoted: the name holds a blank
}

TEST_F(Trust, ATreeIsCheckedWhereItsLinkLeadsAndEveryFolderBelow) {
  auto elsewhere = dir("elsewhere", 0700);
  dir("elsewhere/private/ok", 0700);
  auto open = dir("elsewhere/private/open", 0757);
  auto data = root / "data";
  stdfs::create_directory_symlink(elsewhere, data);
  auto found = trust::CheckTree(data.string());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  // open is 0757, so only other accounts may write it and the message leaves out the group. The
  // walk reaches it through the data link.
  EXPECT_EQ((*found)[0].problem, "folder " + open.string() + " can be written by every account");

  ::chmod(elsewhere.c_str(), 0777);
  // Opening elsewhere adds a second problem on top of open. A limit of 1 keeps just the first,
  // which is elsewhere itself.
  found = trust::CheckTree(data.string(), 1);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u) << "the limit holds";
  EXPECT_EQ((*found)[0].problem, "folder " + elsewhere.string() + " can be written by its group and every account");

  // A path that does not exist yields an empty list, not an error.
  found = trust::CheckTree((root / "missing").string());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(Trust, TheChainFromAFileUpToTheBaseFolder) {
  auto base = dir("base", 0755);
  auto journal = dir("base/data/journal", 0700);
  auto file = journal / "1-1-1.journal";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0600);
  // Returns the chain's problem text, or an empty string when the chain passes or the check
  // errored.
  auto chain = [&](const stdfs::path& top) {
    auto r = trust::CheckChain(file.string(), top.string());
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? (*r)->problem : std::string();
  };
  EXPECT_EQ(chain(base), "");
  // Above the base folder nothing is asked: the temporary folder of the tests is shared.
  ::chmod(root.c_str(), 0777);
  EXPECT_EQ(chain(base), "");
  ::chmod(root.c_str(), 0755);
  // Each folder from base down to journal is opened in turn with the sticky bit and then restored,
  // so each run has one finding. The call passes no Sticky argument, and the sticky bit is still
  // reported.
  for (const auto& open : {base, base / "data", journal}) {
    ::chmod(open.c_str(), 01777);  // inside the agent's folders not even a sticky one will do
    EXPECT_EQ(chain(base), "folder " + open.string() + " can be written by its group and every account");
    ::chmod(open.c_str(), 0755);
  }
  ::chmod(file.c_str(), 0620);
  // A file's message has no "folder " prefix, unlike a folder's.
  EXPECT_EQ(chain(base), file.string() + " can be written by its group");
  ::chmod(file.c_str(), 0600);
  // data/ a link elsewhere: the folders it leads to, and every one above them.
  auto outside = dir("outside/data", 0700);
  stdfs::create_directories(outside / "journal");
  auto moved = outside / "journal" / "1-1-1.journal";
  std::ofstream(moved) << "x";
  ::chmod(moved.c_str(), 0600);
  auto r = trust::CheckChain(moved.string(), base.string());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << (*r)->problem;
  ::chmod((root / "outside").c_str(), 0777);
  r = trust::CheckChain(moved.string(), base.string());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->problem, "folder " + (root / "outside").string() + " can be written by its group and every account");
}

}  // namespace
