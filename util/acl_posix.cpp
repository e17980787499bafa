#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/acl.hpp"
#include "util/fs.hpp"

namespace acl {
namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

util::Status MakeProtectedDirs(const std::string& path) { return fs::MakeDirs(path); }

util::Result<bool> Protect(const std::string&) { return false; }

util::Result<bool> ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail("stat " + path + ": " + errnoText(errno));
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace acl
