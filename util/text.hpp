// Text helpers on UTF-8: Unicode white space, simple case folding, splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// Return `s` without leading and trailing Unicode white space (line ends, tabs, no-break and
// ideographic spaces included). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// Return true when `a` and `b` are equal under simple Unicode case folding, code point by
// code point; bytes that are not valid UTF-8 only equal themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Return the pieces of `s` between every `sep`, empty pieces included ("" gives one empty piece).
std::vector<std::string> Split(std::string_view s, char sep);

// Return `code` with the simple case folding applied (itself when it has none).
char32_t FoldCase(char32_t code);

}  // namespace text
