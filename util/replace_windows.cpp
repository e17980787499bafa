// Windows: the new content goes into a temporary file beside the destination and replaces it
// with MoveFileExW, written through to disk. Windows files carry no POSIX bits or owner here;
// the new file takes the old one's DACL (util/fileattr.hpp), a new one its folder's.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "util/fileattr.hpp"
#include "util/replace.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace fs {

struct Replacement::State {
  std::string target;
  bool existed = false;
  std::string tmpPath;
  win::Handle tmp;
  bool committed = false;
  std::string savedBytes;

  ~State() {
    tmp.reset();
    if (!tmpPath.empty()) DeleteFileW(utf16::Widen(tmpPath).c_str());
  }
};

namespace {

// The same words as the C library's for the failures both name, so that a message reads alike
// on every platform and whichever call met the failure.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_WRITE_PROTECT:
      return "read-only file system";
    default:
      return win::ErrorText(code);
  }
}

util::Error opError(std::string_view op, const std::string& path, DWORD code) {
  return util::Error(std::string(op) + " " + path + ": " + errorText(code));
}

std::string sideName(const std::string& target) {
  static std::atomic<unsigned long> counter{0};
  unsigned long n = ++counter;
  auto now = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char unique[64];
  std::snprintf(unique, sizeof unique, "%lu-%lx-%lx", static_cast<unsigned long>(GetCurrentProcessId()), n,
                now & 0xffffffUL);
  auto slash = target.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + base + ".vastrel-" + unique + ".tmp";
}

util::Result<std::pair<win::Handle, std::string>> createBeside(const std::string& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = sideName(target);
    win::Handle h(CreateFileW(utf16::Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return std::pair{std::move(h), name};
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return util::Fail(opError("open", target, err));
  }
  return util::Fail(opError("open", target, ERROR_FILE_EXISTS));
}

util::Status writeAll(HANDLE h, std::string_view data, const std::string& target) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr))
      return util::Fail(opError("write", target, GetLastError()));
    data.remove_prefix(written);
  }
  return {};
}

util::Result<std::string> readAll(const std::string& path) {
  win::Handle h(CreateFileW(utf16::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return util::Fail(opError("open", path, GetLastError()));
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return util::Fail(opError("read", path, GetLastError()));
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

util::Status moveOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(utf16::Widen(from).c_str(), utf16::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return util::Fail(opError("rename", to, GetLastError()));
  }
  return {};
}

}  // namespace

Replacement::Replacement(std::unique_ptr<State> state) : s_(std::move(state)) {}
Replacement::Replacement(Replacement&& other) noexcept = default;
Replacement& Replacement::operator=(Replacement&& other) noexcept = default;
Replacement::~Replacement() = default;

const std::string& Replacement::Target() const { return s_->target; }
bool Replacement::Existed() const { return s_->existed; }

util::Result<Replacement> Replacement::Prepare(const std::string& path, unsigned) {
  auto s = std::make_unique<State>();
  s->target = path;
  if (auto st = fileattr::CheckLinkOwners(path); !st)
    return util::Fail("refusing " + path + ": " + st.error().message());
  if (auto st = fileattr::CheckReplaceable(path); !st)
    return util::Fail("refusing " + path + ": " + st.error().message());
  DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return util::Fail(path + " is not a regular file");
    s->existed = true;
  } else {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return util::Fail(opError("open", path, err));
  }
  auto created = createBeside(path);
  if (!created) return util::Fail(created.error());
  s->tmp = std::move(created->first);
  s->tmpPath = created->second;
  return Replacement(std::move(s));
}

util::Status Replacement::Commit(std::string_view content) {
  State& s = *s_;
  if (!s.tmp) return util::Fail("replace " + s.target + ": already done");
  TRY(writeAll(s.tmp.get(), content, s.target));
  if (!FlushFileBuffers(s.tmp.get())) return util::Fail(opError("sync", s.target, GetLastError()));
  s.tmp.reset();
  if (s.existed) TRY(fileattr::CopyAttributes(s.target, s.tmpPath));
  if (s.existed) {
    auto bytes = readAll(s.target);
    if (!bytes) return util::Fail(bytes.error());
    s.savedBytes = std::move(*bytes);
  }
  TRY(moveOver(s.tmpPath, s.target));
  s.tmpPath.clear();
  s.committed = true;
  return {};
}

util::Status Replacement::Restore() {
  State& s = *s_;
  if (!s.committed) return {};
  if (s.existed) {
    auto created = createBeside(s.target);
    if (!created) return util::Fail(created.error());
    auto& [h, name] = *created;
    s.tmpPath = name;
    TRY(writeAll(h.get(), s.savedBytes, s.target));
    if (!FlushFileBuffers(h.get())) return util::Fail(opError("sync", s.target, GetLastError()));
    h.reset();
    TRY(fileattr::CopyAttributes(s.target, name));  // the new file holds the old one's DACL
    TRY(moveOver(name, s.target));
    s.tmpPath.clear();
  } else if (!DeleteFileW(utf16::Widen(s.target).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return util::Fail(opError("remove", s.target, GetLastError()));
  }
  s.committed = false;
  return {};
}

}  // namespace fs
