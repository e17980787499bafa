// The error of a failed system call, worded alike wherever one fails: the operation, the path
// it was given and the system's reason, "open /x/y: no such file or directory".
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

// Return the error "`op` `path`: `reason`".
inline Error SystemError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return Error(std::move(text));
}

// Return the error "`op` `path`: <reason>" of a call that failed with error number `err`.
inline Error SystemError(std::string_view op, std::string_view path, int err) {
  return SystemError(op, path, ErrnoText(err));
}

// Return the error "`op` `path`: <reason>" of a call that failed with `ec`, whose text stands as
// the standard library gives it (its words, its first letter as they come).
inline Error SystemError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return SystemError(op, path, ec.message());
}

}  // namespace util
