/*
 * The POSIX side of acl makes directories with fs::MakeDirs, never changes existing rights, and
 * judges readability only from a file's group and other read bits.
 */
#include <sys/stat.h>

#include <cerrno>

#include "util/acl.hpp"
#include "util/fs.hpp"
#include "util/syserror.hpp"

namespace acl {

util::Status MakeProtectedDirs(const std::string& path) { return fs::MakeDirs(path); }

util::Result<bool> Protect(const std::string&) { return false; }

util::Result<bool> ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace acl
