// The error of a failed system call, worded alike wherever one fails: the operation, the path
// it was given and the system's reason, "open /x/y: no such file or directory". The one place
// that words them, on POSIX systems and on Windows.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"
#include "util/text.hpp"

namespace util {

// Return the C library's text for error number `err` with its first letter in lower case
// ("no space left on device"), so that it reads as the end of a sentence.
inline std::string ErrnoText(int err) { return text::LowerFirst(std::strerror(err)); }

// Return the error "`op` `path`: `reason`" ("`op`: `reason`" when there is no path).
inline Error SystemError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text(op);
  if (!path.empty()) text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

// Return the error "`op` `path`: <reason>" of a call that failed with error number `err` (errno).
inline Error SystemError(std::string_view op, std::string_view path, int err) {
  return SystemError(op, path, ErrnoText(err));
}
// A Windows code (a DWORD) or any other wider number is not an errno: WindowsError words it.
Error SystemError(std::string_view op, std::string_view path, unsigned long code) = delete;

// Return the error "`op` `path`: <reason>" of a call that failed with `ec`, whose text stands as
// the standard library gives it (its words, its first letter as they come).
inline Error SystemError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return SystemError(op, path, ec.message());
}

#ifdef _WIN32
// Return Windows' text for error code `code` (from GetLastError(), or an LSTATUS) as the system
// words it ("Access is denied."), without the line end; "Windows error <code>" when it has none.
std::string WindowsErrorText(unsigned long code);

// Return the C library's words for the failures both name ("no such file or directory",
// "permission denied", "no space left on device", "read-only file system"), so that a message
// about a file reads alike on every platform whichever call met the failure; for any other
// code, WindowsErrorText(`code`).
std::string WindowsFileErrorText(unsigned long code);

// Return the error "`op` `path`: <reason>" of a Windows call that failed with error code `code`
// (a DWORD from GetLastError(), or an LSTATUS cast to one).
inline Error WindowsError(std::string_view op, std::string_view path, unsigned long code) {
  return SystemError(op, path, WindowsErrorText(code));
}
// An errno is no Windows code: SystemError words it.
Error WindowsError(std::string_view op, std::string_view path, int err) = delete;
#endif

}  // namespace util
