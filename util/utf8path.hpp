// Paths are UTF-8 text inside the program; std::filesystem::path holds them in the platform's own
// form (UTF-16 on Windows). These two turn one into the other on every platform, never through
// the ANSI code page that path::string() and a path made from a std::string use on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace utf8path {

// Return the path named by UTF-8 text `utf8`.
inline std::filesystem::path ToPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Return path `p` as UTF-8 text.
inline std::string ToText(const std::filesystem::path& p) {
  std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace utf8path
