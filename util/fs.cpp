#include "util/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

#include "util/wincompat.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs {
namespace stdfs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
bool isSep(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kSep = '/';
bool isSep(char c) { return c == '/'; }
#endif

std::string opError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return std::string(op) + " " + path + ": " + ec.message();
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Paths are UTF-8 text inside the agent; the u8string form keeps that on every platform.
stdfs::path toPath(const std::string& text) { return stdfs::path(std::u8string(text.begin(), text.end())); }

#ifdef _WIN32
// A symbolic link or a junction: both are reparse points.
bool isLink(const std::string& path) {
  DWORD attributes = GetFileAttributesW(toPath(path).wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
#endif

// What `path` names itself, a symbolic link at its end not followed; an entry that cannot be
// queried counts as missing.
enum class Entry { missing, link, other };
Entry entryAt(const std::string& path) {
#ifdef _WIN32
  if (isLink(path)) return Entry::link;
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(toPath(path), ec)) ? Entry::other : Entry::missing;
#else
  // One query per element: this runs for every element of every path below the data folder.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Entry::missing;
  return S_ISLNK(st.st_mode) ? Entry::link : Entry::other;
#endif
}

// Return the folder that holds `path` ("." for a bare name).
std::string parentOf(const std::string& path) {
  std::u8string parent = toPath(path).parent_path().u8string();
  return parent.empty() ? std::string(".") : std::string(parent.begin(), parent.end());
}

}  // namespace

namespace {
#ifdef _WIN32
// Return the length of the volume that starts `path`: a drive ("C:") or a share
// ("\\server\share"); 0 when it starts with neither.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.size() < 5 || !isSep(path[0]) || !isSep(path[1]) || isSep(path[2])) return 0;
  size_t server = path.find_first_of("\\/", 2);
  if (server == std::string_view::npos || server + 1 >= path.size() || isSep(path[server + 1])) return 0;
  size_t share = path.find_first_of("\\/", server + 1);
  return share == std::string_view::npos ? path.size() : share;
}
#endif
}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  std::string prefix;
  size_t i = 0;
#ifdef _WIN32
  // A share or a device path (\\?\C:\..., \\.\...) keeps its two leading separators, and
  // ".." never climbs above the volume.
  if (path.size() >= 4 && isSep(path[0]) && isSep(path[1]) && (path[2] == '?' || path[2] == '.') && isSep(path[3])) {
    prefix = std::string("\\\\") + path[2] + kSep;
    i = 4;
    if (path.size() >= 6 && path[5] == ':') {
      prefix += path.substr(4, 2);
      i = 6;
    }
  } else {
    i = volumeLength(path);
    prefix = std::string(path.substr(0, i));
    std::replace(prefix.begin(), prefix.end(), '/', kSep);
  }
