#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
  // The previous file, kept under a second name in the same folder (a hard link, so bytes, bits
  // and owner stay exactly as they were), or its bytes when the file system refuses the link.
  std::string backupPath;
  std::string savedBytes;

  ~State() {
    if (tmpFd >= 0) ::close(tmpFd);
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
    if (!backupPath.empty()) ::unlink(backupPath.c_str());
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

util::Result<std::string> readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::SystemError("open", path, errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return util::Fail(util::SystemError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Write `bytes` into a new file beside `target` with `mode`, `uid` and `gid`, flush it and rename
// it over `target`.
util::Status replaceWith(const std::string& target, std::string_view bytes, unsigned mode, uid_t uid, gid_t gid) {
  auto created = createBeside(target, 0600);
  if (!created) return util::Fail(created.error());
  auto [fd, name] = *created;
  auto fail = [&, fd = fd, name = name](util::Error e) {
    ::close(fd);
    ::unlink(name.c_str());
    return util::Fail(std::move(e));
  };
  if (::fchown(fd, uid, gid) != 0) return fail(util::SystemError("chown", target, errno));
  if (auto w = writeAll(fd, bytes, target); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(util::SystemError("sync", target, errno));
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(util::SystemError("chmod", target, errno));
  ::close(fd);
  if (::rename(name.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(name.c_str());
    return util::Fail(util::SystemError("rename", target, err));
  }
  return {};
}

}  // namespace

Replacement::Replacement(std::unique_ptr<State> state) : s_(std::move(state)) {}
Replacement::Replacement(Replacement&& other) noexcept = default;
Replacement& Replacement::operator=(Replacement&& other) noexcept = default;
Replacement::~Replacement() = default;

const std::string& Replacement::Target() const { return s_->target; }
bool Replacement::Existed() const { return s_->existed; }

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
    std::string backup = sideName(s.target, ".old");
    if (::link(s.target.c_str(), backup.c_str()) == 0) {
      s.backupPath = backup;
    } else {
      auto bytes = readAll(s.target);
      if (!bytes) return util::Fail(bytes.error());
      s.savedBytes = std::move(*bytes);
    }
  }
  if (::rename(s.tmpPath.c_str(), s.target.c_str()) != 0) {
    int err = errno;
    if (!s.backupPath.empty()) ::unlink(s.backupPath.c_str());
    s.backupPath.clear();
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
  if (!s.backupPath.empty()) {
    if (::rename(s.backupPath.c_str(), s.target.c_str()) != 0)
      return util::Fail(util::SystemError("rename", s.target, errno));
    s.backupPath.clear();
  } else if (s.existed) {
    TRY(replaceWith(s.target, s.savedBytes, s.mode, s.uid, s.gid));
  } else if (::unlink(s.target.c_str()) != 0 && errno != ENOENT) {
    return util::Fail(util::SystemError("remove", s.target, errno));
  }
  s.committed = false;
  return syncDir(s.dir);
}

}  // namespace fs
