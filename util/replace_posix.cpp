#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/replace_platform.hpp"
#include "util/syserror.hpp"

namespace fs::platform {

util::Result<std::pair<std::string, Kept>> Locate(const std::string& path) {
  std::string target = path;
  struct stat st {};
  for (int hops = 0;; ++hops) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return util::Fail(util::SystemError("stat", target, errno));
      return std::pair{target, Kept{}};
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return util::Fail(util::SystemError("stat", path, ELOOP));
    std::string link(4096, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return util::Fail(util::SystemError("readlink", target, errno));
    link.resize(static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      target = link;
    } else {
      auto slash = target.find_last_of('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
      target = dir + "/" + link;
    }
  }
  if (!S_ISREG(st.st_mode)) return util::Fail(target + " is not a regular file");
  return std::pair{target, Kept{true, static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid}};
}

util::Status GiveOwner(const std::string& file, const Kept& kept, const std::string& target) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", target, errno));
  if ((st.st_uid != kept.uid || st.st_gid != kept.gid) && ::lchown(file.c_str(), kept.uid, kept.gid) != 0) {
    return util::Fail(util::SystemError("chown", target, errno));
  }
  return {};
}

util::Status GiveMode(const std::string& file, unsigned mode, const std::string& target) {
  if (::chmod(file.c_str(), static_cast<mode_t>(mode)) != 0)
    return util::Fail(util::SystemError("chmod", target, errno));
  return {};
}

util::Status GiveOwnerAndModeOf(const std::string& from, const std::string& copy) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", from, errno));
  if (::lchown(copy.c_str(), st.st_uid, st.st_gid) != 0) return util::Fail(util::SystemError("chown", copy, errno));
  return GiveMode(copy, st.st_mode & 07777, copy);
}

bool LinkTo(const std::string& existing, const std::string& link) {
  return ::link(existing.c_str(), link.c_str()) == 0;
}

util::Status MoveOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return util::Fail(util::SystemError("rename", to, errno));
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace fs::platform
