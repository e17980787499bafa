// A replacement on POSIX goes through descriptors only: Locate walks from the root one element
// at a time (openat with O_NOFOLLOW, each link's owner checked before it is followed) and keeps
// the destination's folder open; the temporary file, its owner, bits and attributes, the backup
// and the renames are all relative to that folder or on an open file.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include "util/account_posix.hpp"
#include "util/fileattr.hpp"
#include "util/replace_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace fs::platform {
namespace {

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Return the path a write to `path` names once the symbolic links at its end are followed by
// their text: how the target is named in messages and journals. The folders above keep the names
// the path gives them.
std::string shownTarget(const std::string& path, int hopsLeft) {
  std::string target = path;
  for (; hopsLeft > 0; --hopsLeft) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(4096, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) break;
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      target = link;
    } else {
      auto slash = target.find_last_of('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
      target = dir + "/" + link;
    }
  }
  return target;
}

int openFolder(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Walk to `path` as Locate describes; when `wholeFolder`, `path` names a folder, which is opened
// and returned (a link at its end followed like any other).
util::Result<Located> walk(const std::string& path, bool wholeFolder) {
  const uid_t self = ::geteuid();
  std::string start = path;
  if (!start.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return util::Fail(util::SystemError("getcwd", ".", ec));
    start = utf8path::ToText(cwd) + "/" + path;
  }
  // The open folders from the root down to the present one, and their paths ("" is the root).
  std::vector<std::pair<Fd, std::string>> folders;
  folders.emplace_back(Fd(openFolder(AT_FDCWD, "/")), std::string());
  if (folders.back().first.fd < 0) return util::Fail(util::SystemError("open", "/", errno));
  std::deque<std::string> todo = account::PathElements(start);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const int at = folders.back().first.fd;
    const std::string next = folders.back().second + "/" + name;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && todo.empty() && !wholeFolder) {
        // No file yet: a new one is made in this folder.
        Located found;
        found.folder = Folder(folders.back().second + "/", folders.back().first.release());
        found.name = std::move(name);
        found.target = shownTarget(path, 40);
        return found;
      }
      return util::Fail(util::SystemError(err == ENOENT ? "open" : "stat", err == ENOENT ? path : next, err));
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != self) {
        Located refused;
        refused.refusal = "symbolic link " + next + " belongs to " + account::Name(st.st_uid) +
                          ", not to root or the agent's account";
        return refused;
      }
      if (++links > 40) return util::Fail(util::SystemError("stat", path, ELOOP));
      std::string text(4096, '\0');
      ssize_t n = ::readlinkat(at, name.c_str(), text.data(), text.size());
      if (n < 0) return util::Fail(util::SystemError("readlink", next, errno));
      text.resize(static_cast<std::size_t>(n));
      if (text.starts_with('/')) folders.resize(1);
      auto more = account::PathElements(text);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (todo.empty() && !wholeFolder) {
      if (!S_ISREG(st.st_mode)) return util::Fail(shownTarget(path, 40) + " is not a regular file");
      Located found;
      found.folder = Folder(folders.back().second + "/", folders.back().first.release());
      found.name = std::move(name);
      found.target = shownTarget(path, 40);
      found.kept = Kept{true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
      return found;
    }
    if (!S_ISDIR(st.st_mode)) return util::Fail(util::SystemError("open", path, ENOTDIR));
    Fd folder(openFolder(at, name.c_str()));
    // Swapped for a link since it was looked at: refused by O_NOFOLLOW, looked at again.
    if (folder.fd < 0 && errno == ELOOP) {
      if (++links > 40) return util::Fail(util::SystemError("stat", path, ELOOP));
      todo.push_front(std::move(name));
      continue;
    }
    if (folder.fd < 0) return util::Fail(util::SystemError("open", next, errno));
    folders.emplace_back(std::move(folder), next);
  }
  if (wholeFolder) {
    Located found;
    found.folder = Folder(folders.back().second + "/", folders.back().first.release());
    found.target = path;
    return found;
  }
  // The path names the root or ends in "..": no file.
  return util::Fail(path + " is not a regular file");
}

}  // namespace

util::Result<Located> Locate(const std::string& path) { return walk(path, false); }

util::Result<Located> LocateFolder(const std::string& path) { return walk(path, true); }

