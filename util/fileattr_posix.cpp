/*
 * Checks on Linux whether a file may be replaced, and carries extended attributes from an old file
 * to its replacement. CheckLinkOwners resolves a path element by element, judging the owner of
 * each symbolic link it meets. CheckReplaceable looks at the resolved file's link count and at its
 * own and its folder's flags through FlagProblemOf. CopyAttributes opens both files and hands the
 * descriptors to CopyAttributesOf, which gets the names from attributeNames and then copies the
 * values.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "util/account_posix.hpp"
#include "util/fileattr.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace fileattr {
namespace {

// Cuts at the last slash; no slash, or only the leading one, gives "", which stands for the root:
// "/a/b" gives "/a", "/a" gives "".
std::string parentOf(const std::string& resolved) {
  auto slash = resolved.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : resolved.substr(0, slash);
}

// A descriptor closed when it goes.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Return the clause for file or folder `path` that is append-only or immutable, or nothing. A
// file system without these flags has neither.
std::optional<std::string> flagProblem(const std::string& path, bool folder) {
  // Read-only and non-blocking, so a FIFO or device at the path cannot hold the check up.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;  // what cannot be opened is reported by the write itself
  return FlagProblemOf(f.fd, path, folder);
}

// Return the names of the extended attributes of open file `fd`.
util::Result<std::vector<std::string>> attributeNames(int fd, const std::string& path) {
  for (;;) {
    // Asks for the size first, then fills a buffer of that size; ENOTSUP means a file system
    // without attributes, so there are none to list.
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return util::Fail(util::SystemError("list attributes of", path, errno));
    }
    std::string list(static_cast<size_t>(size), '\0');
    ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // an attribute was added meanwhile
    if (got < 0) return util::Fail(util::SystemError("list attributes of", path, errno));
    std::vector<std::string> names;
    // Names end in NUL: "user.a\0user.b\0" with got 14 gives two names; empty pieces are skipped,
    // and a last name without NUL ends at got.
    for (size_t i = 0; i < static_cast<size_t>(got);) {
      size_t end = list.find('\0', i);
      if (end == std::string::npos) end = static_cast<size_t>(got);
      if (end > i) names.push_back(list.substr(i, end - i));
      i = end + 1;
    }
    return names;
  }
}

}  // namespace

std::optional<std::string> FlagProblemOf(int fd, const std::string& path, bool folder) {
  int flags = 0;
  // A failed ioctl, as on a file system without these flags, is no problem; immutable is tested
  // first, so a file with both flags is reported as immutable.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  const std::string what = (folder ? "folder " : "") + path;
  if (flags & FS_IMMUTABLE_FL) return what + " is immutable (chattr +i)";
  if (flags & FS_APPEND_FL) return what + " is append-only (chattr +a)";
  return std::nullopt;
}

// Follows the path one element at a time, as the kernel does, so that each link it meets, in a
// folder or in a link's own target, is judged by its owner before it is followed.
util::Status CheckLinkOwners(const std::string& path) {
  const uid_t self = ::geteuid();
  std::string start = path;
  if (!start.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return util::Fail(util::SystemError("getcwd", ".", ec));
    start = utf8path::ToText(cwd) + "/" + path;
  }
  std::deque<std::string> todo = account::PathElements(start);
  std::string done;  // the resolved part, without a trailing slash ("" is the root)
  for (int links = 0; !todo.empty();) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    // Once links are replaced, ".." climbs from the resolved folder, not from the text as written.
    if (name == "..") {
      done = parentOf(done);
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};  // nothing further down exists yet
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (st.st_uid != 0 && st.st_uid != self) {
      return util::Fail("symbolic link " + next + " belongs to " + account::Name(st.st_uid) +
                        ", not to root or the agent's account");
    }
    // More than forty links in one walk count as a loop, reported like the kernel's ELOOP.
    if (++links > 40) return util::Fail(util::SystemError("stat", path, ELOOP));
    std::string target(4096, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return util::Fail(util::SystemError("readlink", next, errno));
    target.resize(static_cast<size_t>(n));
    // An absolute target restarts at the root; a relative one stays in the link's folder, because
    // done does not yet hold the link. For /a/l/c with l pointing to b, the path becomes /a/b/c.
    if (target.starts_with('/')) done.clear();
    auto more = account::PathElements(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return {};
}

util::Status CheckReplaceable(const std::string& path) {
  std::error_code ec;
  // Links are resolved where the path exists; when resolution fails, the path is checked as given.
  const auto resolved = std::filesystem::weakly_canonical(utf8path::ToPath(path), ec);
  const std::string target = ec ? path : utf8path::ToText(resolved);
  struct stat st {};
  // Only an existing regular file has its link count and flags checked. The folder is checked in
  // every case, with "" meaning the root.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      return util::Fail(target + " has " + std::to_string(st.st_nlink) +
                        " hard links: the other names would keep the old file");
    }
    if (auto p = flagProblem(target, false)) return util::Fail(*p);
  }
  const std::string dir = parentOf(target);
  if (auto p = flagProblem(dir.empty() ? "/" : dir, true)) return util::Fail(*p);
  return {};
}

util::Status CopyAttributes(const std::string& from, const std::string& to) {
  // O_NOFOLLOW: a symbolic link at either name makes the open fail instead of being followed.
  Fd src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (src.fd < 0) return util::Fail(util::SystemError("open", from, errno));
  Fd dst(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return util::Fail(util::SystemError("open", to, errno));
  return CopyAttributesOf(src.fd, dst.fd, from, to);
}

util::Status CopyAttributesOf(int src, int dst, const std::string& from, const std::string& to) {
  std::vector<std::string> names, present;
  TRY_ASSIGN(names, attributeNames(src, from));
  TRY_ASSIGN(present, attributeNames(dst, to));
  // What the new file got from its folder alone (a default ACL) goes, so that it ends as the old one.
  for (const auto& name : present) {
    // Removal is best effort: a failure leaves the attribute in place and is not reported.
    if (std::find(names.begin(), names.end(), name) == names.end()) (void)::fremovexattr(dst, name.c_str());
  }
  for (const auto& name : names) {
    std::string value;
    ssize_t n = 0;
    // Size first, then the value; ERANGE means the value grew in between, so the pair is repeated.
    // A failed size query leaves the loop with its own errno.
    do {
      n = ::fgetxattr(src, name.c_str(), nullptr, 0);
      if (n < 0) break;
      value.assign(static_cast<size_t>(n), '\0');
      n = ::fgetxattr(src, name.c_str(), value.data(), value.size());
    } while (n < 0 && errno == ERANGE);
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return util::Fail(util::SystemError("read attribute " + name + " of", from, errno));
    }
    value.resize(static_cast<size_t>(n));
    if (::fsetxattr(dst, name.c_str(), value.data(), value.size(), 0) != 0) {
      // A name space this process may not write (trusted.* without privilege) or that the file
      // system does not take.
      if (errno == EPERM || errno == EACCES || errno == ENOTSUP) continue;
      return util::Fail(util::SystemError("keep attribute " + name + " of", from, errno));
    }
  }
  return {};
}

}  // namespace fileattr
