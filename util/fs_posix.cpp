#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/fs.hpp"
#include "util/fs_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace fs {

namespace platform {

char Separator() { return '/'; }

bool IsSeparator(char c) { return c == '/'; }

std::size_t VolumePrefix(std::string_view, std::string& prefix) {
  prefix.clear();
  return 0;
}

Entry EntryAt(const std::string& path) {
  // One query per element: this runs for every element of every path below the data folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::missing;
  return S_ISLNK(st.st_mode) ? Entry::link : Entry::other;
}

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

bool ProcessRuns(unsigned long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace platform

util::Result<bool> Stat(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(utf8path::ToPath(path), ec);
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) return false;
  return util::Fail(util::SystemError("stat", path, ec));
}

util::Status SyncDir(const std::string& path) { return SyncFile(path); }

util::Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(utf8path::ToPath(from), utf8path::ToPath(to), ec);
  if (ec) return util::Fail(util::SystemError("rename", from + " " + to, ec));
  return {};
}

}  // namespace fs