util::Status CheckReplaceable(const Folder& folder, const std::string& name) {
  const std::string target = folder.Path() + name;
  struct stat st {};
  if (::fstatat(folder.Descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      return util::Fail(target + " has " + std::to_string(st.st_nlink) +
                        " hard links: the other names would keep the old file");
    }
    Fd file(::openat(folder.Descriptor(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd >= 0) {
      if (auto p = fileattr::FlagProblemOf(file.fd, target, false)) return util::Fail(*p);
    }
  }
  std::string dir = folder.Path();
  if (dir.size() > 1) dir.pop_back();
  if (auto p = fileattr::FlagProblemOf(folder.Descriptor(), dir, true)) return util::Fail(*p);
  return {};
}

util::Result<File> Create(const Folder& folder, const std::string& name, unsigned mode, const std::string& target) {
  OpenOptions options;
  options.mode = mode;
  options.reportPath = target;
  options.link = FinalLink::refuse;
  options.folder = folder.Descriptor();
  return Open(name, Access::create, options);
}

util::Status GiveOwner(File& file, const Kept& kept, const std::string& target) {
  struct stat st {};
  if (::fstat(file.Descriptor(), &st) != 0) return util::Fail(util::SystemError("stat", target, errno));
  if ((st.st_uid != kept.uid || st.st_gid != kept.gid) && ::fchown(file.Descriptor(), kept.uid, kept.gid) != 0) {
    return util::Fail(util::SystemError("chown", target, errno));
  }
  return {};
}

util::Status GiveMode(File& file, unsigned mode, const std::string& target) {
  if (::fchmod(file.Descriptor(), static_cast<mode_t>(mode)) != 0)
    return util::Fail(util::SystemError("chmod", target, errno));
  return {};
}

util::Status Finish(const Folder& folder, const std::string& name, File& tmp, const std::string& tmpName,
                    const Kept& kept, const std::string& target) {
  if (kept.exists) {
    Fd present(::openat(folder.Descriptor(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (present.fd < 0) return util::Fail(util::SystemError("open", target, errno));
    // Its ACL before the bits that set its mask.
    TRY(fileattr::CopyAttributesOf(present.fd, tmp.Descriptor(), target, folder.Path() + tmpName));
    TRY(GiveMode(tmp, kept.mode, target));
  }
  TRY(tmp.Sync());
  return tmp.Close();
}

bool LinkTo(const Folder& folder, const std::string& existing, const std::string& link) {
  return ::linkat(folder.Descriptor(), existing.c_str(), folder.Descriptor(), link.c_str(), 0) == 0;
}

util::Status CopyTo(const Folder& folder, const std::string& from, const std::string& to) {
  const std::string fromPath = folder.Path() + from, toPath = folder.Path() + to;
  OpenOptions readOptions;
  readOptions.link = FinalLink::refuse;
  readOptions.folder = folder.Descriptor();
  readOptions.reportPath = fromPath;
  File in;
  TRY_ASSIGN(in, Open(from, Access::read, readOptions));
  OpenOptions writeOptions;
  writeOptions.link = FinalLink::refuse;
  writeOptions.folder = folder.Descriptor();
  writeOptions.reportPath = toPath;
  File out;
  TRY_ASSIGN(out, Open(to, Access::create, writeOptions));
  auto copied = [&]() -> util::Status {
    char buf[65536];
    for (;;) {
      std::size_t n = 0;
      TRY_ASSIGN(n, in.Read(buf, sizeof buf));
      if (n == 0) break;
      TRY(out.Write(std::string_view(buf, n)));
    }
    // Put back from this copy, the file is the one it was: its access list and attributes too,
    // its ACL before the bits that set its mask.
    TRY(fileattr::CopyAttributesOf(in.Descriptor(), out.Descriptor(), fromPath, toPath));
    struct stat st {};
    if (::fstat(in.Descriptor(), &st) != 0) return util::Fail(util::SystemError("stat", fromPath, errno));
    if (::fchown(out.Descriptor(), st.st_uid, st.st_gid) != 0)
      return util::Fail(util::SystemError("chown", toPath, errno));
    TRY(GiveMode(out, st.st_mode & 07777, toPath));
    TRY(out.Sync());
    return out.Close();
  }();
  if (!copied) {
    (void)out.Close();
    (void)Remove(folder, to);
  }
  return copied;
}

util::Status MoveOver(const Folder& folder, const std::string& from, const std::string& to) {
  if (::renameat(folder.Descriptor(), from.c_str(), folder.Descriptor(), to.c_str()) != 0) {
    return util::Fail(util::SystemError("rename", folder.Path() + to, errno));
  }
  return {};
}

util::Status Remove(const Folder& folder, const std::string& name) {
  if (::unlinkat(folder.Descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return util::Fail(util::SystemError("remove", folder.Path() + name, errno));
  }
  return {};
}

util::Status Sync(const Folder& folder) {
  if (::fsync(folder.Descriptor()) == 0 || errno == EINVAL) return {};  // EINVAL: folders cannot be flushed there
  return util::Fail(util::SystemError("flush", folder.Path(), errno));
}

bool Exists(const Folder& folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder.Descriptor(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SameFile(const Folder& folder, const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::fstatat(folder.Descriptor(), a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(folder.Descriptor(), b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace fs::platform
