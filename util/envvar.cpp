#include "util/envvar.hpp"

#include <cstdlib>

#ifdef _WIN32
#include "util/utf16.hpp"
#include "util/wincompat.hpp"
#endif

namespace envvar {

std::optional<std::string> Lookup(const std::string& name) {
#ifdef _WIN32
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
#else
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
#endif
}

std::string Get(const std::string& name) { return Lookup(name).value_or(std::string()); }

void Set(const std::string& name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(utf16::Widen(name).c_str(), utf16::Widen(value).c_str());
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void Unset(const std::string& name) {
#ifdef _WIN32
  SetEnvironmentVariableW(utf16::Widen(name).c_str(), nullptr);
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace envvar
