#include "util/out.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "util/wincompat.hpp"
#endif

namespace out {
namespace {

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

void put(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(consoleMutex());
  // A failed write (no console in service mode) is ignored.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void Line(std::string_view text) {
  std::string buf(text);
  buf += '\n';
  put(stdout, buf);
}

void ErrLine(std::string_view text) {
  std::string buf(text);
  buf += '\n';
  put(stderr, buf);
}

void Raw(std::string_view text) { put(stdout, text); }

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string buf(stamp);
  buf.append(text);
  buf += '\n';
  put(stderr, buf);
}

void UseUtf8() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  // Lines end in a bare line feed everywhere; text mode would add a carriage return.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

}  // namespace out
