/*
 * Reads, writes and lists HKEY_LOCAL_MACHINE values through the Win32 registry calls, each in the
 * 64-bit view. Reads and listings open their key through open, which leaves the handle empty for a
 * missing key instead of failing. A missing key therefore reads as an absent value or an empty
 * list, and removing from it does nothing. Values travel as their raw type and bytes, so what Read
 * returns can be passed back to Write to restore it. Each failure names the Windows call's code
 * and a place such as "HKLM\Key value Name".
 */
#include "util/wincompat.hpp"

#include "util/registry.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace registry {
namespace {

// The agent reads the 64-bit view whatever it was built as: the services it configures do.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Builds the place named in errors: ("Soft\\App", "Path") gives "HKLM\Soft\App value Path", and an
// empty name gives just the key.
std::string where(const std::string& key, const std::string& name = {}) {
  return "HKLM\\" + key + (name.empty() ? "" : " value " + name);
}

// Open `key` for `access`; a missing key leaves `out` empty and is no error.
util::Status open(const std::string& key, REGSAM access, win::Key& out) {
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf16::Widen(key).c_str(), 0, access | kView, out.out());
  // ERROR_FILE_NOT_FOUND leaves `out` unopened, and callers test it with `!k` to tell absence from
  // a real failure.
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS)
    return util::Fail(util::WindowsError("open registry key", where(key), static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

util::Result<Value> Read(const std::string& key, const std::string& name) {
  win::Key k;
  TRY(open(key, KEY_QUERY_VALUE, k));
  if (!k) return Value{};
  const std::wstring wname = utf16::Widen(name);
  // The first query gets only the size and the second fills a buffer of that size, so the value
  // can change in between. A retry covers that, and after four tries the call gives up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return Value{};
    if (rc != ERROR_SUCCESS)
      return util::Fail(util::WindowsError("read registry", where(key, name), static_cast<DWORD>(rc)));
    std::string data(size, '\0');
    rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    if (rc != ERROR_SUCCESS)
      return util::Fail(util::WindowsError("read registry", where(key, name), static_cast<DWORD>(rc)));
    // The second query sets `size` to the bytes actually written, which can be fewer than the
    // buffer.
    data.resize(size);
    return Value{true, type, std::move(data)};
  }
  return util::Fail("read registry " + where(key, name) + ": the value keeps changing");
}

util::Status Write(const std::string& key, const std::string& name, const Value& v) {
  const std::wstring wname = utf16::Widen(name);
  // Removal opens the key without creating it, so removing a value under a missing key changes
  // nothing. A value that is already gone counts as success.
  if (!v.exists) {
    win::Key k;
    TRY(open(key, KEY_SET_VALUE, k));
    if (!k) return {};
    LSTATUS rc = RegDeleteValueW(k.get(), wname.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return util::Fail(util::WindowsError("remove registry", where(key, name), static_cast<DWORD>(rc)));
    }
    return {};
  }
  win::Key k;
  // RegCreateKeyExW opens the key, or creates it and any missing parents, so that a write needs no
  // separate check.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, utf16::Widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView,
                               nullptr, k.out(), nullptr);
  if (rc != ERROR_SUCCESS)
    return util::Fail(util::WindowsError("open registry key", where(key), static_cast<DWORD>(rc)));
  rc = RegSetValueExW(k.get(), wname.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                      static_cast<DWORD>(v.data.size()));
  if (rc != ERROR_SUCCESS)
    return util::Fail(util::WindowsError("write registry", where(key, name), static_cast<DWORD>(rc)));
  // The value is on disk before the step that depends on it is reported.
  RegFlushKey(k.get());
  return {};
}

util::Result<bool> KeyExists(const std::string& key) {
  win::Key k;
  TRY(open(key, KEY_QUERY_VALUE, k));
  // The handle is open only when the key was found. Any other open failure has already returned
  // through TRY.
  return static_cast<bool>(k);
}

namespace {

util::Result<std::vector<std::string>> names(const std::string& key, bool subkeys) {
  win::Key k;
  TRY(open(key, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, k));
  std::vector<std::string> out;
  if (!k) return out;
  for (DWORD i = 0;; ++i) {
    // Windows caps registry names at 16383 characters, so this buffer with its terminator holds
    // any name.
    wchar_t buf[16384];
    // The length is reset on each pass because each enum call overwrites it with the length of the
    // name it returned.
    DWORD len = sizeof buf / sizeof buf[0];
    LSTATUS rc = subkeys ? RegEnumKeyExW(k.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr)
                         : RegEnumValueW(k.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    // The index runs from 0 until the enumeration reports no more items.
    if (rc == ERROR_NO_MORE_ITEMS) return out;
    if (rc != ERROR_SUCCESS)
      return util::Fail(util::WindowsError("list registry key", where(key), static_cast<DWORD>(rc)));
    out.push_back(utf16::Narrow(std::wstring_view(buf, len)));
  }
}

}  // namespace

util::Result<std::vector<std::string>> SubKeys(const std::string& key) { return names(key, true); }
util::Result<std::vector<std::string>> ValueNames(const std::string& key) { return names(key, false); }

}  // namespace registry
