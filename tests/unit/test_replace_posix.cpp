// Replacing a file whole through a temporary file beside it, and putting it back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "small_disk.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/replace.hpp"

namespace {

namespace stdfs = std::filesystem;

// A snapshot of a file's bytes, permission bits and owner; the defaulted equality lets a test
// compare a whole before-and-after state in one check.
struct Info {
  std::string bytes;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Info&) const = default;
};

// Uses stat, not lstat, so a path through a symbolic link reports the file at its end; masking
// with 07777 keeps permission and special bits, so a st_mode of 0100640 becomes 0640.
Info info(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {"<missing>", 0, 0, 0};
  auto bytes = fs::ReadFile(p.string());
  return {bytes ? *bytes : "<unreadable>", static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// SetUp saves the caller's umask and sets 022, and TearDown puts it back, so a test that changes
// the mask cannot affect later tests.
class Replace : public testing::Test {
 protected:
  void SetUp() override { oldMask = ::umask(022); }
  void TearDown() override { ::umask(oldMask); }
  // Sorted so that comparing with an expected list does not depend on the order the directory
  // iterator returns.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : stdfs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  // Declared before `dir`, and members are built in declaration order, so `temp.root()` reads a
  // folder that already exists.
  unit_test::TempDir temp{"replace"};
  stdfs::path dir = temp.root();
  mode_t oldMask = 0;
};

TEST_F(Replace, KeepsBitsAndOwnerAndPutsBackExactly) {
  const auto path = dir / "cert.pem";
  ASSERT_TRUE(fs::WriteFile(path.string(), std::string(9000, 'o')));
  ::chmod(path.c_str(), 0640);
  // Another owner where the test may give one away (as root); the replacement keeps it.
  if (::geteuid() == 0) {
    // Only root may give a file away; otherwise `before` keeps the test's own account, and the
    // later checks still hold.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  const Info before = info(path);

  // The mode argument is 0666, yet the commit below keeps 0640: an existing file keeps its own
  // bits and owner.
  auto r = fs::Replacement::Prepare(path.string(), 0666);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Existed());
  EXPECT_EQ(info(path), before);  // preparing changes nothing
  ASSERT_TRUE(r->Commit("new"));
  // Parenthesized because the commas of a braced initializer would otherwise split the macro's
  // arguments.
  EXPECT_EQ(info(path), (Info{"new", 0640, before.uid, before.gid}));
  ASSERT_TRUE(r->Restore());
  EXPECT_EQ(info(path), before);
  ASSERT_TRUE(r->Restore());  // a second restore has nothing to do
  EXPECT_EQ(info(path), before);
  // A second replacement of the same file; once committed, the folder holds the target and the
  // previous file kept aside.
  r = fs::Replacement::Prepare(path.string(), 0666);
  ASSERT_TRUE(r->Commit("kept"));
  EXPECT_EQ(names().size(), 2u);  // the previous file is kept aside until the replacement goes
  // Assigning an error destroys the held Replacement, and with it the previous file, which leaves
  // only the target.
  r = std::unexpected(util::Error("done"));
  EXPECT_EQ(names(), std::vector<std::string>{"cert.pem"});
  EXPECT_EQ(info(path).bytes, "kept");
}

// With mask 077, a plain create asking for 0644 would get 0600; expecting 0644 under every mask
// shows the mode is set outright.
TEST_F(Replace, NewFilesTakeTheirModeWhateverTheUmaskAndGoAwayOnRestore) {
  for (mode_t mask : {000, 002, 077}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    auto cert = fs::Replacement::Prepare((dir / "new.pem").string(), 0644);
    auto key = fs::Replacement::Prepare((dir / "new.key").string(), 0600);
    ASSERT_TRUE(cert && key);
    EXPECT_FALSE(cert->Existed());
    ASSERT_TRUE(cert->Commit("c"));
    ASSERT_TRUE(key->Commit("k"));
    EXPECT_EQ(info(dir / "new.pem").mode, 0644u);
    EXPECT_EQ(info(dir / "new.key").mode, 0600u);
    // Restoring a file that did not exist removes it; both replacements are then dropped, so their
    // side files go too and the folder ends empty.
    ASSERT_TRUE(key->Restore());
    ASSERT_TRUE(cert->Restore());
    cert = std::unexpected(util::Error("done"));
    key = std::unexpected(util::Error("done"));
    EXPECT_TRUE(names().empty());
  }
}

// The chain cert.pem, link1, real/cert.pem is resolved to its end: Target() names the real file,
// the commit writes there, and both links stay links.
TEST_F(Replace, ALinkStaysAndItsFileIsReplaced) {
  stdfs::create_directories(dir / "real");
  ASSERT_TRUE(fs::WriteFile((dir / "real" / "cert.pem").string(), "old"));
  stdfs::create_symlink("real/cert.pem", dir / "link1");
  stdfs::create_symlink("link1", dir / "cert.pem");  // a link to a link
  auto r = fs::Replacement::Prepare((dir / "cert.pem").string(), 0666);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Target(), (dir / "real" / "cert.pem").string());
  ASSERT_TRUE(r->Commit("new"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "cert.pem"));
  EXPECT_EQ(*fs::ReadFile((dir / "cert.pem").string()), "new");
  ASSERT_TRUE(r->Restore());
  EXPECT_EQ(*fs::ReadFile((dir / "real" / "cert.pem").string()), "old");
  // A dangling link: the file appears where it points.
  stdfs::create_symlink("real/absent.pem", dir / "dangling");
  // A link that points nowhere resolves to real/absent.pem, and the commit creates the file at
  // that spot.
  auto d = fs::Replacement::Prepare((dir / "dangling").string(), 0666);
  ASSERT_TRUE(d && d->Commit("x"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "dangling"));
  EXPECT_EQ(*fs::ReadFile((dir / "real" / "absent.pem").string()), "x");
}

// A folder and a missing folder: test_replace.cpp, on every platform.
TEST_F(Replace, RefusesWhatIsNotARegularFile) {
  // A named pipe and a character device each fail the regular-file check in Prepare.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/full", "/dev/full is not a regular file"},
      {(dir / "fifo").string(), (dir / "fifo").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = fs::Replacement::Prepare(c.path, 0666);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Only the pipe remains, so a refused Prepare leaves no temporary file behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo"}));
}

TEST_F(Replace, AWriteThatFailsLeavesTheFileAsItWas) {
  const auto path = dir / "chain.pem";
  ASSERT_TRUE(fs::WriteFile(path.string(), "old chain"));
  const Info before = info(path);
  auto r = fs::Replacement::Prepare(path.string(), 0666);
  ASSERT_TRUE(r);
  // A file-size limit makes the write fail part-way, as a full disk would.
  auto committed = WithFileSizeLimit(4096, [&] { return r->Commit(std::string(10000, 'n')); });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "write " + path.string() + ": file too large");
  EXPECT_EQ(info(path), before);
  // Dropping the failed replacement removes its temporary file, leaving the original alone.
  r = std::unexpected(util::Error("done"));
  EXPECT_EQ(names(), std::vector<std::string>{"chain.pem"});
}

}  // namespace

