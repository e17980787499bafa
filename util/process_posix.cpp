#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "util/envvar.hpp"
#include "util/headtail.hpp"
#include "util/process.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"

extern char** environ;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VASTREL_HAVE_CLOSEFROM 1
#endif

namespace process {
namespace {

// The process groups of the programs that Run is waiting for, so that a stop ends them all.
// A group leaves the set before its leader is reaped, so a reused pid is never killed.
std::mutex& groupsMutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& liveGroups() {
  static std::set<pid_t> groups;
  return groups;
}

// Keeps `pid`'s group in the live set while it exists.
class LiveGroup {
 public:
  explicit LiveGroup(pid_t pid) : pid_(pid) {
    std::lock_guard<std::mutex> lock(groupsMutex());
    liveGroups().insert(pid_);
  }
  LiveGroup(const LiveGroup&) = delete;
  LiveGroup& operator=(const LiveGroup&) = delete;
  ~LiveGroup() { release(); }
  void release() {
    if (pid_ < 0) return;
    std::lock_guard<std::mutex> lock(groupsMutex());
    liveGroups().erase(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// How long the output is still read after the deadline kill. SIGKILL ends every process of the
// program's group within moments and the kernel closes their ends of the pipe; a holder that
// remains has left the group (a daemon started with setsid) and will not close it on any time
// scale worth waiting for. Two seconds cover a slow machine's teardown of what was killed.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};

// Without a process descriptor to wait on, the child's end is checked this often (milliseconds).
constexpr int kExitCheckMs = 10;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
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
  if (WIFSIGNALED(wstatus)) return util::Fail("signal: " + text::LowerFirst(strsignal(WTERMSIG(wstatus))));
  return util::Fail("exit status " + std::to_string(wstatus));
}

// Return a descriptor that becomes readable when `pid` ends (close-on-exec), or -1 where the
// kernel has none.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Return whether the child `pid` has ended, without reaping it.
bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// What the child does between vfork and exec, all of it prepared beforehand: until it execs,
// the child runs in the caller's memory, so it may neither allocate nor take a lock, and it
// changes nothing of the caller's.
struct ChildPlan {
  const char* const* paths;  // the places to try in turn; null-terminated
  bool search;               // `paths` are those of a PATH search
  char* const* argv;
  char* const* envp;
  int outFd;       // the output pipe's write end; -1 when the output is discarded
  int errFd;       // close-on-exec: receives the errno when the program cannot be started
  sigset_t reset;  // signals whose disposition returns to the default (those the caller ignores)
};

// Make `from` the child's descriptor `to`, without close-on-exec.
bool moveFd(int from, int to) {
  if (from != to) return ::dup2(from, to) == to;
  int flags = ::fcntl(from, F_GETFD);
  return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// Open /dev/null as the child's descriptor `to`.
bool nullFd(int to, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == to) return true;
  bool moved = ::dup2(fd, to) == to;
  ::close(fd);
  return moved;
}

// What the child reports when no place of a PATH search holds a program it may run; errno
// values are positive.
constexpr int kNothingInPath = -1;

[[noreturn]] void childExit(int errFd, int code) {
  ssize_t ignored = ::write(errFd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void childFailed(int errFd) { childExit(errFd, errno); }

// The child's side: its own process group, default signal handling, the standard streams and
// nothing else, then the program.
[[noreturn]] void startChild(const ChildPlan& plan) {
  // A handler of the caller's must not run in its memory: every caught signal goes back to its
  // default before any is let through (exec would reset them only afterwards).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;  // SIGKILL, SIGSTOP, the C library's own
    if (!sigismember(&plan.reset, sig) && (sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  // Its own process group, so a deadline kill reaches everything the program started.
  if (::setpgid(0, 0) != 0) childFailed(plan.errFd);
  if (!nullFd(0, O_RDONLY)) childFailed(plan.errFd);
  if (plan.outFd >= 0) {
    if (!moveFd(plan.outFd, 1) || !moveFd(plan.outFd, 2)) childFailed(plan.errFd);
  } else if (!nullFd(1, O_WRONLY) || !moveFd(1, 2)) {
    childFailed(plan.errFd);
  }
  int errFd = plan.errFd;
#ifdef VASTREL_HAVE_CLOSEFROM
  // The standard streams and nothing else: a descriptor some library opened without
  // close-on-exec must not reach the program (or a daemon it leaves behind). The error
  // channel stays, as 3 and close-on-exec, until the exec closes it.
  if (errFd != 3) {
    if (::dup3(errFd, 3, O_CLOEXEC) != 3) childFailed(errFd);
    errFd = 3;
  }
  ::closefrom(4);
#endif
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const char* const* path = plan.paths; *path != nullptr; ++path) {
    ::execve(*path, plan.argv, plan.envp);
    // A PATH search passes over a place that holds nothing this process may run (no file, a
    // folder, a file without the execute bit), as a shell's does; any other failure ends it.
    if (!plan.search || (errno != ENOENT && errno != ENOTDIR && errno != EACCES)) childFailed(errFd);
  }
  childExit(errFd, kNothingInPath);
}

// Start `plan` in a child and return its pid, or the errno of the failed start. vfork
// borrows the caller's memory until the exec instead of copying or mapping any: the caller
// waits only while the child sets up its descriptors.
struct Started {
  pid_t pid = -1;
  int error = 0;
};
Started startProcess(ChildPlan plan) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {-1, errno};
  Fd errRead(errPipe[0]);
  Fd errWrite(errPipe[1]);
  plan.errFd = errWrite.get();
  // No handler may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) startChild(plan);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {-1, forkError};
  errWrite.reset();
  // End of file: the exec closed the channel. (The child has exec'd or ended by now, unless
  // vfork is a plain fork, as under a thread sanitizer; then this waits for the exec.)
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errRead.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return {pid, 0};
  // The child ended without starting the program: reaped here, it never was a process of the caller's.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {-1, got == sizeof childError ? childError : EIO};
}

// Return the milliseconds from now until `t`, rounded up, for poll.
int millisUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

namespace {

// Return the places where a PATH search looks for `name` (which has no slash), in order.
std::vector<std::string> searchPlaces(const std::string& name) {
  std::vector<std::string> places;
  std::string path = envvar::Get("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    places.push_back(dir + "/" + name);
    start = end + 1;
  }
  return places;
}

util::Error notFound(const std::string& name) {
  return util::Error("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return util::Fail("exec: \"" + name +
                      "\": " + (::access(name.c_str(), F_OK) == 0 ? "permission denied" : "no such file or directory"));
  }
  for (auto& candidate : searchPlaces(name)) {
    if (isExecutableFile(candidate)) return std::move(candidate);
  }
  return util::Fail(notFound(name));
}

namespace {

using Clock = std::chrono::steady_clock;

// Make the pipe for the program's output, both ends close-on-exec (the child gets the write
// end as its standard output and error when it starts).
util::Status makeOutputPipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(std::string("pipe: ") + std::strerror(errno));
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return {};
}

// The names of the variables that no program receives.
std::mutex& withheldMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& withheldNames() {
  static std::vector<std::string> names;
  return names;
}

// Whether environment entry `entry` ("NAME=value") sets the variable `name`.
bool sets(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The environment for a program: the agent's own less the withheld variables and those `extra`
// sets, pointing into the agent's (which is set at start-up and only read afterwards), then the
// variables of `extra`.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const Environment& extra) {
    for (const auto& [name, value] : extra) added_.push_back(name + "=" + value);
    std::lock_guard<std::mutex> lock(withheldMutex());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto replaced = [&](const std::string& name) { return sets(text, name); };
      if (std::any_of(withheldNames().begin(), withheldNames().end(), replaced)) continue;
      if (std::any_of(extra.begin(), extra.end(), [&](const auto& v) { return sets(text, v.first); })) continue;
      env_.push_back(*entry);
    }
    for (auto& a : added_) env_.push_back(a.data());
    env_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char* const* get() const { return env_.data(); }

 private:
  std::vector<std::string> added_;
  std::vector<char*> env_;
};

// Start the program `name` with `args`, its output and errors on `out` (or /dev/null when
// negative), the variables of `extra` added to its environment; return its pid. A name without a slash is searched
// through PATH by the child, as a shell does, so that the search costs the agent no system calls of its own.
util::Result<pid_t> spawn(const std::string& name, const std::vector<std::string>& args, int out,
                          const Environment& extra) {
  const bool search = name.find('/') == std::string::npos;
  std::vector<std::string> places;
  if (search) {
    places = searchPlaces(name);
  } else {
    std::string path;
    TRY_ASSIGN(path, LookPath(name));
    places.push_back(std::move(path));
  }
  std::vector<const char*> paths;
  for (const auto& p : places) paths.push_back(p.c_str());
  paths.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildEnvironment envp(extra);
  ChildPlan plan{paths.data(), search, argv.data(), envp.get(), out, -1, {}};
  // The signals the agent handles itself go back to their defaults in the program.
  sigemptyset(&plan.reset);
  sigaddset(&plan.reset, SIGPIPE);
  sigaddset(&plan.reset, SIGINT);
  sigaddset(&plan.reset, SIGTERM);
  Started started = startProcess(plan);
  if (started.pid < 0 && started.error == kNothingInPath) return util::Fail(notFound(name));
  if (started.pid < 0) return util::Fail("exec: \"" + name + "\": " + util::ErrnoText(started.error));
  return started.pid;
}

// Waits for both the end of the child `pid` and the end of its output in one poll, killing
// its process group at the deadline. The child is not reaped here: until it is, its pid, and
// so its process group's id, cannot be taken by another process, and a kill cannot hit a
// stranger.
class Watch {
 public:
  Watch(pid_t pid, Fd& readEnd, std::optional<Clock::time_point> killAt, Outcome& outcome)
      : pid_(pid), readEnd_(readEnd), killAt_(killAt), outcome_(outcome), exitWatch_(openPidFd(pid)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Wait until the program has ended and its output is read to the end (or given up two
  // seconds after a kill); return whether the group was killed.
  bool run() {
    while (readEnd_.get() >= 0 || !exited_) {
      if (!pollOnce()) break;
      auto now = Clock::now();
      if (!killed_ && killAt_ && now >= *killAt_ && (readEnd_.get() >= 0 || !exited_)) {
        kill(now);
      } else if (killed_ && now >= drainUntil_) {
        break;  // only a process that left the group can still hold the pipe; leave it
      }
    }
    outcome_.output = collected_.Text();
    return killed_;
  }

 private:
  // Wait for output, the child's end or the next time limit and take what came; false when
  // polling failed (the group is then killed).
  bool pollOnce() {
    pollfd fds[2];
    nfds_t count = 0;
    int pipeSlot = -1, exitSlot = -1;
    if (readEnd_.get() >= 0) {
      pipeSlot = static_cast<int>(count);
      fds[count++] = {readEnd_.get(), POLLIN, 0};
    }
    if (!exited_ && exitWatch_.get() >= 0) {
      exitSlot = static_cast<int>(count);
      fds[count++] = {exitWatch_.get(), POLLIN, 0};
    }
    int n = ::poll(fds, count, timeoutMs());
    if (n < 0 && errno != EINTR) {
      outcome_.status = util::Fail(std::string("poll: ") + std::strerror(errno));
      ::kill(-pid_, SIGKILL);
      killed_ = true;
      return false;
    }
    if (n > 0 && pipeSlot >= 0 && fds[pipeSlot].revents != 0) readSome();
    if (!exited_) {
      if (exitSlot < 0)
        exited_ = hasExited(pid_);
      else if (n > 0 && (fds[exitSlot].revents & POLLIN) != 0)
        exited_ = true;  // a process descriptor turns readable when its process has ended
      else if (n > 0 && fds[exitSlot].revents != 0)
        exited_ = hasExited(pid_);
    }
    return true;
  }

  // Return how long the next poll may sleep: until the kill or the end of the drain, and
  // briefly when the kernel gives no process descriptor to wait on.
  int timeoutMs() const {
    int ms = -1;
    if (killed_)
      ms = millisUntil(drainUntil_);
    else if (killAt_)
      ms = millisUntil(*killAt_);
    if (!exited_ && exitWatch_.get() < 0) ms = ms < 0 ? kExitCheckMs : std::min(ms, kExitCheckMs);
    return ms;
  }

  void readSome() {
    ssize_t got = ::read(readEnd_.get(), buf_, sizeof buf_);
    if (got > 0) {
      collected_.Append(std::string_view(buf_, static_cast<size_t>(got)));
    } else if (got == 0) {
      readEnd_.reset();  // end of file: every holder of the write end has closed it
    } else if (errno != EINTR && errno != EAGAIN) {
      if (outcome_.status) outcome_.status = util::Fail(std::string("read output: ") + std::strerror(errno));
      readEnd_.reset();
    }
  }

  void kill(Clock::time_point now) {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
    drainUntil_ = now + kDrainAfterKill;
  }

  pid_t pid_;
  Fd& readEnd_;
  std::optional<Clock::time_point> killAt_;
  Outcome& outcome_;
  Fd exitWatch_;
  bool exited_ = false;
  bool killed_ = false;
  Clock::time_point drainUntil_{};
  headtail::Buffer collected_{kKeptOutputHead, kKeptOutputTail};
  char buf_[65536];
};

// Reap the child `pid`; return its wait status.
util::Result<int> reap(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return util::Fail(std::string("wait: ") + std::strerror(errno));
  }
  return wstatus;
}

// Run `name` and wait for it as Run does, recording output, status and time-out in `outcome`;
// return the failure of a step before the program ran.
util::Status runProgram(const std::string& name, const std::vector<std::string>& args, Output output,
                        std::optional<Clock::time_point> killAt, const Environment& extra, Outcome& outcome) {
  Fd readEnd, writeEnd;
  if (output == Output::collect) TRY(makeOutputPipe(readEnd, writeEnd));
  pid_t pid = -1;
  TRY_ASSIGN(pid, spawn(name, args, writeEnd.get(), extra));
  writeEnd.reset();  // only the child holds the write end now

  LiveGroup live(pid);
  bool killed = Watch(pid, readEnd, killAt, outcome).run();
  live.release();  // before the reap: a reaped pid may be reused
  auto reaped = reap(pid);
  if (!reaped) {
    outcome.status = util::Fail(reaped.error());
    outcome.timedOut = killAt && Clock::now() >= *killAt;
    return {};
  }
  if (outcome.status) outcome.status = exitText(*reaped);
  outcome.timedOut = killed || (killAt && Clock::now() >= *killAt);
  return {};
}

}  // namespace

Outcome Run(const std::string& name, const std::vector<std::string>& args, Output output,
            std::optional<std::chrono::milliseconds> deadline, const Environment& extra) {
  // The deadline is fixed before anything else, so the search and the start count against it.
  std::optional<Clock::time_point> killAt;
  if (deadline) killAt = Clock::now() + *deadline;
  Outcome outcome;
  if (auto st = runProgram(name, args, output, killAt, extra, outcome); !st) outcome.status = st;
  return outcome;
}

Outcome RunShell(const std::string& line, Output output, std::optional<std::chrono::milliseconds> deadline,
                 const Environment& extra) {
  return Run("sh", {"-c", line}, output, deadline, extra);
}

std::string ShellText(const std::string& line) { return "sh -c " + line; }

bool ShellBuiltIn(std::string_view word) {
  // POSIX keywords, special and regular built-ins, and the utilities dash builds in.
  static constexpr std::string_view kWords[] = {
      "!",     "{",    "}",     "case",    "do",       "done",   "elif",   "else",  "esac",   "fi",      "for",
      "if",    "in",   "then",  "until",   "while",    ".",      ":",      "break", "cd",     "command", "continue",
      "eval",  "exec", "exit",  "export",  "readonly", "return", "set",    "shift", "times",  "trap",    "unset",
      "alias", "bg",   "fg",    "getopts", "hash",     "jobs",   "read",   "type",  "ulimit", "umask",   "unalias",
      "wait",  "true", "false", "test",    "[",        "echo",   "printf", "pwd",
  };
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

void WithholdFromChildren(const std::string& name) {
  std::lock_guard<std::mutex> lock(withheldMutex());
  withheldNames().push_back(name);
}

void EndAll() {
  std::lock_guard<std::mutex> lock(groupsMutex());
  for (pid_t group : liveGroups()) ::kill(-group, SIGKILL);
}

}  // namespace process
