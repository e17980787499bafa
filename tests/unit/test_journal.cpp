// The installation journal: its text, and putting destinations back from it at start-up, for
// every moment a kill can fall on, with real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/journal/journal.hpp"
#include "temp_dir.hpp"
#include "util/fs.hpp"
#include "util/replace.hpp"

namespace {

namespace stdfs = std::filesystem;

// Compares file content, permission bits, owner and inode. Because the inode is part of equality,
// a rollback must bring back the very same file, not just a file with the same bytes.
struct FileState {
  std::string bytes;
  unsigned mode = 0;
  uid_t uid = 0;
  ino_t inode = 0;
  bool operator==(const FileState&) const = default;
};

// lstat does not follow a symbolic link. A missing path yields "<missing>" with zero fields, so a
// file absent both before and after compares equal. The mask drops the file-type bits and keeps
// only the permissions.
FileState stateOf(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {"<missing>", 0, 0, 0};
  auto bytes = fs::ReadFile(p.string());
  return {bytes ? *bytes : "<unreadable>", static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_ino};
}

// chmod runs after the write so that the mode is exactly the one given. A failed ASSERT here
// returns only from this helper, not from the calling test.
void write(const stdfs::path& p, const std::string& text, unsigned mode) {
  ASSERT_TRUE(fs::WriteFile(p.string(), text));
  ::chmod(p.c_str(), mode);
}

std::vector<std::string> namesIn(const stdfs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : stdfs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  // Sorted so that comparisons do not depend on the order in which the directory lists its
  // entries.
  std::sort(n.begin(), n.end());
  return n;
}

TEST(Journal, TextKeepsAnyPathAndRefusesWhatIsNotAJournal) {
  journal::Entry e;
  // A negative certificate id must survive the round trip.
  e.task = {42, -7, "", ""};
  e.installationId = "web %1\tfront";
  e.installationType = "apache";
  e.ended = true;
  // The paths include a space, a newline, a literal "%20" and bytes that are not valid UTF-8. The
  // round trip must bring them back byte for byte, so the encoding escapes rather than rejects
  // them. The second destination did not exist before, so it has no backup.
  e.destinations = {{"/etc/ssl/a b\nc%20.pem", true, "/etc/ssl/.a.tmp", "/etc/ssl/.a.old"},
                    {"/etc/ssl/\xc3\xa9t\xe9.key", false, "/etc/ssl/.k.tmp", ""}};
  auto back = journal::Decode(journal::Encode(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->task.id, 42);
  EXPECT_EQ(back->task.certificateId, -7);
  EXPECT_EQ(back->installationId, e.installationId);
  EXPECT_TRUE(back->ended);
  ASSERT_EQ(back->destinations.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(back->destinations[k].target, e.destinations[k].target);
    EXPECT_EQ(back->destinations[k].existed, e.destinations[k].existed);
    EXPECT_EQ(back->destinations[k].temporary, e.destinations[k].temporary);
    EXPECT_EQ(back->destinations[k].backup, e.destinations[k].backup);
  }

  const std::string whole = journal::Encode(e);
  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  };
  for (const Bad& b : {
           Bad{"empty", "", "the journal is cut short"},
           Bad{"another file", "hello\n", "not a journal"},
           Bad{"cut short (a write that never ended)", whole.substr(0, whole.size() - 4), "the journal is cut short"},
           Bad{"a bad escape", "vastrel-journal 1\ntarget /a%2\nend\n", "line 2: bad escape"},
           Bad{"existed before any target", "vastrel-journal 1\nexisted 1\nend\n", "line 2: existed before any target"},
           Bad{"a task that is no number", "vastrel-journal 1\ntask 4x\nend\n", "line 2: not a number: 4x"},
       }) {
    auto r = journal::Decode(b.text);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.error) << b.name;
  }
}

