// <windows.h> must come before <shellapi.h>.
#include "util/wincompat.hpp"

#include <shellapi.h>

#include "util/args.hpp"
#include "util/utf16.hpp"

namespace args {

// The narrow argv is in the ANSI code page; the wide command line has the real text.
std::vector<std::string> Get(int, char**) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> result;
  for (int i = 1; i < n; ++i) result.push_back(utf16::Narrow(wide[i]));
  LocalFree(wide);
  return result;
}

}  // namespace args