#endif
  bool rooted = i < path.size() && isSep(path[i]);
  std::vector<std::string_view> parts;
  while (i < path.size()) {
    while (i < path.size() && isSep(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !isSep(path[i])) ++i;
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string result = prefix;
  if (rooted) result += kSep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) result += kSep;
    result += parts[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += kSep;
  joined += b;
  return Clean(joined);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(toPath(path), ec) && !ec;
}

util::Result<bool> Stat(const std::string& path) {
#ifdef _WIN32
  // The C runtime reports every failure here as "not found"; the system tells a missing
  // entry from, say, a name Windows does not allow.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(toPath(path).wstring().c_str(), GetFileExInfoStandard, &data)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  std::error_code ec(static_cast<int>(err), std::system_category());
#else
  std::error_code ec;
  (void)stdfs::status(toPath(path), ec);
  if (!ec) return true;
  if (ec == std::errc::no_such_file_or_directory) return false;
#endif
  return util::Fail(opError("stat", path, ec));
}

util::Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (stdfs::is_directory(toPath(path), ec)) return util::Fail("read " + path + ": is a directory");
#ifdef _WIN32
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) return util::Fail("open " + path + ": " + errnoText(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return util::Fail("read " + path + ": " + errnoText(errno));
  return buf.str();
#else
  // Close-on-exec, like every descriptor the agent opens: a program started meanwhile by
  // another thread must not inherit it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("open " + path + ": " + errnoText(errno));
  // Closed on every way out, a failed allocation included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail("read " + path + ": " + errnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
#endif
}

util::Status WriteFile(const std::string& path, std::string_view content, FinalLink link) {
#ifdef _WIN32
  if (link == FinalLink::refuse && isLink(path)) return util::Fail("open " + path + ": is a symbolic link");
  int fd = -1;
  std::wstring wide = toPath(path).wstring();
  if (_wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) !=
      0) {
    return util::Fail("open " + path + ": " + errnoText(errno));
  }
  auto writeAll = [&](const char* p, size_t n) { return _write(fd, p, static_cast<unsigned>(n)); };
  auto closeFd = [&] { return _close(fd); };
#else
  // Created with 0600 from the start, so a key is never readable by others, not even briefly.
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return util::Fail("open " + path + ": " + errnoText(errno));
  auto writeAll = [&](const char* p, size_t n) { return ::write(fd, p, n); };
  auto closeFd = [&] { return ::close(fd); };
#endif
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    auto n = writeAll(p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeFd();
      return util::Fail("write " + path + ": " + errnoText(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (closeFd() != 0) return util::Fail("close " + path + ": " + errnoText(errno));
  return {};
}

std::string TempBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  stdfs::path p = toPath(path);
#ifdef _WIN32
  long pid = _getpid();
#else
  long pid = ::getpid();
#endif
  std::u8string name = p.filename().u8string();
  // Built by appending: GCC 12 sees a false overlap in `"." + text` here (-Wrestrict).
  std::string tmp = ".";
  tmp.append(name.begin(), name.end());
  tmp += '.';
  tmp += std::to_string(pid);
  tmp += '-';
  tmp += std::to_string(counter.fetch_add(1));
  tmp += ".tmp";
  return Join(parentOf(path), tmp);
}

util::Status WriteFileAtomic(const std::string& path, std::string_view content) {
  auto failed = [&](std::string_view op, int err) {
    return util::Fail(std::string(op) + " " + path + ": " + errnoText(err));
  };
  if (entryAt(path) == Entry::link) return util::Fail("write " + path + ": is a symbolic link");
  std::string tmp = TempBeside(path);
#ifdef _WIN32
  int fd = -1;
  std::wstring wideTmp = toPath(tmp).wstring();
  // Not inherited: a program the agent starts receives only its standard streams.
  if (int err = _wsopen_s(&fd, wideTmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                          _S_IREAD | _S_IWRITE);
      err != 0) {
    return failed("write", err);
  }
  auto writeSome = [&](const char* p, size_t n) {
    return _write(fd, p, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
  };
  auto flush = [&] { return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) ? 0 : -1; };
  auto closeFd = [&] { return _close(fd); };
  auto removeTmp = [&] { _wremove(wideTmp.c_str()); };
#else
  // Created with 0600 from the start, so a key is never readable by others, not even briefly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("write", errno);
  auto writeSome = [&](const char* p, size_t n) { return ::write(fd, p, n); };
  auto flush = [&] { return ::fsync(fd); };
  auto closeFd = [&] { return ::close(fd); };
  auto removeTmp = [&] { ::unlink(tmp.c_str()); };
#endif
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    auto n = writeSome(p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeFd();
      removeTmp();
      return failed("write", err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A full disk may show only now, when the data is written out.
  if (flush() != 0) {
#ifdef _WIN32
    int err = EIO;
    if (GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL) err = ENOSPC;
#else
    int err = errno;
#endif
    closeFd();
    removeTmp();
    return failed("write", err);
  }
  if (closeFd() != 0) {
    int err = errno;
    removeTmp();
    return failed("write", err);
  }
  if (auto st = Rename(tmp, path); !st) {
    removeTmp();
    return util::Fail("write " + path + ": " + st.error().message());
  }
  return SyncDir(parentOf(path));
}

util::Status SyncFile(const std::string& path) {
#ifdef _WIN32
  int fd = -1;
  if (int err = _wsopen_s(&fd, toPath(path).wstring().c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
      err != 0) {
    return util::Fail("flush " + path + ": " + errnoText(err));
  }
  bool flushed = FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
  std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
  _close(fd);
  if (!flushed) return util::Fail(opError("flush", path, ec));
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail("flush " + path + ": " + errnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return util::Fail("flush " + path + ": " + errnoText(err));
#endif
  return {};
}

util::Status SyncDir(const std::string& path) {
#ifdef _WIN32
  // Windows offers programs no flush of a directory; the renames that matter are written through.
  (void)path;
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail("flush " + path + ": " + errnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return util::Fail("flush " + path + ": " + errnoText(err));
#endif
  return {};
}

util::Result<std::uint64_t> FreeSpace(const std::string& path) {
  std::error_code ec;
  auto info = stdfs::space(toPath(path), ec);
  if (ec) return util::Fail(opError("statfs", path, ec));
  return static_cast<std::uint64_t>(info.available);
}

util::Status MakeDirs(const std::string& path) {
  std::error_code ec;
  stdfs::path p = toPath(path);
  // The first answer serves twice: whether `path` is a directory already, and whether the
  // search for the missing ones has to ask about `path` again.
  stdfs::file_status first = stdfs::status(p, ec);
  if (stdfs::is_directory(first)) return {};
  // Each missing directory is created and then given its bits with chmod, which the umask
  // does not touch: a directory above a key must never be writable by others.
  std::vector<stdfs::path> missing;
  for (stdfs::path q = p; !q.empty(); q = q.parent_path()) {
    if (q == p ? stdfs::exists(first) : stdfs::exists(q, ec)) break;
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  constexpr auto mode = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                        stdfs::perms::others_read | stdfs::perms::others_exec;
  bool madePath = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    bool created = stdfs::create_directory(*it, ec);
    if (ec) return util::Fail(opError("mkdir", path, ec));
    // Bits mean little on Windows: there they only keep the directory from being read-only.
    if (created) {
      stdfs::permissions(*it, mode, ec);
      // Its entry in the parent too, so that what is stored below it survives a power failure.
      std::u8string made = it->u8string();
      (void)SyncDir(parentOf(std::string(made.begin(), made.end())));
    }
    madePath = created;
  }
  // A directory made just now is one; anything else that is there now needs a look.
  if (!madePath && !stdfs::is_directory(p, ec)) return util::Fail("mkdir " + path + ": not a directory");
  return {};
}

util::Status RefuseLinks(const std::string& root, const std::string& path) {
  std::string from = Clean(root), to = Clean(path);
  if (to != from && !(to.starts_with(from) && (isSep(to[from.size()]) || isSep(from.back())))) {
    return util::Fail(path + " is not below " + root);
  }
  size_t i = from.size();
  while (i < to.size()) {
    while (i < to.size() && isSep(to[i])) ++i;
    while (i < to.size() && !isSep(to[i])) ++i;
    std::string prefix = to.substr(0, i);
    Entry entry = entryAt(prefix);
    if (entry == Entry::link) return util::Fail("refusing " + prefix + ": it is a symbolic link");
    if (entry == Entry::missing) return {};  // nothing further down yet
  }
  return {};
}

util::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(toPath(path), ec);
  if (ec) return util::Fail(opError("remove", path, ec));
  return {};
}

util::Status Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
#ifdef _WIN32
  if (!MoveFileExW(toPath(from).wstring().c_str(), toPath(to).wstring().c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
#else
  stdfs::rename(toPath(from), toPath(to), ec);
#endif
  if (ec) return util::Fail("rename " + from + " " + to + ": " + ec.message());
  return {};
}

}  // namespace fs
