// SHA-256 of bytes in memory, so that a file can be compared with what was written to it without
// running a program.
#pragma once

#include <string>
#include <string_view>

namespace sha256 {

// Return the SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string Hex(std::string_view data);

}  // namespace sha256
