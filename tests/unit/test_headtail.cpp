#include <gtest/gtest.h>

#include "util/headtail.hpp"

namespace {

// The stream "0123456789..." of `n` bytes (digits repeated).
std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

TEST(HeadTail, KeepsTheFirstAndLastBytesWhateverTheChunks) {
  struct Case {
    size_t total, head, tail;
    std::vector<size_t> chunks;  // appended in pieces of these sizes, the last one repeated
    std::string want;
  } cases[] = {
      {0, 4, 4, {1}, ""},
      {8, 4, 4, {3}, "01234567"},  // exactly what fits: no marker
      {9, 4, 4, {1}, "0123\n... 1 bytes left out ...\n5678"},
      {9, 4, 4, {9}, "0123\n... 1 bytes left out ...\n5678"},
      {30, 4, 4, {2, 7}, "0123\n... 22 bytes left out ...\n6789"},
      {30, 4, 4, {5}, "0123\n... 22 bytes left out ...\n6789"},
      {30, 0, 3, {4}, "\n... 27 bytes left out ...\n789"},
      {30, 3, 0, {4}, "012\n... 27 bytes left out ...\n"},
  };
  for (const auto& c : cases) {
    std::string stream = digits(c.total);
    headtail::Buffer buffer(c.head, c.tail);
    size_t at = 0, k = 0;
    while (at < stream.size()) {
      size_t n = std::min(c.chunks[std::min(k++, c.chunks.size() - 1)], stream.size() - at);
      buffer.Append(std::string_view(stream).substr(at, n));
      at += n;
    }
    EXPECT_EQ(buffer.Text(), c.want) << c.total << " in chunks of " << c.chunks[0];
    EXPECT_EQ(headtail::Shorten(stream, c.head, c.tail), c.want) << c.total;
  }
}

TEST(HeadTail, ShorteningAgainCountsWhatTheFirstCutLeftOut) {
  // 3000 bytes kept as 200 + 200, then quoted as 50 + 50: 2900 of the original are left out.
  headtail::Buffer kept(200, 200);
  kept.Append(digits(3000));
  std::string once = kept.Text();
  ASSERT_EQ(once, digits(200) + headtail::Marker(2600) + digits(3000).substr(2800));
  EXPECT_EQ(headtail::Shorten(once, 50, 50), digits(50) + headtail::Marker(2900) + digits(3000).substr(2950));
  // Text that only looks like a marker in part counts as plain bytes.
  std::string plain = "aaaa\n... 12 bytes left out\nbbbb\n... x bytes left out ...\ncccc";
  EXPECT_EQ(headtail::Shorten(plain, 2, 2), "aa" + headtail::Marker(plain.size() - 4) + "cc");
}

TEST(HeadTail, NeverSplitsAUtf8Sequence) {
  // "é" is two bytes, "€" three, "😀" four; a cut inside one drops all its bytes.
  struct Case {
    std::string text;
    size_t head, tail;
    std::string want;
  } cases[] = {
      {"a\xc3\xa9"
       "bcdefg",
       2, 2, "a\n... 6 bytes left out ...\nfg"},
      {"ab\xe2\x82\xac"
       "cdefg",
       4, 2, "ab\n... 6 bytes left out ...\nfg"},
      {"abcdefg\xf0\x9f\x98\x80", 2, 3, "ab\n... 9 bytes left out ...\n"},
      {"abcdefg\xf0\x9f\x98\x80", 2, 4, "ab\n... 5 bytes left out ...\n\xf0\x9f\x98\x80"},
      {"\xff\xfe"
       "abcdef\x80",
       1, 1, "\xff\n... 8 bytes left out ...\n"},
  };
  // The last case is no UTF-8: cut as bytes, only a stray continuation byte at the tail's start goes.
  for (const auto& c : cases) EXPECT_EQ(headtail::Shorten(c.text, c.head, c.tail), c.want) << c.text;
}

}  // namespace
