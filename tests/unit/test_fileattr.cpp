// What a destination must be before it is replaced, and what the new file takes over from the
// old one: link owners, hard links, append-only and immutable flags, ACLs and attributes, the
// bits of a file that receives a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "app/installers/files/files.hpp"
#include "app/installers/types/types.hpp"
#include "temp_dir.hpp"
#include "util/fileattr.hpp"
#include "util/fs.hpp"
#include "util/replace.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

unsigned modeOf(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

// Return the value of attribute `name` of `p`, or "<none>".
std::string attr(const stdfs::path& p, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// Return the file's inode flags after adding `add` (FS_APPEND_FL, FS_IMMUTABLE_FL); false where
// the file system or the account cannot set them.
bool setFlags(const stdfs::path& p, int flags) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int now = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
  now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
  ::close(fd);
  return ok;
}

// A POSIX ACL as the kernel stores it in system.posix_acl_access: owner rw, user `uid` r,
// group r, mask r, others nothing.
std::string aclGranting(uid_t uid) {
  auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  const std::uint32_t version = 2, none = 0xffffffff;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 6, none);  // owner
  acl += entry(0x02, 4, uid);   // the named user
  acl += entry(0x04, 4, none);  // group
  acl += entry(0x10, 4, none);  // mask
  acl += entry(0x20, 0, none);  // others
  return acl;
}

class FileAttr : public testing::Test {
 protected:
  void TearDown() override {
    // Flags set by a test would keep the folder from being removed.
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) (void)setFlags(e.path(), 0);
    (void)setFlags(dir, 0);
  }
  void write(const stdfs::path& p, const std::string& text) { ASSERT_TRUE(fs::WriteFile(p.string(), text)); }
  unit_test::TempDir temp{"fileattr"};
  stdfs::path dir = temp.root();
};

TEST_F(FileAttr, LinksAreFollowedOnlyWhenRootOrTheAgentOwnsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
  stdfs::create_directories(dir / "real/sub");
  write(dir / "real/sub/cert.pem", "x");
  // Each link is made, then given to its owner: root, or nobody.
  struct Link {
    const char* name;
    const char* target;
    uid_t owner;
  };
  struct Case {
    const char* label;
    std::vector<Link> links;
    const char* path;
    const char* refused;  // the link named in the refusal, or "" when followed
  } cases[] = {
      {"a root link at the end", {{"mine.pem", "real/sub/cert.pem", 0}}, "mine.pem", ""},
      {"a root link to a folder above", {{"mine", "real", 0}}, "mine/sub/cert.pem", ""},
      {"another's link at the end", {{"theirs.pem", "real/sub/cert.pem", kNobody}}, "theirs.pem", "theirs.pem"},
      {"another's link to a folder above", {{"theirs", "real/sub", kNobody}}, "theirs/cert.pem", "theirs"},
      {"another's link not yet pointing at anything",
       {{"dangling.pem", "real/sub/absent.pem", kNobody}},
       "dangling.pem",
       "dangling.pem"},
      {"root's link leading to another's",
       {{"hop2", "real/sub/cert.pem", kNobody}, {"hop1", "hop2", 0}},
       "hop1",
       "hop2"},
      {"another's link met where a root link leads",
       {{"real/inner", "sub", kNobody}, {"outer", "real/inner/cert.pem", 0}},
       "outer",
       "real/inner"},
      {"nothing at all there yet", {}, "real/none/x.pem", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& l : c.links) {
      stdfs::create_symlink(l.target, dir / l.name);
      ASSERT_EQ(::lchown((dir / l.name).c_str(), l.owner, l.owner), 0);
    }
    auto st = fileattr::CheckLinkOwners((dir / c.path).string());
    if (std::string(c.refused).empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "symbolic link " + (dir / c.refused).string() +
                                          " belongs to nobody (uid 65534), not to root or the agent's account");
      // The replacement refuses it before it makes anything.
      auto r = fs::Replacement::Prepare((dir / c.path).string(), 0644);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "refusing " + (dir / c.path).string() + ": " + st.error().message());
    }
    for (const auto& l : c.links) stdfs::remove(dir / l.name);
  }
  EXPECT_EQ(*fs::ReadFile((dir / "real/sub/cert.pem").string()), "x");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "real/sub"), stdfs::directory_iterator()), 1);
}