namespace {

// The account the refusal messages below name as nobody.
constexpr uid_t kNobody = 65534;

// A symbolic link `at` to `to`, owned by `owner`.
void linkOwnedBy(const stdfs::path& at, const stdfs::path& to, uid_t owner) {
  stdfs::create_directory_symlink(to, at);
  // lchown changes the owner of the link itself, not of the folder it points to; a failed
  // assertion here returns only from this helper.
  ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
}

// Giving a link to another account with lchown needs root.
TEST_F(Replace, ALinkOnTheWayIsFollowedOnlyWhenRootOrTheAgentOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  stdfs::create_directories(dir / "real");
  linkOwnedBy(dir / "by-root", dir / "real", 0);
  linkOwnedBy(dir / "by-nobody", dir / "real", kNobody);
  // A root-owned link leading to the link owned by nobody, so the refusal must look past the first
  // link.
  linkOwnedBy(dir / "root-to-nobody", dir / "by-nobody", 0);
  const std::string refusal = " belongs to nobody (uid 65534), not to root or the agent's account";
  const struct {
    std::string name, path, error;
  } cases[] = {
      {"a root link in the middle", "by-root/cert.pem", ""},
      {"another account's link in the middle", "by-nobody/cert.pem",
       "refusing " + (dir / "by-nobody/cert.pem").string() + ": symbolic link " + (dir / "by-nobody").string() +
           refusal},
      {"another account's link behind a root link", "root-to-nobody/cert.pem",
       "refusing " + (dir / "root-to-nobody/cert.pem").string() + ": symbolic link " + (dir / "by-nobody").string() +
           refusal},
      {"another account's link after a '..'", "real/../by-nobody/cert.pem",
       "refusing " + (dir / "real/../by-nobody/cert.pem").string() + ": symbolic link " + (dir / "by-nobody").string() +
           refusal},
  };
  // A refusal names the offending link by its own path, even when it is reached through a root
  // link or after a '..'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fs::Replacement::Prepare((dir / c.path).string(), 0644);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->Commit("new"));
      EXPECT_EQ(info(dir / "real/cert.pem").bytes, "new");
      ASSERT_TRUE(r->Restore());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Checked while `r` is still alive: the allowed case's restore removed its new file, and the
    // refused cases created nothing in real.
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir / "real")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});  // nothing made there, nothing left
  }
}

