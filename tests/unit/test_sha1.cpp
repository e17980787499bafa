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
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // A byte above 0x7f must not be sign-extended into the message schedule.
      {std::string("\xff\x80", 2), "2f52fa98aee1519d88a09e5019f4186aa4ba767a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1::Hex(c.data), c.hex) << c.data.size() << " bytes";
}

}  // namespace
