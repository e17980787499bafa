#include <algorithm>
#include <filesystem>
#include <system_error>

#include "util/fs.hpp"
#include "util/fs_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"
#include "util/wincompat.hpp"
#include "util/winhandle.hpp"

namespace fs {

namespace platform {

char Separator() { return '\\'; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

namespace {

// Return the length of the volume that starts `path`: a drive ("C:") or a share
// ("\\server\share"); 0 when it starts with neither.
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) return 0;
  std::size_t server = path.find_first_of("\\/", 2);
  if (server == std::string_view::npos || server + 1 >= path.size() || IsSeparator(path[server + 1])) return 0;
  std::size_t share = path.find_first_of("\\/", server + 1);
  return share == std::string_view::npos ? path.size() : share;
}

}  // namespace

std::size_t VolumePrefix(std::string_view path, std::string& prefix) {
  // A share or a device path (\\?\C:\..., \\.\...) keeps its two leading separators, and
  // ".." never climbs above the volume.
  if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == '?' || path[2] == '.') &&
      IsSeparator(path[3])) {
    prefix = std::string("\\\\") + path[2] + '\\';
    if (path.size() >= 6 && path[5] == ':') {
      prefix += path.substr(4, 2);
      return 6;
    }
    return 4;
  }
  std::size_t length = volumeLength(path);
  prefix = std::string(path.substr(0, length));
  std::replace(prefix.begin(), prefix.end(), '/', '\\');
  return length;
}

Entry EntryAt(const std::string& path) {
  // A symbolic link or a junction: both are reparse points.
  std::filesystem::path p = utf8path::ToPath(path);
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::link;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) ? Entry::other : Entry::missing;
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

bool ProcessRuns(unsigned long pid) {
  win::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (process) return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace platform

util::Result<bool> Stat(const std::string& path) {
  // The C runtime reports every failure here as "not found"; the system tells a missing
  // entry from, say, a name Windows does not allow.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(utf8path::ToPath(path).c_str(), GetFileExInfoStandard, &data)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return util::Fail(util::SystemError("stat", path, std::error_code(static_cast<int>(err), std::system_category())));
}

util::Status SyncDir(const std::string& path) {
  // Windows offers programs no flush of a directory; the renames that matter are written through.
  (void)path;
  return {};
}

util::Status Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(utf8path::ToPath(from).c_str(), utf8path::ToPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
    return util::Fail(util::SystemError("rename", from + " " + to, ec));
  }
  return {};
}

}  // namespace fs
