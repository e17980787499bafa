// The first and the last bytes of a text too long to keep whole, with a line between them that
// says how many bytes were left out. A cut never splits a UTF-8 sequence: the bytes of a
// sequence that would be split are counted as left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace headtail {

// Return the line that stands for `leftOut` dropped bytes: "\n... <leftOut> bytes left out ...\n".
std::string Marker(std::uint64_t leftOut);

// Keeps the first `head` and the last `tail` bytes of everything appended, in memory of that
// size whatever the length of the stream.
class Buffer {
 public:
  Buffer(std::size_t head, std::size_t tail) : headMax_(head), tailMax_(tail) {}

  // Add `bytes` to the end of the stream.
  void Append(std::string_view bytes);
  // Return the stream whole when nothing was dropped, else its kept head, the marker and its kept tail.
  std::string Text() const;

 private:
  std::size_t headMax_, tailMax_;
  std::string head_;
  std::string ring_;  // the last bytes, oldest at `start_` once full
  std::size_t start_ = 0;
  std::uint64_t total_ = 0;
};

// Return `text` when it is at most `head` + `tail` bytes long, else its first `head` and last
// `tail` bytes with the marker between them. When the part left out holds a marker of an earlier
// shortening, the new marker counts the bytes that one stood for as well.
std::string Shorten(std::string_view text, std::size_t head, std::size_t tail);

}  // namespace headtail
