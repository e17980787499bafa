#include <string>

#include "util/folder.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace folder {

util::Status CanCreateIn(const std::string& dir) {
  const std::wstring wide = utf16::Widen(dir);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return util::Fail("does not exist");
    return util::Fail(util::WindowsError("cannot be examined", "", err));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return util::Fail("is not a folder");
  // Access control lists decide, and reading them right is the system's own job: create a
  // probe file that vanishes when its handle closes, so nothing is left behind.
  std::wstring probe = wide;
  if (!probe.empty() && probe.back() != L'\\' && probe.back() != L'/') probe += L'\\';
  probe += L".vastrel-check-" + std::to_wstring(GetCurrentProcessId());
  win::Handle h(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return util::Fail(util::WindowsError("is not writable", "", GetLastError()));
  return {};
}

}  // namespace folder
