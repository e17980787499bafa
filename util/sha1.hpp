// SHA-1 of bytes in memory: the fingerprint by which administrators and Windows name a
// certificate (its thumbprint). Not for anything that needs collision resistance.
#pragma once

#include <string>
#include <string_view>

namespace sha1 {

// Return the SHA-1 digest of `data` as 40 lower-case hexadecimal digits.
std::string Hex(std::string_view data);

}  // namespace sha1
