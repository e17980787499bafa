/*
 * Prepares values and scripts for PowerShell and runs them: escaped values go between double
 * quotes, joined lines form one script, and the runner gets that script as a single -Command
 * argument.
 */
#include "app/installers/powershell/powershell.hpp"

namespace powershell {

std::string Literal(std::string_view value) {
  static constexpr std::string_view kTypographic[] = {"\u201C", "\u201D", "\u201E"};
  std::string escaped;
  escaped.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '$' || c == '`' || c == '"') {
      escaped += '`';
    } else {
      for (std::string_view quote : kTypographic) {
        // A typographic quote spans several UTF-8 bytes; the backtick goes before its first byte
        // only.
        if (value.substr(i, quote.size()) == quote) {
          escaped += '`';
          break;
        }
      }
    }
    escaped += c;
  }
  return escaped;
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (&line != lines.begin()) joined += '\n';
    joined += line;
  }
  return joined;
}

runner::Result Run(const Runner& run, const std::string& script) {
  return run(runner::DefaultCommandTimeout, "powershell", {"-Command", script});
}

}  // namespace powershell
