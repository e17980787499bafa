#include "util/fs.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/fs_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace fs {
namespace stdfs = std::filesystem;

namespace {

using platform::Entry;
using platform::IsSeparator;

// Return the folder that holds `path` ("." for a bare name).
std::string parentOf(const std::string& path) {
  std::string parent = utf8path::ToText(utf8path::ToPath(path).parent_path());
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const char sep = platform::Separator();
  std::string prefix;
  size_t i = platform::VolumePrefix(path, prefix);
  bool rooted = i < path.size() && IsSeparator(path[i]);
  std::vector<std::string_view> parts;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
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
  if (rooted) result += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) result += sep;
    result += parts[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += platform::Separator();
  joined += b;
  return Clean(joined);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(utf8path::ToPath(path), ec) && !ec;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(utf8path::ToPath(path), ec);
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
    if (text.size() + n > kReadLimit) {
      return util::Fail(util::SystemError("read", path, "larger than " + std::to_string(kReadLimit >> 20) + " MiB"));
    }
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
  // Built by appending: GCC 12 sees a false overlap in `"." + text` here (-Wrestrict).
  std::string tmp = ".";
  tmp += utf8path::ToText(utf8path::ToPath(path).filename());
  tmp += '.';
  tmp += std::to_string(platform::ProcessId());
  tmp += '-';
  tmp += std::to_string(counter.fetch_add(1));
  tmp += ".tmp";
  return Join(parentOf(path), tmp);
}

std::vector<std::string> UnfinishedWrites(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(utf8path::ToPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8path::ToText(it->path().filename());
    // ".<name>.<pid>-<n>.tmp", as TempBeside makes them.
    std::string_view nv(name);
    if (!nv.starts_with('.') || !nv.ends_with(".tmp")) continue;
    nv.remove_suffix(4);
    const auto dash = nv.rfind('-');
    if (dash == std::string_view::npos) continue;
    const auto dot = nv.rfind('.', dash);
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view pidText = nv.substr(dot + 1, dash - dot - 1), count = nv.substr(dash + 1);
    unsigned long pid = 0, n = 0;
    auto [pidEnd, pidErr] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    auto [countEnd, countErr] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (pidErr != std::errc() || pidEnd != pidText.data() + pidText.size() || pid == 0) continue;
    if (countErr != std::errc() || countEnd != count.data() + count.size()) continue;
    if (!platform::ProcessGone(pid)) continue;
    found.push_back(Join(folder, name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

util::Result<std::vector<std::string>> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(utf8path::ToPath(dir), ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return util::Fail("read folder " + dir + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(utf8path::ToText(it->path().filename()));
  if (ec) return util::Fail("read folder " + dir + ": " + ec.message());
  return names;
}

std::vector<std::string> FoldersBelow(const std::string& folder) {
  std::vector<std::string> found;
  if (!IsDirectory(folder)) return found;
  found.push_back(folder);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(utf8path::ToPath(folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kindError;
    if (it->is_directory(kindError) && !it->is_symlink(kindError)) found.push_back(utf8path::ToText(it->path()));
  }
  return found;
}

util::Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  if (platform::EntryAt(path) == Entry::link) return util::Fail(util::SystemError("write", path, "is a symbolic link"));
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

util::Result<std::uint64_t> FreeSpace(const std::string& path) {
  std::error_code ec;
  auto info = stdfs::space(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("statfs", path, ec));
  return static_cast<std::uint64_t>(info.available);
}

util::Status MakeDirs(const std::string& path) {
  std::error_code ec;
  stdfs::path p = utf8path::ToPath(path);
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
      TRY(SyncDir(parentOf(utf8path::ToText(*it))));
    }
    madePath = created;
  }
  // A directory made just now is one; anything else that is there now needs a look.
  if (!madePath && !stdfs::is_directory(p, ec)) return util::Fail(util::SystemError("mkdir", path, "not a directory"));
  return {};
}

util::Status RefuseLinks(const std::string& root, const std::string& path) {
  std::string from = Clean(root), to = Clean(path);
  if (to != from && !(to.starts_with(from) && (IsSeparator(to[from.size()]) || IsSeparator(from.back())))) {
    return util::Fail(path + " is not below " + root);
  }
  size_t i = from.size();
  while (i < to.size()) {
    while (i < to.size() && IsSeparator(to[i])) ++i;
    while (i < to.size() && !IsSeparator(to[i])) ++i;
    std::string prefix = to.substr(0, i);
    Entry entry = platform::EntryAt(prefix);
    if (entry == Entry::link) return util::Fail("refusing " + prefix + ": it is a symbolic link");
    if (entry == Entry::missing) return {};  // nothing further down yet
  }
  return {};
}

util::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("remove", path, ec));
  return {};
}

util::Result<std::string> Resolved(const std::string& path) {
  std::error_code ec;
  auto resolved = stdfs::weakly_canonical(utf8path::ToPath(path), ec);
  if (ec) return util::Fail(util::SystemError("resolve", path, ec));
  return utf8path::ToText(resolved);
}

}  // namespace fs
