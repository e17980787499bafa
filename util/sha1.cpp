/*
 * Computes the SHA-1 digest of a byte string with OpenSSL and returns it as 40 uppercase
 * hexadecimal digits, high nibble first.
 */
#include "util/sha1.hpp"

#include <openssl/sha.h>

namespace sha1 {

std::string Hex(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

}  // namespace sha1
