// The registry's value encodings, the same on every platform so that a journal written on
// Windows reads alike in the tests.
#include <cstdint>

#include "util/registry.hpp"

namespace registry {
namespace {

// Appends the low 16 bits of `u` as two bytes, low byte first (UTF-16LE). For example, 0xe9 gives
// the bytes e9 00. Callers pass only values below 0x10000.
void put16(std::string& out, std::uint32_t u) {
  out += static_cast<char>(u & 0xff);
  out += static_cast<char>(u >> 8);
}

}  // namespace

// The lead byte sets the sequence length and how many of its bits the code point keeps. For "é"
// (c3 a9), c3 gives cp 3 and len 2, and then (3<<6)|0x29 gives 0xe9. A sequence cut short at the
// end of the text keeps whatever bits it has.
Value String(const std::string& text) {
  Value v{true, kString, {}};
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xf0) {
      cp = c & 0x07, len = 4;
    } else if (c >= 0xe0) {
      cp = c & 0x0f, len = 3;
    } else if (c >= 0xc0) {
      cp = c & 0x1f, len = 2;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3f);
    i += len;
    // Code points above the 16-bit range become a surrogate pair. U+1F600 minus 0x10000 is 0xF600,
    // which gives 0xD800+0x3D=0xD83D and 0xDC00+0x200=0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(v.data, 0xd800 + (cp >> 10));
      put16(v.data, 0xdc00 + (cp & 0x3ff));
    } else {
      put16(v.data, cp);
    }
  }
  put16(v.data, 0);
  return v;
}

Value Binary(const std::string& bytes) { return Value{true, kBinary, bytes}; }

std::string Text(const Value& v) {
  // Type 2 is decoded the same way as kString, and any other type or an absent value gives empty
  // text.
  if (!v.exists || (v.type != kString && v.type != 2)) return {};
  std::string out;
  // A trailing odd byte is ignored, and decoding stops at the first zero unit.
  const std::size_t n = v.data.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = static_cast<unsigned char>(v.data[2 * i]) | (static_cast<unsigned char>(v.data[2 * i + 1]) << 8);
    if (u == 0) break;
    // A high surrogate joins the unit after it, reversing the split in String. For example, D83D
    // DE00 gives 0x1F600.
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < n) {
      std::uint32_t lo =
          static_cast<unsigned char>(v.data[2 * i + 2]) | (static_cast<unsigned char>(v.data[2 * i + 3]) << 8);
      u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
      ++i;
    }
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xc0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xe0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return out;
}

}  // namespace registry
