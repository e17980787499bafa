// SHA-1 of bytes in memory: a certificate's thumbprint, as Windows names certificates in its
// stores and IIS names the certificate of a binding.
#pragma once

#include <string>
#include <string_view>

namespace sha1 {

// Return the SHA-1 digest of `data` (libcrypto's) as 40 upper-case hexadecimal digits, the way Windows
// writes a thumbprint.
std::string Hex(std::string_view data);

}  // namespace sha1