// A destination as a kill leaves it: the previous file (or none), the new content, and which of
// the replacement's steps had happened.
class Rollback : public testing::Test {
 protected:
  // site holds the destinations and folder holds the journals, both below one temporary root that
  // is passed to allow() as the place whose journals start-up accepts.
  unit_test::TempDir temp{"journal"};
  stdfs::path site = temp.root() / "site";
  stdfs::path folder = temp.root() / "journal";
  void SetUp() override {
    stdfs::create_directories(site);
    ::chmod(temp.root().c_str(), 0755);
  }
  // What start-up obeys: these destinations, the journals below the test's folder.
  journal::Allowed allow(std::vector<std::string> destinations) const {
    // Start-up acts only on journals under the given root whose targets appear in this destination
    // list.
    return journal::Allowed{std::move(destinations), temp.root().string()};
  }
};

TEST_F(Rollback, EveryMomentOfAKillEndsWithThePreviousFileAndNoSideFiles) {
  // prepared means only the temporary exists. backupKept means the old file also has a backup hard
  // link. The renamed states mean the new content is already at the target. putBackAlready means
  // an earlier rollback has already renamed the backup onto the target.
  enum class At { prepared, backupKept, renamed, renamedFromACopy, putBackAlready };
  struct Case {
    const char* name;
    bool existed;
    At at;
  };
  const Case cases[] = {
      {"existing file, killed after the temporary was made", true, At::prepared},
      {"existing file, killed between the backup link and the rename", true, At::backupKept},
      {"existing file, killed after the rename", true, At::renamed},
      {"existing file whose backup is a copy, killed after the rename", true, At::renamedFromACopy},
      {"existing file, killed during an earlier put-back", true, At::putBackAlready},
      {"new file, killed after the temporary was made", false, At::prepared},
      {"new file, killed after the rename", false, At::renamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from empty directories, so leftovers from one case cannot satisfy the
    // next.
    stdfs::remove_all(site);
    stdfs::remove_all(folder);
    stdfs::create_directories(site);
    // The temporary and backup names follow the side-name pattern that IsSideName accepts. A name
    // outside that pattern would be refused rather than rolled back.
    const stdfs::path target = site / "key.pem", tmp = site / ".key.pem.vastrel-1-1-1.tmp",
                      backup = site / ".key.pem.vastrel-1-2-1.old";
    if (c.existed) write(target, "OLD KEY\n", 0640);
    const FileState before = stateOf(target);
    write(tmp, "NEW KEY, longer\n", 0600);
    if (c.existed && c.at != At::prepared) {
      if (c.at == At::renamedFromACopy) {
        write(backup, "OLD KEY\n", 0640);
      } else {
        // A hard link shares the target's inode, so a correct rollback restores the original inode
        // that before recorded.
        ASSERT_EQ(::link(target.c_str(), backup.c_str()), 0);
      }
    }
    if (c.at == At::renamed || c.at == At::renamedFromACopy || c.at == At::putBackAlready) {
      ASSERT_EQ(::rename(tmp.c_str(), target.c_str()), 0);
    }
    if (c.at == At::putBackAlready) {
      // The backup name is gone here and the target is already the old file, so the rollback must
      // cope with a backup that no longer exists.
      ASSERT_EQ(::rename(backup.c_str(), target.c_str()), 0);
    }

    journal::Entry e;
    e.task = {5, 61, "", ""};
    e.installationId = "web";
    e.installationType = "apache";
    e.destinations = {{target.string(), c.existed, tmp.string(), c.existed ? backup.string() : ""}};
    // The kill: the journal the agent wrote stays where it was.
    std::string path;
    {
      // Leaving this scope ends the Journal, and that removes its file, as the next check shows.
      // The copy taken inside the scope is put back afterwards to stand for a journal that a
      // killed process left behind.
      auto begun = journal::Journal::Begin(folder.string(), e);
      ASSERT_TRUE(begun);
      path = begun->Path();
      stdfs::copy_file(path, temp.root() / "saved.journal", stdfs::copy_options::overwrite_existing);
    }
    EXPECT_FALSE(stdfs::exists(path));  // an installation that ends takes its journal away
    stdfs::copy_file(temp.root() / "saved.journal", path);

    // One result comes back per journal file found in the folder.
    auto found = journal::RollBackAll(folder.string(), allow({target.string()}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].refused) << *found[0].refused;
    EXPECT_TRUE(found[0].status) << found[0].status.error().message();
    // The journal stays until its task's report is safe.
    EXPECT_EQ(namesIn(folder).size(), 1u);
    // Forget removes the journal file, and the check that the folder ends up empty depends on it.
    ASSERT_TRUE(journal::Forget(found[0]));
    EXPECT_EQ(found[0].entry.task.id, 5);
    FileState after = stateOf(target);
    // A copy is a distinct file, so only its inode is aligned with the original before comparing.
    // Content, mode and owner must still match.
    if (c.at == At::renamedFromACopy) after.inode = before.inode;  // a copy is another file with the same content
    EXPECT_EQ(after, before);
    // Neither the temporary nor the backup may remain. New-file cases leave the site empty because
    // the new target is removed.
    EXPECT_EQ(namesIn(site), c.existed ? std::vector<std::string>{"key.pem"} : std::vector<std::string>{});
    EXPECT_TRUE(namesIn(folder).empty());
  }
}

// An ended installation is not undone: its new target stays and only its side files are removed.
// The named temporary does not exist, and that must not stop the cleanup.
TEST_F(Rollback, AnEndedInstallationKeepsItsNewFilesAndLosesOnlyItsSideFiles) {
  const stdfs::path target = site / "cert.pem", backup = site / ".cert.pem.vastrel-1-1-1.old";
  write(backup, "OLD\n", 0644);
  write(target, "NEW\n", 0644);
  journal::Entry e;
  e.task = {9, 61, "", ""};
  e.ended = true;
  e.destinations = {{target.string(), true, (site / ".cert.pem.vastrel-1-2-1.tmp").string(), backup.string()}};
  ASSERT_TRUE(fs::MakeDirs(folder.string()));
  // The journal is written by hand rather than through Begin, so here the file is not removed when
  // a Journal ends.
  ASSERT_TRUE(fs::WriteFile((folder / "9-1-1.journal").string(), journal::Encode(e)));
  auto found = journal::RollBackAll(folder.string(), allow({target.string()}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].entry.ended);
  ASSERT_TRUE(journal::Forget(found[0]));
  EXPECT_EQ(stateOf(target).bytes, "NEW\n");
  EXPECT_EQ(namesIn(site), std::vector<std::string>{"cert.pem"});
  EXPECT_TRUE(namesIn(folder).empty());
}

TEST_F(Rollback, AJournalThatCannotBeReadStaysAndSaysWhy) {
  ASSERT_TRUE(fs::MakeDirs(folder.string()));
  // Without its final marker this text reads as cut short. notes.txt does not have a journal's
  // name and is not reported, so only one result is expected.
  ASSERT_TRUE(fs::WriteFile((folder / "1-1-1.journal").string(), "vastrel-journal 1\ntarget /x\n"));
  ASSERT_TRUE(fs::WriteFile((folder / "notes.txt").string(), "not a journal name"));
  auto found = journal::RollBackAll(folder.string(), allow({"/x"}));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_FALSE(found[0].status);
  // The error is prefixed with the journal's path. Both files stay in place, so an unreadable
  // journal is never deleted.
  EXPECT_EQ(found[0].status.error().message(), (folder / "1-1-1.journal").string() + ": the journal is cut short");
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"1-1-1.journal", "notes.txt"}));
}

