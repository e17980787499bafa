// Windows command-line quoting: each argument reaches the program as one argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// Return `arg` quoted for a Windows command line: an empty argument, or one holding a blank
// or tab, goes in double quotes; a double quote gets a backslash; backslashes directly before
// a double quote or the closing quote are doubled.
std::string EscapeArg(std::string_view arg);

// Return `args` quoted and joined with blanks.
std::string Join(const std::vector<std::string>& args);

}  // namespace cmdline