TEST_F(FileAttr, HardLinksAndAppendOnlyOrImmutableFilesAndFoldersAreRefused) {
  write(dir / "linked.pem", "x");
  stdfs::create_hard_link(dir / "linked.pem", dir / "other-name.pem");
  stdfs::create_directories(dir / "plain");
  write(dir / "plain/cert.pem", "x");
  const bool flags = ::geteuid() == 0 && setFlags(dir / "plain", 0);
  struct Case {
    const char* label;
    const char* flagged;  // set FS_ flags on this entry first ("" for none)
    int flag;
    const char* path;
    std::string refusal;  // "" when replaceable
  } cases[] = {
      {"a plain file", "", 0, "plain/cert.pem", ""},
      {"a new file", "", 0, "plain/new.pem", ""},
      {"a file with two names", "", 0, "linked.pem",
       (dir / "linked.pem").string() + " has 2 hard links: the other names would keep the old file"},
      {"an append-only file", "plain/cert.pem", FS_APPEND_FL, "plain/cert.pem",
       (dir / "plain/cert.pem").string() + " is append-only (chattr +a)"},
      {"an immutable file", "plain/cert.pem", FS_IMMUTABLE_FL, "plain/cert.pem",
       (dir / "plain/cert.pem").string() + " is immutable (chattr +i)"},
      {"an append-only folder", "plain", FS_APPEND_FL, "plain/new.pem",
       "folder " + (dir / "plain").string() + " is append-only (chattr +a)"},
      {"an immutable folder", "plain", FS_IMMUTABLE_FL, "plain/cert.pem",
       "folder " + (dir / "plain").string() + " is immutable (chattr +i)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.flag && !flags) continue;  // reported below
    if (c.flag) {
      ASSERT_TRUE(setFlags(dir / c.flagged, c.flag));
    }
    const std::string path = (dir / c.path).string();
    auto st = fileattr::CheckReplaceable(path);
    auto r = fs::Replacement::Prepare(path, 0644);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "refusing " + path + ": " + c.refusal);
    }
    r = std::unexpected(util::Error("done"));
    if (c.flag) {
      ASSERT_TRUE(setFlags(dir / c.flagged, 0));
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "plain"), stdfs::directory_iterator()), 1);
  }
  if (!flags) GTEST_SKIP() << "this file system or account sets no append-only or immutable flag";
}

TEST_F(FileAttr, TheNewFileKeepsTheAclAndAttributesAndSoDoesTheRestore) {
  const auto path = dir / "key.pem";
  write(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const std::string acl = aclGranting(33);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      ::setxattr(path.c_str(), "user.vastrel-test", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "this file system takes no ACL or user attribute";
  }
  // The folder's default ACL would give a new file other entries: the old file's win.
  const std::string folderDefault = aclGranting(34);
  (void)::setxattr(dir.c_str(), "system.posix_acl_default", folderDefault.data(), folderDefault.size(), 0);
  const std::string before = attr(path, "system.posix_acl_access");

  auto r = fs::Replacement::Prepare(path.string(), 0600);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Commit("new"));
  EXPECT_EQ(*fs::ReadFile(path.string()), "new");
  EXPECT_EQ(attr(path, "system.posix_acl_access"), before);
  EXPECT_EQ(attr(path, "user.vastrel-test"), "kept");
  EXPECT_EQ(modeOf(path), 0640u);  // group bits are the ACL mask: still r
  ASSERT_TRUE(r->Restore());
  EXPECT_EQ(*fs::ReadFile(path.string()), "old");
  EXPECT_EQ(attr(path, "system.posix_acl_access"), before);
  EXPECT_EQ(attr(path, "user.vastrel-test"), "kept");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(FileAttr, AFileThatReceivesAKeyIsClosedToOthers) {
  struct Case {
    unsigned before;
    unsigned newMode;  // 0600: the file receives a key
    unsigned after;
  } cases[] = {
      {0644, 0600, 0640}, {0666, 0600, 0660}, {0604, 0600, 0600}, {0640, 0600, 0640},
      {0600, 0600, 0600}, {0644, 0644, 0644}, {0602, 0600, 0602},
  };
  const auto path = dir / "key.pem";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before << " " << c.newMode);
    write(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto r = fs::Replacement::Prepare(path.string(), c.newMode);
    ASSERT_TRUE(r && r->Commit("new"));
    EXPECT_EQ(modeOf(path), c.after);
    ASSERT_TRUE(r->Restore());  // put back exactly, bits included
    EXPECT_EQ(modeOf(path), c.before);
  }
}

