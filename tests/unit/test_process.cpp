#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/httpclient/httpclient.hpp"
#include "temp_dir.hpp"
#include "util/envvar.hpp"
#include "util/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Process, OutcomesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;  // "" for success
  } cases[] = {
      {{"-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", ""},
      {{"-c", "exit 3"}, "", "exit status 3"},
      {{"-c", "kill -TERM $$"}, "", "signal: terminated"},
      {{"-c", "kill -KILL $$"}, "", "signal: killed"},
      {{"-c", "read line; echo \"[$line]\""}, "[]\n", ""},  // standard input is empty
      {{"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "\"q\"", "x\\"}, "a b||\"q\"|x\\|", ""},
  };
  for (const auto& c : cases) {
    auto o = process::Run("sh", c.args, process::Output::collect);
    EXPECT_EQ(o.output, c.output) << c.args[1];
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.args[1];
    EXPECT_FALSE(o.timedOut) << c.args[1];
  }
}

TEST(Process, DiscardedOutputAndMissingProgram) {
  auto o = process::Run("sh", {"-c", "echo hidden; exit 2"}, process::Output::discard);
  EXPECT_EQ(o.output, "");
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "exit status 2");

  auto missing = process::Run("no-such-program-vastrel", {}, process::Output::collect);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "exec: \"no-such-program-vastrel\": executable file not found in $PATH");
}

// A name without a slash: the search passes over places that hold nothing this process may run
// (a missing folder, a file without the execute bit, a folder of that name) and runs the first
// that holds a program; a program the system cannot run ends it with the system's reason.
TEST(Process, PathSearchPassesOverWhatCannotRun) {
  unit_test::TempDir dir("process");
  auto tool = [&](const std::string& folder, const std::string& text, std::filesystem::perms perms) {
    std::filesystem::create_directories(dir.path(folder));
    auto file = dir.path(folder + "/vastrel-tool");
    { std::ofstream(file) << text; }
    std::filesystem::permissions(file, perms);
  };
  using P = std::filesystem::perms;
  tool("plain", "#!/bin/sh\necho plain\n", P::owner_read | P::owner_write);
  std::filesystem::create_directories(dir.path("folder/vastrel-tool"));
  tool("runs", "#!/bin/sh\necho runs\n", P::owner_all);
  tool("garbage", "neither a script nor a binary\n", P::owner_all);
  const std::string saved = envvar::Get("PATH");
  const struct {
    std::string path, output, error;
    bool found;  // by LookPath, which `check` asks
  } rows[] = {
      {"missing:plain:folder:runs", "runs\n", "", true},
      {"plain:folder", "", "exec: \"vastrel-tool\": executable file not found in $PATH", false},
      {"plain:garbage:runs", "", "exec: \"vastrel-tool\": exec format error", true},
  };
  for (const auto& row : rows) {
    std::string path;
    for (size_t start = 0; start <= row.path.size();) {
      size_t end = std::min(row.path.find(':', start), row.path.size());
      path += (path.empty() ? "" : ":") + dir.path(row.path.substr(start, end - start));
      start = end + 1;
    }
    envvar::Set("PATH", path);
    auto o = process::Run("vastrel-tool", {}, process::Output::collect, 20s);
    envvar::Set("PATH", saved);
    EXPECT_EQ(o.output, row.output) << row.path;
    EXPECT_EQ(o.status ? "" : o.status.error().message(), row.error) << row.path;
    envvar::Set("PATH", path);
    EXPECT_EQ(process::LookPath("vastrel-tool").has_value(), row.found) << row.path;
    envvar::Set("PATH", saved);
  }
}

// The program starts as a fresh process of its own, whatever the caller has done to its signals:
// its own process group, nothing blocked, default handling for what the caller ignores or catches.
TEST(Process, ProgramStartsWithDefaultSignalsInItsOwnGroup) {
  struct sigaction ignore = {}, caught = {}, oldPipe = {}, oldUsr1 = {};
  ignore.sa_handler = SIG_IGN;
  caught.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &oldUsr1), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  struct Case {
    const char* script;
    std::string output;
    std::string error;
  } cases[] = {
      {"kill -PIPE $$; echo survived", "", "signal: broken pipe"},            // ignored by the caller
      {"kill -USR1 $$; echo survived", "", "signal: user defined signal 1"},  // caught by the caller
      {"kill -TERM $$; echo survived", "", "signal: terminated"},             // blocked by the caller
      {"set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && echo leader", "leader\n", ""},
  };
  for (const auto& c : cases) {
    auto o = process::Run("sh", {"-c", c.script}, process::Output::collect);
    EXPECT_EQ(o.output, c.output) << c.script;
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.error) << c.script;
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

