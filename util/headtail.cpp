#include "util/headtail.hpp"

#include <algorithm>

namespace headtail {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Return how many bytes the UTF-8 sequence led by `c` has (1 for a byte that leads none).
std::size_t sequenceLength(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

// Return how many bytes at the end of `head` form a sequence that the cut split.
std::size_t splitAtEnd(std::string_view head) {
  // A sequence is at most four bytes: its lead is among the last four.
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, head.size()); ++back) {
    char c = head[head.size() - back];
    if (isContinuation(c)) continue;
    return sequenceLength(c) > back ? back : 0;
  }
  return 0;
}

// Return how many continuation bytes start `tail`: the rest of a sequence that the cut split.
std::size_t splitAtStart(std::string_view tail) {
  std::size_t n = 0;
  while (n < 3 && n < tail.size() && isContinuation(tail[n])) ++n;
  return n;
}

}  // namespace

std::string Marker(std::uint64_t leftOut) { return "\n... " + std::to_string(leftOut) + " bytes left out ...\n"; }

void Buffer::Append(std::string_view bytes) {
  total_ += bytes.size();
  std::size_t toHead = std::min(headMax_ - head_.size(), bytes.size());
  head_.append(bytes.substr(0, toHead));
  bytes.remove_prefix(toHead);
  if (bytes.empty() || tailMax_ == 0) return;
  if (bytes.size() >= tailMax_) {
    ring_.assign(bytes.substr(bytes.size() - tailMax_));
    start_ = 0;
    return;
  }
  if (ring_.size() < tailMax_) {
    std::size_t n = std::min(tailMax_ - ring_.size(), bytes.size());
    ring_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  // Full: the oldest bytes are overwritten in place.
  while (!bytes.empty()) {
    std::size_t n = std::min(tailMax_ - start_, bytes.size());
    ring_.replace(start_, n, bytes.substr(0, n));
    start_ = (start_ + n) % tailMax_;
    bytes.remove_prefix(n);
  }
}

std::string Buffer::Text() const {
  std::string tail = ring_.substr(start_) + ring_.substr(0, start_);
  std::uint64_t kept = head_.size() + tail.size();
  if (kept == total_) return head_ + tail;
  std::string_view head = head_;
  std::string_view rest = tail;
  head.remove_suffix(splitAtEnd(head));
  rest.remove_prefix(splitAtStart(rest));
  std::uint64_t leftOut = total_ - head.size() - rest.size();
  std::string text;
  text.reserve(head.size() + rest.size() + 40);
  text.append(head);
  text += Marker(leftOut);
  text.append(rest);
  return text;
}

std::string Shorten(std::string_view text, std::size_t head, std::size_t tail) {
  if (text.size() <= head + tail) return std::string(text);
  std::string_view kept = text.substr(0, head);
  std::string_view rest = text.substr(text.size() - tail);
  kept.remove_suffix(splitAtEnd(kept));
  rest.remove_prefix(splitAtStart(rest));
  // A text shortened before (a program's output as the runner kept it) holds a marker in its
  // middle: the count says how much of the original is left out, the marker's bytes not included.
  std::string_view middle = text.substr(kept.size(), text.size() - kept.size() - rest.size());
  std::uint64_t leftOut = middle.size();
  const std::string_view open = "\n... ", close = " bytes left out ...\n";
  for (std::size_t at = middle.find(open); at != std::string_view::npos; at = middle.find(open, at + 1)) {
    std::size_t digits = at + open.size(), end = digits;
    while (end < middle.size() && end - digits < 19 && middle[end] >= '0' && middle[end] <= '9') ++end;
    if (end == digits || middle.substr(end, close.size()) != close) continue;
    leftOut += std::stoull(std::string(middle.substr(digits, end - digits)));
    leftOut -= end + close.size() - at;
  }
  std::string shortened;
  shortened.reserve(kept.size() + rest.size() + 40);
  shortened.append(kept);
  shortened += Marker(leftOut);
  shortened.append(rest);
  return shortened;
}

}  // namespace headtail
