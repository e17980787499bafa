#include "util/logfile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace logfile {
namespace stdfs = std::filesystem;

namespace {

stdfs::path toPath(const std::string& text) { return stdfs::path(std::u8string(text.begin(), text.end())); }

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

util::Result<std::unique_ptr<File>> File::Open(const std::string& path, Limits limits) {
  std::error_code ec;
  stdfs::create_directories(toPath(path).parent_path(), ec);
  if (ec) return util::Fail("mkdir " + toPath(path).parent_path().string() + ": " + ec.message());
  std::unique_ptr<File> file(new File(path, limits));
  TRY(file->open());
  return file;
}

File::~File() { close(); }

util::Status File::open() {
#ifdef _WIN32
  // Others may read the log while it is written; it is closed before each rotation.
  std::wstring wide = toPath(path_).wstring();
  if (_wsopen_s(&fd_, wide.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) !=
      0) {
    fd_ = -1;
    return util::Fail("open " + path_ + ": " + errnoText(errno));
  }
  long long end = _lseeki64(fd_, 0, SEEK_END);
#else
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return util::Fail("open " + path_ + ": " + errnoText(errno));
  off_t end = ::lseek(fd_, 0, SEEK_END);
#endif
  size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  return {};
}

void File::close() {
  if (fd_ < 0) return;
#ifdef _WIN32
  _close(fd_);
#else
  ::close(fd_);
#endif
  fd_ = -1;
}

void File::rotate() {
  close();
  // Oldest first, so that every generation moves up by one and the oldest one falls off.
  // A failed rename leaves that generation where it is; the live file is then reopened
  // and grows on, and the next line tries again.
  std::error_code ec;
  auto generation = [&](int n) { return toPath(path_ + "." + std::to_string(n)); };
  if (limits_.keep > 0) {
    stdfs::remove(generation(limits_.keep), ec);
    for (int n = limits_.keep - 1; n >= 1; --n) {
      if (stdfs::exists(generation(n), ec)) stdfs::rename(generation(n), generation(n + 1), ec);
    }
    stdfs::rename(toPath(path_), generation(1), ec);
  } else {
    stdfs::remove(toPath(path_), ec);
  }
  (void)open();
}

util::Status File::Append(std::string_view line) {
  if (fd_ >= 0 && size_ > 0 && size_ + line.size() > limits_.maxBytes) rotate();
  if (fd_ < 0) TRY(open());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
#ifdef _WIN32
    int n = _write(fd_, p, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(fd_, p, left);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail("write " + path_ + ": " + errnoText(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace logfile
