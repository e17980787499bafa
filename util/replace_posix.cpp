#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "util/fileattr.hpp"
#include "util/out.hpp"
#include "util/replace.hpp"
#include "util/syserror.hpp"

namespace fs {

struct Replacement::State {
  std::string target;
  std::string dir;
  bool existed = false;
  unsigned mode = 0;      // the present file's bits, applied to the new one
  unsigned openMode = 0;  // the present bits of a key's file that others could read
  uid_t uid = 0;
  gid_t gid = 0;
  std::string tmpPath;
  int tmpFd = -1;
  bool committed = false;
  // The previous file is kept under this name in the same folder from the commit on: a second
  // link to it, so bytes, bits, owner, access lists and attributes stay exactly as they were, or
  // a copy when the file system refuses the link. Named at Prepare, so that a journal can name it
  // before anything changes.
  std::string backupPath;
  bool backupMade = false;

  ~State() {
    if (tmpFd >= 0) ::close(tmpFd);
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
    if (backupMade) ::unlink(backupPath.c_str());
  }
};

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Return a name beside `target` that no file is likely to have: ".<name>.vastrel-<unique><suffix>".
std::string sideName(const std::string& target, const char* suffix) {
  static std::atomic<unsigned long> counter{0};
  unsigned long n = ++counter;
  auto now = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char unique[64];
  std::snprintf(unique, sizeof unique, "%ld-%lx-%lx", static_cast<long>(::getpid()), n, now & 0xffffffUL);
  std::string dir = dirOf(target);
  return (dir == "/" ? "" : dir) + "/." + baseOf(target) + ".vastrel-" + unique + suffix;
}

// Create a new file beside `target` with bits `mode`; return its descriptor and name.
util::Result<std::pair<int, std::string>> createBeside(const std::string& target, unsigned mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = sideName(target, ".tmp");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return util::Fail(util::SystemError("open", target, errno));
  }
  return util::Fail(util::SystemError("open", target, EEXIST));
}

util::Status writeAll(int fd, std::string_view data, const std::string& target) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::SystemError("write", target, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flush the entries of folder `dir` (a rename, a removal) to disk. File systems that cannot
// flush a folder say so with EINVAL; their renames are as durable as they get.
util::Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::SystemError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return util::Fail(util::SystemError("sync", dir, err));
  return {};
}

// Copy the file at `from`, whose status is `st`, into a new file `to` with the same bytes, bits
// and owner, flushed to disk; on failure `to` is gone.
util::Status copyTo(const std::string& from, const std::string& to, const struct stat& st) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return util::Fail(util::SystemError("open", from, errno));
  int outFd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (outFd < 0) {
    int err = errno;
    ::close(in);
    return util::Fail(util::SystemError("open", to, err));
  }
  util::Status result;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = util::Fail(util::SystemError("read", from, errno));
      break;
    }
    if (n == 0) break;
    result = writeAll(outFd, std::string_view(buf, static_cast<std::size_t>(n)), to);
    if (!result) break;
  }
  if (result && ::fchown(outFd, st.st_uid, st.st_gid) != 0) result = util::Fail(util::SystemError("chown", to, errno));
  if (result && ::fchmod(outFd, st.st_mode & 07777) != 0) result = util::Fail(util::SystemError("chmod", to, errno));
  if (result && ::fsync(outFd) != 0) result = util::Fail(util::SystemError("sync", to, errno));
  ::close(outFd);
  ::close(in);
  if (!result) ::unlink(to.c_str());
  return result;
}

// Return true when `a` and `b` name the same file; false when either is missing.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Remove `path`; a file that is not there counts as removed.
util::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Fail(util::SystemError("remove", path, errno));
  return {};
}

}  // namespace

Replacement::Replacement(std::unique_ptr<State> state) : s_(std::move(state)) {}
Replacement::Replacement(Replacement&& other) noexcept = default;
Replacement& Replacement::operator=(Replacement&& other) noexcept = default;
Replacement::~Replacement() = default;

const std::string& Replacement::Target() const { return s_->target; }
bool Replacement::Existed() const { return s_->existed; }
const std::string& Replacement::TemporaryPath() const { return s_->tmpPath; }
const std::string& Replacement::BackupPath() const { return s_->backupPath; }

