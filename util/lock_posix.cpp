#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/lock.hpp"
#include "util/syserror.hpp"

namespace lock {

struct Held::State {
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Held::Held(std::unique_ptr<State> state) : s_(std::move(state)) {}
Held::Held(Held&&) noexcept = default;
Held& Held::operator=(Held&&) noexcept = default;
Held::~Held() = default;

namespace {

// An open-file-description lock: it belongs to the descriptor, not to the process, so no other
// open or close of the same file in this process (a status query) can drop it, and F_OFD_GETLK
// tells who holds it without taking it.
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Return the process id written in the lock file open at `fd`, 0 when it holds none.
long writtenPid(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(buf, nullptr, 10);
}

// Return what the file type `mode` is when it is not a regular file, else nothing.
const char* otherKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (!S_ISREG(mode)) return "not a regular file";
  return nullptr;
}

std::unexpected<Refusal> refused(util::Error e, bool held = false) {
  return std::unexpected<Refusal>(Refusal{held, std::move(e)});
}

// Return the refusal for `path`, which is no regular file: what it is and that it goes.
std::unexpected<Refusal> notAFile(const std::string& path, const char* kind) {
  return refused(util::Error(path + " is " + kind + "; remove it"));
}

}  // namespace

std::expected<Held, Refusal> Take(const std::string& path) {
  auto state = std::make_unique<Held::State>();
  // Without blocking: opening a FIFO would wait for a writer.
  state->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (state->fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (const char* kind = otherKind(st.st_mode)) return notAFile(path, kind);
    }
    return refused(util::SystemError("open", path, err));
  }
  struct stat st {};
  if (::fstat(state->fd, &st) != 0) return refused(util::SystemError("stat", path, errno));
  if (const char* kind = otherKind(st.st_mode)) return notAFile(path, kind);
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(state->fd, F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err != EAGAIN && err != EACCES) return refused(util::SystemError("lock", path, err));
    long pid = writtenPid(state->fd);
    std::string who = pid > 0 ? "process " + std::to_string(pid) : "another process";
    return refused(util::Error(path + " is held by " + who), true);
  }
  std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  if (::ftruncate(state->fd, 0) != 0 || ::pwrite(state->fd, pid.data(), pid.size(), 0) < 0) {
    return refused(util::SystemError("write", path, errno));
  }
  return Held(std::move(state));
}

util::Result<long> Holder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return 0L;
    return util::Fail(util::SystemError("open", path, errno));
  }
  struct flock fl = wholeFile(F_WRLCK);
  int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  int err = errno;
  long pid = rc == 0 && fl.l_type != F_UNLCK ? writtenPid(fd) : 0;
  if (rc == 0 && fl.l_type != F_UNLCK && pid <= 0) pid = -1;
  ::close(fd);
  if (rc != 0) return util::Fail(util::SystemError("lock", path, err));
  return pid;
}

}  // namespace lock