// A file that PATH rules accept but the system cannot run: the start fails with the system's
// reason and the name it was given, in both output modes, and the caller goes on.
TEST(Process, ProgramThatCannotBeStarted) {
  unit_test::TempDir dir("process");
  auto program = dir.path("not-a-program");
  { std::ofstream(program) << "neither a script nor a binary\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  for (auto mode : {process::Output::collect, process::Output::discard}) {
    auto o = process::Run(program, {}, mode, 20s);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().message(), "exec: \"" + program + "\": exec format error");
    EXPECT_FALSE(o.timedOut);
  }
  auto after = process::Run("sh", {"-c", "echo fine"}, process::Output::collect);
  EXPECT_EQ(after.output, "fine\n");
}

// Every row runs into its deadline in another way; none may hold the caller for long.
TEST(Process, DeadlineIsABound) {
  struct Case {
    const char* script;
    process::Output output;
    std::chrono::milliseconds deadline;
    std::string wantOutput;
    std::string wantError;
  } cases[] = {
      // A grandchild in the program's group holds the pipe: killed with it.
      {"sleep 30 & echo started; sleep 30", process::Output::collect, 300ms, "started\n", "signal: killed"},
      // The program itself ended well in time, but what it left behind keeps the output open.
      {"sleep 30 & echo started", process::Output::collect, 300ms, "started\n", ""},
      // The program closed its output and runs on.
      {"exec >&- 2>&-; sleep 30", process::Output::collect, 300ms, "", "signal: killed"},
      // Nothing is collected; only the program is waited for.
      {"echo hidden; sleep 30", process::Output::discard, 300ms, "", "signal: killed"},
      // It would end successfully, but after the deadline.
      {"sleep 1; exit 0", process::Output::collect, 200ms, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto o = process::Run("sh", {"-c", c.script}, c.output, c.deadline);
    auto took = Clock::now() - start;
    EXPECT_TRUE(o.timedOut) << c.script;
    EXPECT_EQ(o.output, c.wantOutput) << c.script;
    EXPECT_EQ(o.status ? "" : o.status.error().message(), c.wantError) << c.script;
    EXPECT_GE(took, c.deadline) << c.script;
    EXPECT_LT(took, 6s) << c.script;  // not the 30 s of the sleeps
  }
}

// A daemon that left the program's process group escapes the kill and keeps the pipe open:
// the output is given up two seconds after the deadline.
TEST(Process, EscapedHolderOfTheOutputIsLeftAfterTheDrain) {
  auto start = Clock::now();
  auto o = process::Run("sh", {"-c", "setsid sh -c 'echo $$; exec sleep 30' & sleep 0.1; echo hi"},
                        process::Output::collect, 1s);
  auto took = Clock::now() - start;
  std::istringstream lines(o.output);
  pid_t daemon = 0;
  lines >> daemon;
  if (daemon > 0) ::kill(daemon, SIGKILL);
  EXPECT_TRUE(o.timedOut);
  EXPECT_TRUE(o.status) << o.status.error().message();  // the program itself ended well
  EXPECT_TRUE(o.output.ends_with("\nhi\n")) << o.output;
  EXPECT_GE(took, 3s);   // the deadline and the full drain
  EXPECT_LT(took, 10s);  // not the daemon's 30 s
}

TEST(Process, ProgramEndingInTimeIsNotTimedOut) {
  auto o = process::Run("sh", {"-c", "echo quick"}, process::Output::collect, 20s);
  EXPECT_FALSE(o.timedOut);
  EXPECT_TRUE(o.status);
  EXPECT_EQ(o.output, "quick\n");
  auto d = process::Run("sh", {"-c", "exit 4"}, process::Output::discard, 20s);
  EXPECT_FALSE(d.timedOut);
  ASSERT_FALSE(d.status);
  EXPECT_EQ(d.status.error().message(), "exit status 4");
}

// The descriptors the process holds now, each with its close-on-exec flag.
std::map<int, bool> openDescriptors() {
  std::map<int, bool> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) fds[fd] = (flags & FD_CLOEXEC) != 0;  // the iterator's own is gone by now
  }
  return fds;
}