TEST_F(FileAttr, OneFileIsNamedByOneKey) {
  stdfs::create_directories(dir / "ssl");
  stdfs::create_directory_symlink(dir / "ssl", dir / "tls");
  const std::string hap = (dir / "ssl/hap.pem").string();
  struct Case {
    const char* label;
    std::vector<files::Named> files;
    std::string refusal;  // "" when none
  } cases[] = {
      {"distinct files", {{"fullchain_path", hap}, {"key_path", (dir / "ssl/hap.key").string()}}, ""},
      {"the full chain and the key in one file",
       {{"fullchain_path", hap}, {"key_path", hap}},
       "refusing fullchain_path " + hap + ": key_path names the same file (" + hap +
           "); one PEM file holding the full chain and the key is combined_path (type files)"},
      {"one file through a link and a \"..\"",
       {{"cert_path", (dir / "tls/x/../hap.pem").string()}, {"chain_path", hap}},
       "refusing cert_path " + (dir / "tls/x/../hap.pem").string() + ": chain_path names the same file (" + hap + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto st = files::CheckDestinations(c.files);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
    }
  }
}

TEST_F(FileAttr, TwoInstallationsOfOneCertificateWriteNoFileTogether) {
  const std::string d = dir.string();
  auto apache = [&](std::string id, std::map<std::string, std::string> cfg) {
    cfg.emplace("reload", "true");
    return config::Installation{std::move(id), "apache", std::move(cfg)};
  };
  struct Case {
    const char* label;
    std::vector<config::Installation> installations;
    std::vector<std::string> refused;  // per installation, "" when not
  } cases[] = {
      {"distinct files",
       {apache("a", {{"fullchain_path", d + "/a.pem"}, {"key_path", d + "/a.key"}}),
        apache("b", {{"fullchain_path", d + "/b.pem"}, {"key_path", d + "/b.key"}})},
       {"", ""}},
      {"one key file",
       {apache("a", {{"fullchain_path", d + "/a.pem"}, {"key_path", d + "/k.pem"}}),
        {"b", "files", {{"key_path", d + "/k.pem"}}}},
       {"refusing key_path " + d + "/k.pem: installation \"b\" writes the same file with its key_path",
        "refusing key_path " + d + "/k.pem: installation \"a\" writes the same file with its key_path"}},
      {"a certificate file over another's key",
       {apache("a", {{"fullchain_path", d + "/x.pem"}, {"key_path", d + "/a.key"}}),
        {"b", "files", {{"combined_path", d + "/./x.pem"}}}},
       {"refusing fullchain_path " + d +
            "/x.pem: installation \"b\" writes the same file with its combined_path; "
            "one PEM file holding the full chain and the key is combined_path (type files)",
        "refusing combined_path " + d +
            "/./x.pem: installation \"a\" writes the same file with its fullchain_path; "
            "one PEM file holding the full chain and the key is combined_path (type files)"}},
      // With fullchain_path set, apache writes no cert_path: naming another's file there is harmless.
      {"a key the installer does not write",
       {apache("a", {{"fullchain_path", d + "/a.pem"}, {"cert_path", d + "/b.pem"}, {"key_path", d + "/a.key"}}),
        {"b", "nginx", {{"fullchain_path", d + "/b.pem"}, {"key_path", d + "/b.key"}, {"reload", "true"}}},
        {"c", "iis", {{"site", "Default Web Site"}}}},
       {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = files::SharedFiles(c.installations, types::Rules());
    ASSERT_EQ(refused.size(), c.refused.size());
    for (size_t i = 0; i < refused.size(); ++i) {
      EXPECT_EQ(refused[i] ? files::Refused(*refused[i]).message() : "", c.refused[i]) << i;
    }
  }
}

}  // namespace
