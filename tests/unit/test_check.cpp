#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/check/targets.hpp"
#include "app/installers/files/files.hpp"

namespace {

TEST(Check, VerifyTlsIsHostAndPort) {
  const std::string expected = "; expected host:port or [v6]:port, for example localhost:443";
  struct Case {
    std::string value;
    std::string problem;  // empty: none
  } cases[] = {
      {"127.0.0.1:443", ""},
      {"www.example.com:8443", ""},
      {"[::1]:443", ""},
      {"localhost:65535", ""},
      {"https://www.example.com:443", "is a URL, not an address"},
      {"www.example.com", "has no port"},
      {"www.example.com:", "has no port"},
      {"[::1]", "has no port"},
      {"::1:443", "is an IPv6 address without brackets"},
      {"[::1:443", "has no closing ]"},
      {":443", "has no host"},
      {"host:0", "has a port that is not a number from 1 to 65535"},
      {"host:65536", "has a port that is not a number from 1 to 65535"},
      {"host:https", "has a port that is not a number from 1 to 65535"},
      {"host:-1", "has a port that is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto problems = check::TargetProblems({"web", "nginx", {{"verify_tls", c.value}, {"verify_tls_name", "*"}}}, {});
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.value << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{"\"verify_tls\" " + c.value + " " + c.problem + expected});
    }
  }
}

TEST(Check, HostNamesForTheServerName) {
  struct Case {
    std::string name;
    bool host;
  } cases[] = {
      {"www.example.com", true},
      {"localhost", true},
      {"a-b.example", true},
      {"xn--bcher-kva.example", true},
      {"*.example.com", false},
      {"127.0.0.1", false},
      {"::1", false},
      {"", false},
      {"-a.example", false},
      {"a..example", false},
      {"a b.example", false},
      {"a_b.example", false},
      {"example.com.", false},
      {std::string(64, 'a') + ".example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::IsHostName(c.name), c.host) << c.name;
}

TEST(Check, FirstProgramOfACommand) {
  struct Case {
    std::string command;
    std::optional<std::string> want;
  } cases[] = {
      {"apache2ctl graceful", "apache2ctl"},
      {"  \tapachectl -k graceful", "apachectl"},
      {"/usr/sbin/apachectl -t", "/usr/sbin/apachectl"},
      {"LANG=C FOO=bar systemctl reload apache2", "systemctl"},
      {"systemctl reload apache2 && echo done", "systemctl"},
  // The shell decides these itself: nothing to look for.
#ifdef _WIN32
      {"copy a b", std::nullopt},
      {"ECHO done", std::nullopt},
      {"if exist x y", std::nullopt},
      {"%SystemRoot%\\system32\\net stop x", std::nullopt},
#else
      {"true", std::nullopt},
      {"test -f /etc/x && reload", std::nullopt},
      {"if true; then x; fi", std::nullopt},
      {"exec apachectl graceful", std::nullopt},
      {"copy a b", "copy"},  // cmd.exe's own word is a program to sh
#endif
      {"$APACHECTL graceful", std::nullopt},
      {"%APPDATA%", std::nullopt},
      {"\"/opt/my server/ctl\" reload", std::nullopt},
      {"(cd /x && y)", std::nullopt},
      {"./reload.sh", std::nullopt},  // relative to the agent's working directory
      {"~/bin/reload", std::nullopt},
      {"A=1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check::FirstProgram(c.command), c.want) << c.command;
}

}  // namespace