// Journals start-up must not obey: each is named, left where it is, and nothing it names is
// touched.
TEST_F(Rollback, AJournalNotTheAgentsOrNamingWhatIsNotConfiguredTouchesNothing) {
  const stdfs::path target = site / "cert.pem", other = temp.root() / "other.pem";
  const std::string tmp = (site / ".cert.pem.vastrel-1-2-1.tmp").string();
  const std::string old = (site / ".cert.pem.vastrel-1-1-1.old").string();
  struct Case {
    const char* name;
    std::function<void(journal::Entry&)> plant;  // makes the journal and the files it names
    std::string reason;                          // how the refusal begins, after the file's own text
  };
  const Case cases[] = {
      {"a target certificates.yaml does not name",
       [&](journal::Entry& e) {
         e.destinations = {{other.string(), true, "", ""}};
       },
       "it names " + other.string() + ", which certificates.yaml does not name as a destination"},
      {"a folder as the temporary",
       [&](journal::Entry& e) {
         stdfs::create_directories(stdfs::path(tmp) / "inside");
         e.destinations = {{target.string(), true, tmp, ""}};
       },
       "temporary file " + tmp + " is a folder"},
      {"a backup from elsewhere",
       [&](journal::Entry& e) {
         write(other, "THEIRS\n", 0644);
         e.destinations = {{target.string(), true, "", other.string()}};
       },
       "backup " + other.string() + " is not a name the agent gives beside " + target.string()},
      {"a backup that is a link",
       [&](journal::Entry& e) {
         write(other, "THEIRS\n", 0644);
         stdfs::create_symlink(other, old);
         e.destinations = {{target.string(), true, "", old}};
       },
       "backup " + old + " is a symbolic link"},
      {"a journal others may write",
       [&](journal::Entry& e) {
         e.destinations = {{target.string(), false, "", ""}};
         e.installationId = "open";
       },
       (folder / "5-1-1.journal").string() + " can be written by every account, so another account could have "
                                             "written it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(site);
    stdfs::remove_all(folder);
    stdfs::remove(other);
    stdfs::create_directories(site);
    stdfs::create_directories(folder);
    write(target, "CURRENT\n", 0644);
    journal::Entry e;
    e.task = {5, 61, "", ""};
    c.plant(e);
    const auto path = folder / "5-1-1.journal";
    ASSERT_TRUE(fs::WriteFile(path.string(), journal::Encode(e)));
    // 0606 lets every account write the file, which is the refusal this case expects.
    if (e.installationId == "open") ::chmod(path.c_str(), 0606);
    std::vector<std::string> before = namesIn(site);
    auto found = journal::RollBackAll(folder.string(), allow({target.string()}));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].refused);
    // Only the start of the refusal is checked, after the file's own text.
    EXPECT_TRUE(found[0].refused->starts_with(c.reason)) << *found[0].refused;
    EXPECT_EQ(stateOf(target).bytes, "CURRENT\n");
    EXPECT_EQ(namesIn(site), before);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"5-1-1.journal"});
  }
  // Giving the file to uid 65534 needs root, so without root the refusals above are still checked
  // and only this last case is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "another account's journal needs root";
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  journal::Entry e;
  e.task = {6, 61, "", ""};
  e.destinations = {{target.string(), false, "", ""}};
  const auto path = folder / "6-1-1.journal";
  ASSERT_TRUE(fs::WriteFile(path.string(), journal::Encode(e)));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto found = journal::RollBackAll(folder.string(), allow({target.string()}));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].refused);
  EXPECT_NE(found[0].refused->find("(uid 65534), not to root or the agent's account"), std::string::npos);
  // This destination is marked as not existing before, so obeying the journal would delete the
  // target. The target still existing shows that the journal was refused.
  EXPECT_TRUE(stdfs::exists(target)) << "a target that did not exist is removed by a put-back: not here";
}

