// The TLS check: which certificate a server presents, asked with the real openssl of a real
// s_server on 127.0.0.1, and the rhythm of its questions in virtual time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app/openssl/openssl.hpp"
#include "file_installer_test.hpp"
#include "util/timer.hpp"
#include "virtual_timer.hpp"

namespace {

using namespace files_test;

class TlsCheck : public FileInstallerTest {};

using FakeTimer = unit_test::VirtualTimer;

// A real TLS server (openssl s_server) on 127.0.0.1 presenting `cert`, on a port it picks itself
// and names on its first line ("ACCEPT 127.0.0.1:40123"); stopped at the end.
class TlsServer {
 public:
  TlsServer(const stdfs::path& dir, const stdfs::path& cert, const stdfs::path& key) {
    pidFile = dir / "s_server.pid";
    const stdfs::path log = dir / "s_server.log";
    std::string cmd = "openssl s_server -www -accept 127.0.0.1:0 -cert '" + cert.string() + "' -key '" + key.string() +
                      "' </dev/null >'" + log.string() + "' 2>&1 & echo $! >'" + pidFile.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (int k = 0; k < 200 && port == 0; ++k) {
      std::this_thread::sleep_for(50ms);
      const std::string text = readAll(log);
      const std::string accept = "ACCEPT 127.0.0.1:";
      if (auto at = text.find(accept); at != std::string::npos && text.find('\n', at) != std::string::npos)
        port = std::stoi(text.substr(at + accept.size()));
    }
  }
  ~TlsServer() {
    pid_t pid = std::stoi(readAll(pidFile));
    ::kill(pid, SIGTERM);
  }
  bool accepting() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = port != 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  stdfs::path pidFile;
};

// A port of 127.0.0.1 bound and not listening, so that nobody else takes it while the test
// runs and a connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

TEST_F(TlsCheck, VerifyComparesTheServedCertificateWithTheInstalledOne) {
  TlsServer server(root, pki / "a.pem", pki / "a.key");
  ASSERT_TRUE(server.accepting());
  // The installed file may hold the chain after the certificate, and other line ends.
  std::string crlf;
  for (char c : readAll(store / "fullchain.pem")) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  writeText(site / "full.pem", crlf);
  EXPECT_TRUE(files::VerifyServed("apache", server.address(), "", (site / "full.pem").string(), 2s,
                                  runner::ExecuteWithTimeout, timer::Real()));

  EXPECT_EQ(chain(files::VerifyServed("apache", server.address(), "", (pki / "b.pem").string(), 1s,
                                      runner::ExecuteWithTimeout, timer::Real())),
            (std::vector<std::string>{"apache did not serve the new certificate: " + server.address() +
                                      " served serial 1A2B, installed serial 3C (server name sent: b.test)"}));
}

TEST_F(TlsCheck, VerifyFailsWhenNobodyAnswersAndSaysSoInWords) {
  RefusingPort refusing;
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port);
  EXPECT_EQ(chain(files::VerifyServed("apache", address, "", (pki / "a.pem").string(), 1s, runner::ExecuteWithTimeout,
                                      timer::Real())),
            (std::vector<std::string>{"apache did not serve the new certificate: no certificate from " + address +
                                      " within 1s: connection refused by " + address + " (server name sent: a.test)"}));
  // A server that answers without TLS.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 4);
  std::thread answer([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const char text[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)!::write(c, text, sizeof text - 1);
    ::close(c);
  });
  const std::string plain = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto texts = chain(files::VerifyServed("nginx", plain, "", (pki / "a.pem").string(), 100ms,
                                         runner::ExecuteWithTimeout, timer::Real()));
  answer.join();
  ::close(listener);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "nginx did not serve the new certificate: no certificate from " + plain +
                          " within 100ms: TLS handshake with " + plain +
                          " failed: wrong version number (server name sent: a.test)");
}

// openssl's answers scripted: each question goes through the installer's runner, bounded by what
// is left of the window, a quarter of a second after the one before.
TEST_F(TlsCheck, AsksThroughTheRunnerUntilTheServerPresentsTheCertificate) {
  const std::string refused =
      "40C7:error:8000006F:system library:BIO_connect:Connection refused:"
      "../crypto/bio/bio_sock2.c:114:calling connect()\nconnect:errno=111\n";
  installer_test::ScriptedRunner script;
  script.answers = {installer_test::fail(refused), installer_test::ok("CONNECTED(00000003)\n" + readAll(pki / "b.pem")),
                    installer_test::ok("CONNECTED(00000003)\n" + readAll(pki / "a.pem") + "---\n")};
  FakeTimer clock;
  ASSERT_TRUE(files::VerifyServed("nginx", "127.0.0.1:8443", "", (pki / "a.pem").string(), files::kVerifyWindow,
                                  script.runner(), clock));
  EXPECT_EQ(clock.Ms(), 500);
  ASSERT_EQ(script.calls.size(), 3u);
  const std::vector<long long> bounds{10000, 9750, 9500};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(script.calls[k].timeout.count(), bounds[k]);
    EXPECT_EQ(script.calls[k].name, openssl::Program());
    EXPECT_EQ(script.calls[k].args,
              (std::vector<std::string>{"s_client", "-connect", "127.0.0.1:8443", "-servername", "a.test"}));
  }
}

TEST_F(TlsCheck, GivesUpWhenTheWindowIsOverAndSaysWhatItSawLast) {
  struct Case {
    const char* name;
    std::string serverName;
    runner::Result answer;  // every question's
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"refused throughout",
       "",
       installer_test::fail("connect:errno=111\n"),
       {"s_client", "-connect", "[::1]:443", "-servername", "a.test"},
       "apache did not serve the new certificate: no certificate from [::1]:443 within 1s: connection refused by "
       "[::1]:443 (server name sent: a.test)"},
      {"another certificate, the name given",
       "www.example",
       installer_test::ok(readAll(pki / "b.pem")),
       {"s_client", "-connect", "[::1]:443", "-servername", "www.example"},
       "apache did not serve the new certificate: [::1]:443 served serial 3C, installed serial 1A2B (server name "
       "sent: www.example)"},
      {"no answer within a question's bound",
       "",
       installer_test::fail("", "timed out after 1s"),
       {"s_client", "-connect", "[::1]:443", "-servername", "a.test"},
       "apache did not serve the new certificate: no certificate from [::1]:443 within 1s: timed out after 1s "
       "(server name sent: a.test)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer_test::ScriptedRunner script;
    script.answers.assign(4, c.answer);
    FakeTimer clock;
    auto st =
        files::VerifyServed("apache", "[::1]:443", c.serverName, (pki / "a.pem").string(), 1s, script.runner(), clock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Questions at 0, 250, 500 and 750 ms, each given at least a second; none once a pause would
    // reach the end of the window.
    ASSERT_EQ(script.calls.size(), 4u);
    for (const auto& call : script.calls) {
      EXPECT_EQ(call.timeout.count(), 1000);
      EXPECT_EQ(call.args, c.args);
    }
    EXPECT_EQ(clock.Ms(), 750);
  }
}

}  // namespace
