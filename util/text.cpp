/*
 * Implements the UTF-8 helpers. Most walk a string one code point at a time through decode, which
 * wraps DecodeUtf8 and turns each byte that starts no valid sequence into its own value above
 * U+10FFFF, so invalid bytes are compared, counted and shown one by one instead of failing. Case
 * folding and invisibility are binary searches over two included tables whose order is checked at
 * build time. The ASCII helpers, HasControl and the escapes work on bytes.
 */
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace text {
namespace {

// One entry of the simple case-folding table: a code point and its folded form.
struct Fold {
  char32_t from;
  char32_t to;
};

constexpr Fold kFolds[] = {
#include "casefold_table.inc"
};
// FoldCase's lower_bound needs ascending `from`; a table out of order stops the build instead of
// silently missing entries.
static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const Fold& x, const Fold& y) { return x.from < y.from; }),
              "the case-folding table must be sorted for the binary search");

// An inclusive range of invisible code points.
struct Range {
  char32_t first;
  char32_t last;
};

constexpr Range kInvisible[] = {
#include "invisible_table.inc"
};
// Invisible's lower_bound needs the ranges in ascending order.
static_assert(std::is_sorted(std::begin(kInvisible), std::end(kInvisible),
                             [](const Range& x, const Range& y) { return x.last < y.first; }),
              "the invisible-character ranges must be sorted and apart for the binary search");

// Return `c` made lower case when it is A to Z.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An invalid byte decodes to a value above the Unicode range, unique to that byte.
constexpr char32_t kInvalidBase = 0x110000;

// Return the code point at `s`[`i`] and the length of its encoding; a byte that starts no valid
// sequence is a code point of its own above the Unicode range.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  if (auto cp = DecodeUtf8(s.substr(i))) return {cp->code, cp->length};
  // Byte 0xFF, for example, becomes 0x1100FF with length 1, so every scan advances at least one
  // byte.
  return {kInvalidBase + static_cast<unsigned char>(s[i]), 1};
}

// The code points with Unicode's White_Space property.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Values from invalid bytes lie above this range and match no case, so they are never white
      // space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::optional<CodePoint> DecodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(0);
  // An ASCII byte is its own code point.
  if (b0 < 0x80) return CodePoint{b0, 1};
  // Lead byte: the sequence length, its payload bits and the smallest code point it may encode.
  size_t len = 0;
  char32_t cp = 0, min = 0;
  // 0xC0 and 0xC1 are left out: they could only encode values below 0x80, which are overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The sequence is cut short by the end of `s`.
  if (len > s.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(k);
    // Each continuation byte must be 10xxxxxx and adds six payload bits; C3 A9 gives (0x03 << 6) |
    // 0x29 = 0xE9.
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms, such as E0 80 80 decoding to 0 below its minimum 0x800, as well
  // as values past U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, len};
}

char32_t FoldCase(char32_t code) {
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), code,
                             [](const Fold& f, char32_t c) { return f.from < c; });
  // lower_bound finds the first entry whose `from` is not below `code`; only an exact match folds.
  return it != std::end(kFolds) && it->from == code ? it->to : code;
}

bool Invisible(char32_t code) {
  auto it = std::lower_bound(std::begin(kInvisible), std::end(kInvisible), code,
                             [](const Range& r, char32_t c) { return r.last < c; });
  // The first range whose `last` is not below `code` contains it exactly when its `first` is not
  // above it.
  return it != std::end(kInvisible) && it->first <= code;
}

std::string Visible(std::string_view s) {
  std::string shown;
  shown.reserve(s.size());
  // Holds the longest escape, "\U" with eight digits, and its terminating NUL.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (cp >= kInvalidBase) {
      // The invalid byte's own value, e.g. 0xFF as "\xff".
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp - kInvalidBase));
      shown += buf;
    } else if (Invisible(cp)) {
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(cp));
      shown += buf;
    } else {
      shown.append(s.substr(i, len));
    }
    i += len;
  }
  return shown;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F, so the byte pair is checked
    // without decoding.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string EscapeControlBytes(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 0xf];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  const auto codes = [](std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
      auto [cp, len] = decode(s, i);
      out.push_back(cp);
      i += len;
    }
    return out;
  };
  // Distances count code points, not bytes.
  const std::vector<char32_t> x = codes(a), y = codes(b);
  // Three rows of the dynamic-programming table: two back, one back, and the current.
  std::vector<size_t> before(y.size() + 1), prev(y.size() + 1), cur(y.size() + 1);
  // Distance from the empty prefix of `a` to the first j code points of `b` is j.
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      // The three choices are deletion, insertion, and substitution or match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // A swap of neighbours is taken from two rows back: "ab" to "ba" costs before[0] + 1 = 1
      // instead of two substitutions.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    // Rotates the rows: `before` takes `prev` and `prev` takes `cur`, and the old `before` becomes
    // `cur` to be overwritten. When `a` is empty, `prev` stays the first row, giving the size of
    // `b`.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

std::string_view TrimSpace(std::string_view s) {
  // `begin` left at s.size() means no non-space has been found, so empty or all-space input yields
  // an empty view.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (!isSpace(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string_view TrimBytes(std::string_view s, std::string_view bytes) {
  size_t begin = s.find_first_not_of(bytes);
  // If every byte is in `bytes`, the result is empty; otherwise find_last_not_of cannot be npos.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(bytes) - begin + 1);
}

std::string LowerAscii(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string LowerFirst(std::string_view s) {
  std::string text(s);
  if (!text.empty()) text[0] = lowerAscii(text[0]);
  return text;
}

std::string TitleAscii(std::string_view s) {
  std::string text = LowerAscii(s);
  // Only a to z is raised, so "1ST" stays "1st".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars takes neither a sign nor a space, and says when the number does not fit.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = decode(a, i);
    auto [cb, lb] = decode(b, j);
    // Equal raw code points skip both table searches.
    if (ca != cb && FoldCase(ca) != FoldCase(cb)) return false;
    i += la;
    j += lb;
  }
  // Both sides must run out together, so "a" does not equal "ab".
  return i == a.size() && j == b.size();
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Running to i == s.size() emits the piece after the last separator: "a,,b" gives "a", "", "b",
  // and "a," gives "a", "".
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      pieces.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::string PercentEscape(std::string_view s, Blank blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Escaping "%" itself is what makes PercentUnescape's reading unambiguous.
    if (c < 0x20 || c == 0x7f || c == '%' || (c == ' ' && blank == Blank::escaped)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    // Two bytes must follow the "%", so "%4" at the end fails.
    if (i + 2 >= s.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // The end check rejects a single digit, as in "%4G".
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    // Skips the two digits just read; the loop's ++i passes the last.
    i += 2;
  }
  return out;
}

}  // namespace text