TEST(SideName, OnlyTheNamesAReplacementGivesBesideItsTarget) {
  const std::string t = "/srv/site/cert.pem";
  // The cases show what a side name must be: it sits in the target's own directory, starts with a
  // dot and the target's file name, then ".vastrel-" and three dash-separated parts, the first
  // made of digits, and ends in .tmp or .old. A path that climbs out with ".." is rejected.
  for (const auto& [name, yes] : std::vector<std::pair<std::string, bool>>{
           {"/srv/site/.cert.pem.vastrel-12-1-ab.tmp", true},
           {"/srv/site/.cert.pem.vastrel-12-1f-0.old", true},
           {"/srv/site/.cert.pem.vastrel-12-1-ab.key", false},
           {"/srv/other/.cert.pem.vastrel-12-1-ab.tmp", false},
           {"/srv/site/.cert.pem.vastrel-12-1-ab/../../etc.tmp", false},
           {"/srv/site/.cert.pem.vastrel-x-1-ab.tmp", false},
           {"/srv/site/.cert.pem.vastrel-12-1.tmp", false},
           {"/srv/site/.key.pem.vastrel-12-1-ab.tmp", false},
       }) {
    EXPECT_EQ(fs::IsSideName(t, name), yes) << name;
  }
}

}  // namespace