// A keep-alive HTTP server on 127.0.0.1 that answers every request with 200 and keeps each
// connection open until it is destroyed.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

 private:
  void serve() {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (!stop_) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      while (request.find("\r\n\r\n") != std::string::npos) {
        request.erase(0, request.find("\r\n\r\n") + 4);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(conn);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A child receives its standard streams and nothing else of the agent: not the pooled
// connection to the server, not a file held open, not even a descriptor that some library
// opened without close-on-exec.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
  auto before = openDescriptors();
  KeepAliveServer server;
  auto client = httpclient::New("tok");
  auto answer = client->Request("GET", server.url(), std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->StatusCode, 200);

  // The pooled connection the client keeps is close-on-exec. (libcurl's own internal
  // socketpair is not, and libcurl offers no hook for it: the spawn closes it for the child.)
  int connections = 0;
  for (auto [fd, cloexec] : openDescriptors()) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (before.contains(fd) || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET)
      continue;
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 || ntohs(peer.sin_port) != server.port())
      continue;  // the server's own end
    ++connections;
    EXPECT_TRUE(cloexec) << "descriptor " << fd;
  }
  EXPECT_EQ(connections, 1);

  // A file deliberately held without close-on-exec, as a careless library might.
  int careless = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 3);
  // The shell lists its own descriptors; `ls` runs in a process of its own.
  auto o = process::Run("sh", {"-c", "ls /proc/$$/fd; true"}, process::Output::collect);
  ::close(careless);
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.output, "0\n1\n2\n");
}

// A withheld variable (the agent token) stays the agent's: the program gets everything else,
// a variable whose name merely begins with the withheld one included.
TEST(Process, WithheldVariableNeverReachesTheProgram) {
  envvar::Set("VASTREL_TEST_WITHHELD", "secret");
  envvar::Set("VASTREL_TEST_WITHHELD_NOT", "longer name");
  envvar::Set("VASTREL_TEST_KEPT", "kept");
  process::WithholdFromChildren("VASTREL_TEST_WITHHELD");
  auto o = process::Run("sh",
                        {"-c",
                         "printf '%s|%s|%s' \"${VASTREL_TEST_WITHHELD-unset}\" \"$VASTREL_TEST_WITHHELD_NOT\" "
                         "\"$VASTREL_TEST_KEPT\""},
                        process::Output::collect);
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_EQ(o.output, "unset|longer name|kept");
  EXPECT_EQ(envvar::Get("VASTREL_TEST_WITHHELD"), "secret");  // the agent's own environment keeps it
  for (const char* name : {"VASTREL_TEST_WITHHELD", "VASTREL_TEST_WITHHELD_NOT", "VASTREL_TEST_KEPT"})
    envvar::Unset(name);
}

// Variables given to one program: set beside the agent's, in place of one of the same name (not
// of one whose name merely begins with it), and a withheld name too when the caller gives it
// itself; the agent's environment and the next program's stay as they were.
TEST(Process, VariablesGivenToOneProgram) {
  envvar::Set("VASTREL_TEST_SHARED", "agent's");
  envvar::Set("VASTREL_TEST_SHARED_LONGER", "longer");
  envvar::Set("VASTREL_TEST_HELD", "agent's secret");
  process::WithholdFromChildren("VASTREL_TEST_HELD");
  const std::string show =
      "printf '%s|%s|%s|%s|' \"$VASTREL_TEST_SHARED\" \"$VASTREL_TEST_SHARED_LONGER\" \"${VASTREL_TEST_HELD-unset}\" "
      "\"${VASTREL_TEST_NEW-unset}\"; env | grep -c '^VASTREL_TEST_SHARED='";
  auto given =
      process::RunShell(show, process::Output::collect, std::nullopt,
                        {{"VASTREL_TEST_SHARED", "given"}, {"VASTREL_TEST_HELD", "x=y"}, {"VASTREL_TEST_NEW", ""}});
  ASSERT_TRUE(given.status) << given.status.error().message();
  EXPECT_EQ(given.output, "given|longer|x=y||1\n");
  auto plain = process::RunShell(show, process::Output::collect, std::nullopt);
  EXPECT_EQ(plain.output, "agent's|longer|unset|unset|1\n");
  EXPECT_EQ(envvar::Get("VASTREL_TEST_SHARED"), "agent's");
  EXPECT_EQ(process::ShellText("a 'b'"), "sh -c a 'b'");
  for (const char* name : {"VASTREL_TEST_SHARED", "VASTREL_TEST_SHARED_LONGER", "VASTREL_TEST_HELD"})
    envvar::Unset(name);
}

}  // namespace
