#include "util/cmdline.hpp"

namespace cmdline {

std::string EscapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool hasSpace = s.find_first_of(" \t") != std::string_view::npos;
  if (!hasSpace && s.find_first_of("\"\\") == std::string_view::npos) return std::string(s);
  std::string q;
  if (hasSpace) q += '"';
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // Every preceding backslash is doubled, plus one more for the quote. For example, a\"b gives
      // slashes = 1, two backslashes are added, and the result is a\\\"b.
      q.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    q += c;
  }
  if (hasSpace) {
    q.append(slashes, '\\');
    q += '"';
  }
  return q;
}

std::string Join(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += EscapeArg(args[i]);
  }
  return line;
}

}  // namespace cmdline
