#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/file.hpp"

namespace fs {
namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

util::Error opError(std::string_view op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + errnoText(err));
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

util::Result<std::size_t> File::Read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Fail(opError("read", path_, errno));
  }
}

util::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(opError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(opError("open", path, errno));
  return File(fd, path);
}

util::Result<File> OpenTruncate(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return util::Fail(opError("open", path, errno));
  return File(fd, path);
}

util::Result<unsigned> Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(opError("stat", path, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

util::Status SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return util::Fail(opError("chmod", path, errno));
  return {};
}

util::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::Fail(opError("remove", path, errno));
  return {};
}

}  // namespace fs
