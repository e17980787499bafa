#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.hpp"
#include "util/syserror.hpp"

namespace fs {
namespace {

int openFlags(Access access) {
  switch (access) {
    case Access::read:
    case Access::flush:  // fsync needs no write access, and a folder opens for reading only
      return O_RDONLY;
    case Access::write:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case Access::create:
      return O_WRONLY | O_CREAT | O_EXCL;
    case Access::append:
      return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

util::Result<std::size_t> File::Read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::Fail(fail("read", errno));
  }
}

util::Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(fail("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Status File::Sync() {
  if (::fsync(fd_) == 0) return {};
  int err = errno;
  // File systems that cannot flush a folder say so with EINVAL; their renames are as durable as
  // they get.
  struct stat st {};
  if (err == EINVAL && ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return util::Fail(fail("flush", err));
}

util::Result<std::uint64_t> File::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return util::Fail(fail("stat", errno));
  return static_cast<std::uint64_t>(st.st_size);
}

util::Status File::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone all the same on Linux; only a real failure counts.
  if (rc != 0 && errno != EINTR) return util::Fail(fail("close", errno));
  return {};
}

util::Result<File> Open(const std::string& path, Access access, const OpenOptions& options) {
  // Close-on-exec, like every descriptor the agent opens: a program started meanwhile by
  // another thread must not inherit it.
  int flags = openFlags(access) | O_CLOEXEC | (options.link == FinalLink::refuse ? O_NOFOLLOW : 0);
  int fd =
      ::openat(options.folder >= 0 ? options.folder : AT_FDCWD, path.c_str(), flags, static_cast<mode_t>(options.mode));
  int err = errno;
  File file(fd, options.reportPath.empty() ? path : options.reportPath, options.reportOp);
  if (fd < 0) return util::Fail(file.fail("open", err));
  return file;
}

util::Result<unsigned> Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Fail(util::SystemError("stat", path, errno));
  return static_cast<unsigned>(st.st_mode & 07777);
}

util::Status SetMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return util::Fail(util::SystemError("chmod", path, errno));
  }
  return {};
}

util::Status RemoveFile(const std::string& path) {
  // ENOTDIR: an element above is a file, so no file of that name can be there either.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return util::Fail(util::SystemError("remove", path, errno));
  }
  return {};
}

}  // namespace fs
