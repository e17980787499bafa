// Windows: the new content goes into a temporary file beside the destination and replaces it
// with MoveFileExW, written through to disk. Windows files carry no POSIX bits or owner here;
// the new file takes the old one's DACL (util/fileattr.hpp), a new one its folder's.
#include <algorithm>
#include <atomic>
#include <charconv>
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
  // The previous file, kept under this name beside the target from the commit on: a second
  // link to it where NTFS allows one (the same file, its access list included), else a copy.
  std::string backupPath;
  bool backupMade = false;

  ~State() {
    tmp.reset();
    if (!tmpPath.empty()) DeleteFileW(utf16::Widen(tmpPath).c_str());
    if (backupMade) DeleteFileW(utf16::Widen(backupPath).c_str());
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

std::string sideName(const std::string& target, const char* suffix = ".tmp") {
  static std::atomic<unsigned long> counter{0};
  unsigned long n = ++counter;
  auto now = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char unique[64];
  std::snprintf(unique, sizeof unique, "%lu-%lx-%lx", static_cast<unsigned long>(GetCurrentProcessId()), n,
                now & 0xffffffUL);
  auto slash = target.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + base + ".vastrel-" + unique + suffix;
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

// Flush the file at `path` to disk.
util::Status flushFile(const std::string& path) {
  win::Handle h(CreateFileW(utf16::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return util::Fail(opError("open", path, GetLastError()));
  if (!FlushFileBuffers(h.get())) return util::Fail(opError("sync", path, GetLastError()));
  return {};
}

bool exists(const std::string& path) {
  return GetFileAttributesW(utf16::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Return true when `a` and `b` name the same file; false when either is missing.
bool sameFile(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    win::Handle h(CreateFileW(utf16::Widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h && GetFileInformationByHandle(h.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!id(a, ia) || !id(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

util::Status removeFile(const std::string& path) {
  if (!DeleteFileW(utf16::Widen(path).c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return util::Fail(opError("remove", path, err));
  }
  return {};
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
const std::string& Replacement::TemporaryPath() const { return s_->tmpPath; }
const std::string& Replacement::BackupPath() const { return s_->backupPath; }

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
    s->backupPath = sideName(path, ".old");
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
    std::wstring target = utf16::Widen(s.target), backup = utf16::Widen(s.backupPath);
    if (!CreateHardLinkW(backup.c_str(), target.c_str(), nullptr) && !CopyFileW(target.c_str(), backup.c_str(), TRUE)) {
      return util::Fail(opError("copy", s.target, GetLastError()));
    }
    s.backupMade = true;
    TRY(flushFile(s.backupPath));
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
    TRY(moveOver(s.backupPath, s.target));
    s.backupMade = false;
  } else {
    TRY(removeFile(s.target));
  }
  s.committed = false;
  return {};
}

ReplacementRecord RecordOf(const Replacement& r) {
  return ReplacementRecord{r.Target(), r.Existed(), r.TemporaryPath(), r.BackupPath()};
}

util::Status PutBack(const ReplacementRecord& rec) {
  util::Status first;
  auto note = [&](util::Status st) {
    if (!st && first) first = std::move(st);
  };
  if (!rec.temporary.empty() && exists(rec.temporary)) {
    note(removeFile(rec.temporary));
    if (!rec.backup.empty()) note(removeFile(rec.backup));
  } else if (rec.existed) {
    if (!rec.backup.empty() && exists(rec.backup)) {
      if (sameFile(rec.backup, rec.target)) {
        note(removeFile(rec.backup));
      } else {
        note(moveOver(rec.backup, rec.target));
      }
    }
  } else {
    note(removeFile(rec.target));
  }
  return first;
}

std::vector<std::string> Leftovers(const std::string& target) {
  std::vector<std::string> found;
  auto slash = target.find_last_of("\\/");
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string prefix = "." + base + ".vastrel-";
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(utf16::Widen(dir + prefix + "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    std::string name = utf16::Narrow(data.cFileName);
    std::string_view nv(name);
    if (!nv.starts_with(prefix) || !(nv.ends_with(".tmp") || nv.ends_with(".old"))) continue;
    std::string_view rest = nv.substr(prefix.size());
    unsigned long pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() || *end != '-' || pid == 0) continue;
    if (pid == GetCurrentProcessId()) continue;
    // A file of a process that still runs is its business (another agent's installation).
    win::Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) continue;
    if (!process && GetLastError() == ERROR_ACCESS_DENIED) continue;
    found.push_back(dir + name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace fs
