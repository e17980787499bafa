// Console output: every line goes out in one write, so lines of several threads never mix.
#pragma once

#include <string_view>

namespace out {

// Write `text` and a line feed to standard output in one piece.
void Line(std::string_view text);
// Write `text` and a line feed to standard error in one piece.
void ErrLine(std::string_view text);
// Write `text` to standard output in one piece, unchanged (the caller supplies any line feed).
void Raw(std::string_view text);
// Write "YYYY/MM/DD HH:MM:SS `text`" and a line feed to standard error, local time.
void LogLine(std::string_view text);
// Make the console show UTF-8 text as such and keep line ends as written (a no-op where they already are).
void UseUtf8();

}  // namespace out
