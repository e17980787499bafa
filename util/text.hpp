// Text helpers on UTF-8: decoding, Unicode white space, trimming, ASCII lower case, simple
// case folding, decimal numbers, splitting, invisible characters made visible, edit distance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// A code point and the number of bytes its UTF-8 encoding takes.
struct CodePoint {
  char32_t code;
  size_t length;
};

// Return the code point whose UTF-8 encoding starts `s`, or nothing when `s` does not start
// with a valid one (empty, cut short, overlong, a surrogate, or beyond U+10FFFF).
std::optional<CodePoint> DecodeUtf8(std::string_view s);

// Return `s` without leading and trailing Unicode white space (line ends, tabs, no-break and
// ideographic spaces included). Bytes that are not valid UTF-8 are never white space.
std::string_view TrimSpace(std::string_view s);

// Return `s` without the leading and trailing bytes that are among `bytes` (e.g. " \t").
std::string_view TrimBytes(std::string_view s, std::string_view bytes);

// Return `s` with the ASCII letters A to Z made lower case and every other byte unchanged.
std::string LowerAscii(std::string_view s);
// Return true when `a` and `b` are equal once both are made LowerAscii (without making either).
bool EqualAsciiFold(std::string_view a, std::string_view b);
// Return `s` with its first byte made lower case when it is A to Z ("No such file" reads
// "no such file", to end a sentence).
std::string LowerFirst(std::string_view s);
// Return `s` with its first byte made upper case and the others lower case, A to Z alone
// ("GET" reads "Get").
std::string TitleAscii(std::string_view s);

// Return true when `a` and `b` are equal under simple Unicode case folding, code point by
// code point; bytes that are not valid UTF-8 only equal themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Return `s` read as a decimal number: ASCII digits and nothing else (no sign, no space), at most
// the largest std::uint64_t; nothing when it is not one.
std::optional<std::uint64_t> ParseDecimal(std::string_view s);

// Return the pieces of `s` between every `sep`, empty pieces included ("" gives one empty piece).
std::vector<std::string> Split(std::string_view s, char sep);

// Return `code` with the simple case folding applied (itself when it has none).
char32_t FoldCase(char32_t code);

// Return true when `code` is a control, format, line separator or paragraph separator
// character (Unicode general categories Cc, Cf, Zl, Zp): one that shows as nothing, or
// moves the cursor, instead of a glyph.
bool Invisible(char32_t code);

// Return `s` as it can be shown: every invisible character (see Invisible) written as
// "\u" and four lower-case hex digits ("\U" and eight beyond U+FFFF), every byte that is not
// valid UTF-8 as "\x" and two; everything else unchanged.
std::string Visible(std::string_view s);

// Return true when `s` holds a control character: a C0 one, DEL, or a C1 one (U+0080 to U+009F)
// in UTF-8.
bool HasControl(std::string_view s);

// Which bytes PercentEscape writes as "%XX" besides those below 0x20, DEL and "%".
enum class Blank { kept, escaped };

// Return `s` with every byte below 0x20, DEL, "%" (and the blank when `blank` is Blank::escaped)
// written as "%" and two upper-case hex digits, so that any text fits one field of a line.
std::string PercentEscape(std::string_view s, Blank blank = Blank::kept);

// Return the text that PercentEscape wrote as `s`, or nothing when an escape is cut short or its
// digits are not hexadecimal.
std::optional<std::string> PercentUnescape(std::string_view s);

// Return `s` with its C0 control characters and DEL written as "\x" and two lower-case hex
// digits; every other byte unchanged.
std::string EscapeControlBytes(std::string_view s);

// Return the number of insertions, deletions, substitutions and swaps of two neighbours, each
// of one code point, that turn `a` into `b` (optimal string alignment distance; a byte that is
// not valid UTF-8 counts as a code point of its own).
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace text
