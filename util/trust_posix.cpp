#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "util/account_posix.hpp"
#include "util/syserror.hpp"
#include "util/trust.hpp"

namespace trust {
namespace {

// Return the name chown takes for the agent's account.
std::string selfName() {
  const uid_t self = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(self, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(self);
}

// Return `path` as a shell reads it back: as it is when it holds nothing the shell would take
// apart, else in single quotes.
std::string quoted(const std::string& path) {
  bool plain = !path.empty();
  for (unsigned char c : path) {
    if (!(std::isalnum(c) || std::string_view("/._-+,:@%=").find(static_cast<char>(c)) != std::string_view::npos)) {
      plain = false;
    }
  }
  if (plain) return path;
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

util::Result<std::optional<Finding>> Check(const std::string& path, Sticky sticky) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", path, errno));
  const std::string what = S_ISDIR(st.st_mode)   ? "folder " + path
                           : S_ISLNK(st.st_mode) ? "symbolic link " + path
                                                 : path;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::optional<Finding>(
        Finding{what + " belongs to " + account::Name(st.st_uid) + ", not to root or the agent's account",
                "chown " + selfName() + " " + quoted(path)});
  }
  // A link's own bits mean nothing: who owns it decides where it leads.
  if (S_ISLNK(st.st_mode)) return std::optional<Finding>();
  const bool group = (st.st_mode & S_IWGRP) != 0, others = (st.st_mode & S_IWOTH) != 0;
  if (!group && !others) return std::optional<Finding>();
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && sticky == Sticky::allow) return std::optional<Finding>();
  const std::string who = group && others ? "its group and every account" : group ? "its group" : "every account";
  return std::optional<Finding>(Finding{what + " can be written by " + who, "chmod go-w " + quoted(path)});
}

}  // namespace trust
