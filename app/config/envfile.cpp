// The environment-file dialect: export prefixes, "=" or ":", quoted and unquoted values,
// inline comments and references to earlier keys of the same file.
#include <map>
#include <new>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "app/paths/paths.hpp"
#include "util/envvar.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace config {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// References can double a value on every line, so what a file may expand to is bounded.
constexpr size_t kMaxValueBytes = 1u << 20;   // one value, references resolved
constexpr size_t kMaxTotalBytes = 16u << 20;  // all values of the file's statements together

class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  util::Result<EnvPairs> Parse() {
    while (true) {
      skipSpaceAndComments();
      if (p_ >= s_.size()) break;
      TRY(statement());
    }
    EnvPairs pairs;
    for (const auto& key : order_) pairs.emplace_back(key, vars_[key]);
    return pairs;
  }

 private:
  util::Status fail(const std::string& why) const {
    return util::Fail("line " + std::to_string(lineAt(p_)) + ": " + why);
  }

  size_t lineAt(size_t pos) const {
    size_t line = 1;
    for (size_t i = 0; i < pos && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line;
    return line;
  }

  void skipSpaceAndComments() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (isBlank(c) || c == '\n') {
        ++p_;
      } else if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  util::Status statement() {
    if (s_.compare(p_, 6, "export") == 0 && p_ + 6 < s_.size() && isBlank(s_[p_ + 6])) {
      p_ += 6;
      while (p_ < s_.size() && isBlank(s_[p_])) ++p_;
    }
    size_t keyStart = p_;
    while (p_ < s_.size() && isKeyChar(s_[p_])) ++p_;
    std::string key = s_.substr(keyStart, p_ - keyStart);
    while (p_ < s_.size() && isBlank(s_[p_])) ++p_;
    if (key.empty() || p_ >= s_.size() || (s_[p_] != '=' && s_[p_] != ':')) {
      return fail("unexpected character in key name");
    }
    ++p_;
    while (p_ < s_.size() && isBlank(s_[p_])) ++p_;

    std::string value;
    char q = p_ < s_.size() ? s_[p_] : '\0';
    if (q == '\'') {
      size_t close = s_.find('\'', p_ + 1);
      if (close == std::string::npos) return fail("unterminated quoted value");
      value = s_.substr(p_ + 1, close - p_ - 1);
      p_ = close + 1;
    } else if (q == '"') {
      TRY_ASSIGN(value, doubleQuoted());
    } else {
      size_t end = s_.find('\n', p_);
      if (end == std::string::npos) end = s_.size();
      // The raw rest of the line, including the blanks after the separator, so that
      // "A= #note" is an empty value with a comment.
      std::string raw = s_.substr(keyStart, end - keyStart);
      raw = raw.substr(raw.find_first_of("=:") + 1);
      p_ = end;
      for (size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && isBlank(raw[i - 1])) {
          raw.resize(i);
          break;
        }
      }
      value = std::string(text::TrimBytes(raw, " \t"));
      TRY_ASSIGN(value, expand(value));
    }
    if (value.size() > kMaxValueBytes)
      return fail("value of " + key + " longer than " + std::to_string(kMaxValueBytes) + " bytes");
    auto [it, added] = vars_.try_emplace(key);
    if (added) order_.push_back(key);
    total_ += value.size();  // a value given again counts again: the work is what is bounded
    if (total_ > kMaxTotalBytes) return fail("values longer than " + std::to_string(kMaxTotalBytes) + " bytes in all");
    it->second = std::move(value);
    return {};
  }

  // Read a double-quoted value starting at the opening quote; return it unescaped and expanded.
  util::Result<std::string> doubleQuoted() {
    std::string raw;
    size_t i = p_ + 1;
    for (; i < s_.size(); ++i) {
      char c = s_[i];
      if (c == '\\' && i + 1 < s_.size()) {
        char n = s_[++i];
        switch (n) {
          case 'n':
            raw += '\n';
            break;
          case 'r':
            raw += '\r';
            break;
          // Kept for the expansion step, which drops the backslash and keeps "$NAME" literally.
          case '$':
            raw += "\\$";
            break;
          default:
            raw += n;
            break;
        }
        continue;
      }
      if (c == '"') break;
      raw += c;
    }
    if (i >= s_.size()) return util::Fail(fail("unterminated quoted value").error());
    p_ = i + 1;
    return expand(raw);
  }

  // Replace $NAME and ${NAME} with values given earlier in this file; "\$" keeps the "$" literally.
  util::Result<std::string> expand(const std::string& v) const {
    std::string outText;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
        outText += '$';
        ++i;
        // The name after an escaped "$" stands as written.
        while (i + 1 < v.size() && isRefChar(v[i + 1])) outText += v[++i];
        continue;
      }
      if (c != '$') {
        outText += c;
        continue;
      }
      size_t j = i + 1;
      bool braced = j < v.size() && v[j] == '{';
      if (braced) ++j;
      size_t nameStart = j;
      while (j < v.size() && isRefChar(v[j])) ++j;
      std::string name = v.substr(nameStart, j - nameStart);
      if (name.empty() || (braced && (j >= v.size() || v[j] != '}'))) {
        outText += c;
        continue;
      }
      if (braced) ++j;
      auto it = vars_.find(name);
      if (it != vars_.end()) {
        if (outText.size() + it->second.size() > kMaxValueBytes) {
          return util::Fail(
              fail("value longer than " + std::to_string(kMaxValueBytes) + " bytes once $" + name + " is put in")
                  .error());
        }
        outText += it->second;
      }
      i = j - 1;
    }
    return outText;
  }

  std::string s_;
  size_t p_ = 0;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> order_;
  size_t total_ = 0;
};

std::string normaliseLineEnds(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  return s;
}

}  // namespace

util::Result<EnvPairs> ParseEnv(std::string_view text) {
  // Windows editors begin a UTF-8 file with a byte-order mark; it is no part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(normaliseLineEnds(text)).Parse();
}

util::Status LoadEnvFile(const std::string& path) {
  EnvPairs pairs;
  try {
    std::string text;
    TRY_ASSIGN(text, fs::ReadFile(path));
    TRY_ASSIGN(pairs, ParseEnv(text));
  } catch (const std::bad_alloc&) {
    return util::Fail("read " + path + ": out of memory");
  }
  // Names present before loading win, even when their value is empty.
  for (const auto& [key, value] : pairs) {
    if (!envvar::Lookup(key)) envvar::Set(key, value);
  }
  return {};
}

util::Status Load() {
  if (auto st = LoadEnvFile(paths::Env()); !st) return util::Fail(util::Error("Error loading .env file", st.error()));
  return {};
}

}  // namespace config
