#include "util/out.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "util/eventlog.hpp"
#include "util/out_internal.hpp"
#include "util/out_platform.hpp"

namespace out {
namespace {

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

// The service log file; guarded by consoleMutex so that it holds the lines in console order.
std::unique_ptr<logfile::File>& logFile() {
  static std::unique_ptr<logfile::File> f;
  return f;
}

// Return the log file's time stamp: "YYYY-MM-DD HH:MM:SS.mmm ", local time.
std::string fileStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local = platform::LocalTime(std::chrono::system_clock::to_time_t(now));
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03d ", static_cast<int>(ms));
  return buf;
}

// Return `text` as log-file lines: every line, the last one even without its line feed,
// begins with the time stamp and ends with a line feed.
std::string stamped(std::string_view text) {
  const std::string stamp = fileStamp();
  std::string buf;
  buf.reserve(text.size() + stamp.size() + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    buf += stamp;
    buf.append(text.substr(start, end - start));
    buf += '\n';
    start = end + 1;
  }
  return buf;
}

void toLogFile(std::string_view text) {
  // A failed write has nowhere to be reported; the console still has the line.
  if (auto& f = logFile(); f) (void)f->Append(stamped(text));
}

// Write `console` to `stream` and `logged` to the log file, both in one piece.
void put(std::FILE* stream, std::string_view console, std::string_view logged) {
  std::lock_guard lock(consoleMutex());
  // A failed write (no console in service mode) is ignored.
  std::fwrite(console.data(), 1, console.size(), stream);
  std::fflush(stream);
  toLogFile(logged);
}

}  // namespace

void Line(std::string_view text) {
  std::string buf(text);
  buf += '\n';
  put(stdout, buf, text);
}

void ErrLine(std::string_view text, Level level) {
  std::string buf(text);
  buf += '\n';
  put(stderr, buf, text);
  if (level == Level::error) eventlog::Write(eventlog::kErrorLine, eventlog::Type::error, text);
}

void Warning(std::string_view text) {
  std::string line = "warning: ";
  line.append(text);
  ErrLine(line, Level::info);
}

void Raw(std::string_view text) { put(stdout, text, text); }

void LogLine(std::string_view text, Level level) {
  std::tm local = platform::LocalTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string buf(stamp);
  buf.append(text);
  buf += '\n';
  put(stderr, buf, text);
  if (level == Level::error) eventlog::Write(eventlog::kErrorLine, eventlog::Type::error, text);
}

void ServiceLine(std::string_view text, Level level) {
  {
    std::lock_guard lock(consoleMutex());
    toLogFile(text);
  }
  if (level == Level::error) eventlog::Write(eventlog::kErrorLine, eventlog::Type::error, text);
}

util::Status EnableLogFile(const std::string& path, logfile::Limits limits) {
  std::unique_ptr<logfile::File> f;
  TRY_ASSIGN(f, logfile::File::Open(path, limits));
  std::lock_guard lock(consoleMutex());
  logFile() = std::move(f);
  return {};
}

void DisableLogFile() {
  std::lock_guard lock(consoleMutex());
  logFile().reset();
}

}  // namespace out