util::Result<Replacement> Replacement::Prepare(const std::string& path, unsigned newMode) {
  auto s = std::make_unique<State>();
  if (auto st = fileattr::CheckLinkOwners(path); !st)
    return util::Fail("refusing " + path + ": " + st.error().message());
  // Follow a symbolic link at the last element (and the links it leads to): the link stays, the
  // file it points to is replaced.
  std::string target = path;
  struct stat st {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return util::Fail(util::SystemError("stat", target, errno));
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (hops == 40) return util::Fail(util::SystemError("stat", path, ELOOP));
    std::string link(4096, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return util::Fail(util::SystemError("readlink", target, errno));
    link.resize(static_cast<std::size_t>(n));
    target = link.starts_with('/') ? link : dirOf(target) + "/" + link;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    return util::Fail(target + " is not a regular file");
  }
  s->target = target;
  s->dir = dirOf(target);
  s->existed = exists;
  if (exists) {
    s->backupPath = sideName(target, ".old");
    s->mode = static_cast<unsigned>(st.st_mode & 07777);
    s->uid = st.st_uid;
    s->gid = st.st_gid;
    // A file that receives a secret (a new one would get no bits for others) is not left readable by them.
    if ((newMode & 077) == 0 && fileattr::PrivateMode(s->mode) != s->mode) {
      s->openMode = s->mode;
      s->mode = fileattr::PrivateMode(s->mode);
    }
  }
  if (auto st = fileattr::CheckReplaceable(target); !st) {
    return util::Fail("refusing " + path + ": " + st.error().message());
  }
  // A key's temporary file is never readable by others, not even for a moment: an existing
  // file's own bits are applied only when the content is complete.
  auto created = createBeside(target, exists ? 0600 : newMode);
  if (!created) return util::Fail(created.error());
  s->tmpFd = created->first;
  s->tmpPath = created->second;
  if (exists) {
    struct stat tmp {};
    if (::fstat(s->tmpFd, &tmp) != 0) return util::Fail(util::SystemError("stat", target, errno));
    if ((tmp.st_uid != s->uid || tmp.st_gid != s->gid) && ::fchown(s->tmpFd, s->uid, s->gid) != 0) {
      return util::Fail(util::SystemError("chown", target, errno));
    }
  } else if (::fchmod(s->tmpFd, static_cast<mode_t>(newMode)) != 0) {  // whatever the umask
    return util::Fail(util::SystemError("chmod", target, errno));
  }
  return Replacement(std::move(s));
}

util::Status Replacement::Commit(std::string_view content) {
  State& s = *s_;
  if (s.tmpFd < 0) return util::Fail("replace " + s.target + ": already done");
  TRY(writeAll(s.tmpFd, content, s.target));
  if (::fsync(s.tmpFd) != 0) return util::Fail(util::SystemError("sync", s.target, errno));
  if (s.existed) TRY(fileattr::CopyAttributes(s.target, s.tmpPath));  // its ACL before the bits that set its mask
  if (s.existed && ::fchmod(s.tmpFd, static_cast<mode_t>(s.mode)) != 0) {
    return util::Fail(util::SystemError("chmod", s.target, errno));
  }
  ::close(s.tmpFd);
  s.tmpFd = -1;
  if (s.existed) {
    if (::link(s.target.c_str(), s.backupPath.c_str()) != 0) {
      // No second link here (a file system without them, a protected folder): a copy.
      struct stat st {};
      if (::stat(s.target.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", s.target, errno));
      TRY(copyTo(s.target, s.backupPath, st));
    }
    s.backupMade = true;
    // The backup is on disk before the rename that makes it the only copy of the previous file.
    TRY(syncDir(s.dir));
  }
  if (::rename(s.tmpPath.c_str(), s.target.c_str()) != 0) {
    int err = errno;
    return util::Fail(util::SystemError("rename", s.target, err));
  }
  s.tmpPath.clear();
  s.committed = true;
  if (s.openMode != 0) {
    char bits[16];
    std::snprintf(bits, sizeof bits, "%04o to %04o", s.openMode, s.mode);
    out::Warning(s.target + " holds a private key and other users could read it: its mode changed from " + bits);
  }
  return syncDir(s.dir);
}

util::Status Replacement::Restore() {
  State& s = *s_;
  if (!s.committed) return {};
  if (s.existed) {
    if (::rename(s.backupPath.c_str(), s.target.c_str()) != 0)
      return util::Fail(util::SystemError("rename", s.target, errno));
    s.backupMade = false;
  } else {
    TRY(removeFile(s.target));
  }
  s.committed = false;
  return syncDir(s.dir);
}

ReplacementRecord RecordOf(const Replacement& r) {
  return ReplacementRecord{r.Target(), r.Existed(), r.TemporaryPath(), r.BackupPath()};
}

util::Status PutBack(const ReplacementRecord& rec) {
  const std::string dir = dirOf(rec.target);
  util::Status first;
  auto note = [&](util::Status st) {
    if (!st && first) first = std::move(st);
  };
  if (!rec.temporary.empty() && exists(rec.temporary)) {
    // The rename had not happened: the target is untouched; a backup is a link to it or a copy.
    note(removeFile(rec.temporary));
    if (!rec.backup.empty()) note(removeFile(rec.backup));
  } else if (rec.existed) {
    if (!rec.backup.empty() && exists(rec.backup)) {
      if (sameFile(rec.backup, rec.target)) {
        note(removeFile(rec.backup));  // put back already, and killed before the name was gone
      } else if (::rename(rec.backup.c_str(), rec.target.c_str()) != 0) {
        note(util::Fail(util::SystemError("rename", rec.target, errno)));
      }
    }
    // No backup: never made (killed before the commit began) or put back already.
  } else {
    note(removeFile(rec.target));
  }
  note(syncDir(dir));
  return first;
}

std::vector<std::string> Leftovers(const std::string& target) {
  std::vector<std::string> found;
  const std::string dir = dirOf(target);
  const std::string prefix = "." + baseOf(target) + ".vastrel-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || !(name.ends_with(".tmp") || name.ends_with(".old"))) continue;
    std::string_view rest = name.substr(prefix.size());
    long pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
    // A file of a process that still runs is its business (another agent's installation).
    if (pid == static_cast<long>(::getpid())) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    found.push_back((dir == "/" ? "" : dir) + "/" + std::string(name));
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace fs
