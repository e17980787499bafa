#include <gtest/gtest.h>

#include <string>

#include "util/sha1.hpp"

namespace {

// The published vectors, and lengths around the padding's edges: 55 bytes leave room for the
// length in the last block, 56 do not, 64 fill one block whole, 119 end one byte before two.
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {std::string(55, 'a'), "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
      {std::string(56, 'a'), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
      {std::string(64, 'a'), "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
      {std::string(119, 'a'), "EE971065AAA017E0632A8CA6C77BB3BF8B1DFC56"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      // A byte above 0x7f must not be sign-extended into the message schedule.
      {std::string("\xff\x80", 2), "2F52FA98AEE1519D88A09E5019F4186AA4BA767A"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1::Hex(c.data), c.hex) << c.data.size() << " bytes";
}

}  // namespace