TEST_F(Replace, AFolderSwappedForALinkAfterPrepareDoesNotRedirectAnyStep) {
  // The account that owns a destination's folder swaps it, between the checks and the writes,
  // for a link to a folder of root's: every step stays in the folder that was checked.
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "a file was there" : "a new file");
    // Each pass starts from an empty folder, so the first pass's leftovers cannot satisfy the
    // second's checks.
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "site");
    stdfs::create_directories(dir / "root-only");
    ASSERT_TRUE(fs::WriteFile((dir / "root-only/cert.pem").string(), "root's own"));
    ::chmod((dir / "root-only/cert.pem").c_str(), 0600);
    if (existed) {
      ASSERT_TRUE(fs::WriteFile((dir / "site/cert.pem").string(), "old"));
    }
    const Info roots = info(dir / "root-only/cert.pem");

    auto r = fs::Replacement::Prepare((dir / "site/cert.pem").string(), 0644);
    ASSERT_TRUE(r) << r.error().message();
    // The swap happens after Prepare's checks: site becomes a link to root-only, while the checked
    // folder now lives at moved.
    stdfs::rename(dir / "site", dir / "moved");
    stdfs::create_directory_symlink(dir / "root-only", dir / "site");
    ASSERT_TRUE(r->Commit("new"));
    // The commit lands in the folder that was checked, and root's file keeps its bytes, bits and
    // owner.
    EXPECT_EQ(info(dir / "moved/cert.pem").bytes, "new");
    EXPECT_EQ(info(dir / "root-only/cert.pem"), roots);
    ASSERT_TRUE(r->Restore());
    // Restore also stays in moved: the old bytes come back, or a file that was new is removed.
    EXPECT_EQ(info(dir / "moved/cert.pem").bytes, existed ? "old" : "<missing>");
    EXPECT_EQ(info(dir / "root-only/cert.pem"), roots);
    // Dropping `r` clears its side files, so each folder holds only the file expected there.
    r = std::unexpected(util::Error("done"));
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir / "root-only")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"cert.pem"});
    left.clear();
    for (const auto& e : stdfs::directory_iterator(dir / "moved")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, existed ? std::vector<std::string>{"cert.pem"} : std::vector<std::string>{});
  }
}

TEST_F(Replace, APutBackGoesOnlyThroughFoldersRootOrTheAgentOwns) {
  // After a kill, the account that owns a destination's folder swaps it for its own link to a
  // folder of root's, whose file bears the target's name: the put-back refuses and touches
  // nothing there. A record whose side files lie elsewhere is refused as well.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  stdfs::create_directories(dir / "site");
  stdfs::create_directories(dir / "root-only");
  ASSERT_TRUE(fs::WriteFile((dir / "site/cert.pem").string(), "old"));
  ASSERT_TRUE(fs::WriteFile((dir / "root-only/cert.pem").string(), "root's own"));
  auto r = fs::Replacement::Prepare((dir / "site/cert.pem").string(), 0644);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Commit("new"));
  // `r` is kept alive so its backup and other side files remain, as they would after a kill.
  const fs::ReplacementRecord record = fs::RecordOf(*r);  // `r` stays, as a killed process's files do
  stdfs::rename(dir / "site", dir / "moved");
  // The folder the record names is now a link owned by nobody to root's folder, whose file has the
  // target's name.
  linkOwnedBy(dir / "site", dir / "root-only", kNobody);
  const Info roots = info(dir / "root-only/cert.pem");

  auto st = fs::PutBack(record);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing " + record.target + ": symbolic link " + (dir / "site").string() +
                                      " belongs to nobody (uid 65534), not to root or the agent's account");
  EXPECT_EQ(info(dir / "root-only/cert.pem"), roots);

  // The folder is put back below, so the only fault left in this record is a backup outside the
  // replacement's own files.
  fs::ReplacementRecord elsewhere = record;
  elsewhere.backup = (dir / "root-only/cert.pem").string();
  stdfs::remove(dir / "site");
  stdfs::rename(dir / "moved", dir / "site");
  st = fs::PutBack(elsewhere);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing " + elsewhere.backup + ": not a file a replacement of " + record.target + " makes");
  EXPECT_EQ(info(dir / "root-only/cert.pem"), roots);
  // The target still holds the committed bytes: neither refusal touched it.
  EXPECT_EQ(info(dir / "site/cert.pem").bytes, "new");
  // The folder back in its place: the real record puts the old file back.
  ASSERT_TRUE(fs::PutBack(record));
  EXPECT_EQ(info(dir / "site/cert.pem").bytes, "old");
  r = std::unexpected(util::Error("done"));
}

}  // namespace
