/*
 * Turns Windows error codes into the reasons that SystemError messages end with. WindowsErrorText
 * gives the system's own message for any code, and WindowsFileErrorText first maps the file
 * failures shared with POSIX to the C library's wording.
 */
#include "util/wincompat.hpp"

#include "util/syserror.hpp"
#include "util/utf16.hpp"

namespace util {

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // `buf`, hence the cast of `&buf` and the LocalFree below; language 0 lets the system choose.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = utf16::Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code the system has no text for, such as 12345, reads "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

std::string WindowsFileErrorText(unsigned long code) {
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
      return WindowsErrorText(code);
  }
}

}  // namespace util
