#include <cstdlib>

#include "util/envvar.hpp"
#include "util/utf16.hpp"
#include "util/wincompat.hpp"

namespace envvar {

std::optional<std::string> Lookup(const std::string& name) {
  std::wstring wname = utf16::Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return utf16::Narrow(value);
}

// The C runtime keeps a copy of the environment for getenv and writes it back to the process
// environment whenever it changes; both are given the same UTF-16 text. The narrow _putenv_s would
// read UTF-8 as the ANSI code page and overwrite a value such as "Málaga" with mojibake. The
// runtime removes a variable set to empty text, so the process environment is set last and keeps
// an empty value as set.
void Set(const std::string& name, const std::string& value) {
  std::wstring wname = utf16::Widen(name);
  std::wstring wvalue = utf16::Widen(value);
  _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void Unset(const std::string& name) {
  std::wstring wname = utf16::Widen(name);
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
}

}  // namespace envvar
