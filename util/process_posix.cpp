#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/envvar.hpp"
#include "util/process.hpp"

extern char** environ;

namespace process {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

util::Status exitText(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return util::Fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wstatus)) return util::Fail("signal: " + lowerFirst(strsignal(WTERMSIG(wstatus))));
  return util::Fail("exit status " + std::to_string(wstatus));
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return util::Fail("exec: \"" + name + "\": " + (::access(name.c_str(), F_OK) == 0 ? "permission denied" : "no such file or directory"));
  }
  std::string path = envvar::Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return util::Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline) {
  Outcome outcome;
  auto found = LookPath(name);
  if (!found) {
    outcome.status = util::Fail(found.error());
    return outcome;
  }

  int pipeFds[2] = {-1, -1};
  if (output == Output::collect && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.status = util::Fail(std::string("pipe: ") + std::strerror(errno));
    return outcome;
  }
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == Output::collect) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a deadline kill reaches everything the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, found->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    outcome.status = util::Fail("fork/exec " + *found + ": " + lowerFirst(std::strerror(rc)));
    return outcome;
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> killAt;
  if (deadline) killAt = Clock::now() + *deadline;
  bool killed = false;
  auto killGroup = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };

  if (output == Output::collect) {
    char buf[65536];
    for (;;) {
      int timeoutMs = -1;
      if (killAt && !killed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - Clock::now()).count();
        timeoutMs = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
      }
      pollfd pfd{readEnd.get(), POLLIN, 0};
      int n = ::poll(&pfd, 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        killGroup();
        continue;
      }
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      outcome.output.append(buf, static_cast<size_t>(got));
    }
  }

  int wstatus = 0;
  for (;;) {
    int flags = (killAt && !killed) ? WNOHANG : 0;
    pid_t r = ::waitpid(pid, &wstatus, flags);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      outcome.status = util::Fail(std::string("wait: ") + std::strerror(errno));
      return outcome;
    }
    // Still running: check the deadline every few milliseconds.
    if (Clock::now() >= *killAt) {
      killGroup();
    } else {
      ::usleep(5000);
    }
  }
  outcome.status = exitText(wstatus);
  outcome.timedOut = killed || (killAt && Clock::now() >= *killAt);
  return outcome;
}

}  // namespace process
