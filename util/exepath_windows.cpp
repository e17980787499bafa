/*
 * Returns the running executable's path as UTF-8, asking GetModuleFileNameW with a buffer that
 * doubles until the answer fits.
 */
#include <vector>

#include "util/exepath.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace exepath {

util::Result<std::string> Get() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::Fail(util::WindowsError("GetModuleFileName", "", GetLastError()));
    // A count equal to the buffer size means the path was cut short: 260 in 260 retries with 520.
    if (n < buf.size()) return utf16::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace exepath
