#include <cstdlib>
#include <string>

#include "util/lock.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/wincompat.hpp"
#include "util/winhandle.hpp"

namespace lock {

struct Held::State {
  win::Handle file;
};

Held::Held(std::unique_ptr<State> state) : s_(std::move(state)) {}
Held::Held(Held&&) noexcept = default;
Held& Held::operator=(Held&&) noexcept = default;
Held::~Held() = default;

namespace {

// The id written in the lock file, read through a handle of its own (the locked range is the
// byte past the id, so the id stays readable).
long writtenPid(const std::string& path) {
  HANDLE h = CreateFileW(utf16::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  char buf[32] = {};
  DWORD n = 0;
  BOOL ok = ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  CloseHandle(h);
  return ok ? std::strtol(buf, nullptr, 10) : 0;
}

// The lock covers one byte far beyond the id, so that readers are never blocked.
constexpr DWORD kLockOffsetHigh = 1;

std::unexpected<Refusal> refused(util::Error e, bool held = false) {
  return std::unexpected<Refusal>(Refusal{held, std::move(e)});
}

}  // namespace

std::expected<Held, Refusal> Take(const std::string& path) {
  auto state = std::make_unique<Held::State>();
  // A link (any reparse point) or a folder in the lock's place is named, not followed.
  const DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return refused(util::Error(path + " is a symbolic link; remove it"));
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return refused(util::Error(path + " is a folder; remove it"));
  }
  HANDLE h = CreateFileW(utf16::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return refused(util::WindowsError("open", path, GetLastError()));
  state->file.reset(h);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return refused(util::WindowsError("lock", path, err));
    long pid = writtenPid(path);
    std::string who = pid > 0 ? "process " + std::to_string(pid) : "another process";
    return refused(util::Error(path + " is held by " + who), true);
  }
  std::string pid = std::to_string(static_cast<long>(GetCurrentProcessId())) + "\r\n";
  DWORD written = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h) ||
      !WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
    return refused(util::WindowsError("write", path, GetLastError()));
  }
  return Held(std::move(state));
}

util::Result<long> Holder(const std::string& path) {
  HANDLE h = CreateFileW(utf16::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0L;
    return util::Fail(util::WindowsError("open", path, err));
  }
  win::Handle file(h);
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  // Taking the lock for a moment is the only way Windows tells whether someone holds it.
  if (LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(h, 0, 1, 0, &at);
    return 0L;
  }
  long pid = writtenPid(path);
  return pid > 0 ? pid : -1L;
}

}  // namespace lock
