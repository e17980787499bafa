#include "util/fs.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "util/syserror.hpp"
#include "util/utf8path.hpp"

#ifdef _WIN32
#include <process.h>

#include "util/wincompat.hpp"
#else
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
  return util::Fail(util::SystemError("stat", path, ec));
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(toPath(path), ec);
}

util::Result<std::string> ReadFile(const std::string& path) {
  // Said before opening: Windows does not open a folder at all, POSIX fails only on reading it.
  if (IsDirectory(path)) return util::Fail(util::SystemError("read", path, "is a directory"));
  File in;
  TRY_ASSIGN(in, OpenRead(path));
  std::string text;
  char buf[65536];
  for (;;) {
    std::size_t n = 0;
    TRY_ASSIGN(n, in.Read(buf, sizeof buf));
    if (n == 0) return text;
    text.append(buf, n);
  }
}

util::Status WriteFile(const std::string& path, std::string_view content, FinalLink link) {
  // Created with 0600 from the start, so a key is never readable by others, not even briefly.
  OpenOptions options;
  options.mode = 0600;
  options.link = link;
  File out;
  TRY_ASSIGN(out, Open(path, Access::write, options));
  TRY(out.Write(content));
  return out.Close();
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

util::Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  if (entryAt(path) == Entry::link) return util::Fail(util::SystemError("write", path, "is a symbolic link"));
  std::string tmp = TempBeside(path);
  // Gone again after every failure (closed first: Windows removes no open file).
  struct Remover {
    const std::string& tmp;
    bool renamed = false;
    ~Remover() {
      if (!renamed) (void)RemoveFile(tmp);  // the failure that brought us here is the one to report
    }
  } remover{tmp};
  // Created with its final bits from the start, so a key is never readable by others, not even
  // briefly. Every failure is a failed write of `path`: the temporary file is none of the caller's
  // business.
  OpenOptions options;
  options.mode = mode;
  options.reportOp = "write";
  options.reportPath = path;
  File out;
  TRY_ASSIGN(out, Open(tmp, Access::create, options));
  TRY(out.Write(content));
  TRY(out.Sync());  // a full disk may show only now, when the data is written out
  TRY(out.Close());
  if (auto st = Rename(tmp, path); !st) return util::Fail("write " + path + ": " + st.error().message());
  remover.renamed = true;
  return SyncDir(parentOf(path));
}

util::Status SyncFile(const std::string& path) {
  OpenOptions options;
  options.reportOp = "flush";
  options.reportPath = path;
  File file;
  TRY_ASSIGN(file, Open(path, Access::flush, options));
  return file.Sync();
}

util::Status SyncDir(const std::string& path) {
#ifdef _WIN32
  // Windows offers programs no flush of a directory; the renames that matter are written through.
  (void)path;
  return {};
#else
  return SyncFile(path);
#endif
}

util::Result<std::uint64_t> FreeSpace(const std::string& path) {
  std::error_code ec;
  auto info = stdfs::space(toPath(path), ec);
  if (ec) return util::Fail(util::SystemError("statfs", path, ec));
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
  // The owner's alone: the names inside (certificate names, the state of an installation) are
  // nobody else's business either.
  constexpr auto mode = stdfs::perms::owner_all;
  bool madePath = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    bool created = stdfs::create_directory(*it, ec);
    if (ec) return util::Fail(util::SystemError("mkdir", path, ec));
    // Bits mean little on Windows: there they only keep the directory from being read-only.
    if (created) {
      stdfs::permissions(*it, mode, ec);
      // Its entry in the parent too, so that what is stored below it survives a power failure.
      std::u8string made = it->u8string();
      TRY(SyncDir(parentOf(std::string(made.begin(), made.end()))));
    }
    madePath = created;
  }
  // A directory made just now is one; anything else that is there now needs a look.
  if (!madePath && !stdfs::is_directory(p, ec)) return util::Fail(util::SystemError("mkdir", path, "not a directory"));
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
  if (ec) return util::Fail(util::SystemError("remove", path, ec));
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
  if (ec) return util::Fail(util::SystemError("rename", from + " " + to, ec));
  return {};
}

util::Result<std::string> Resolved(const std::string& path) {
  std::error_code ec;
  auto resolved = stdfs::weakly_canonical(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("resolve", path, ec));
  return utf8path::ToText(resolved);
}

}  // namespace fs
