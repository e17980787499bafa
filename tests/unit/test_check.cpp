#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/check/targets.hpp"

namespace {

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
      {"true", std::nullopt},
      {"test -f /etc/x && reload", std::nullopt},
      {"if true; then x; fi", std::nullopt},
      {"exec apachectl graceful", std::nullopt},
      {"$APACHECTL graceful", std::nullopt},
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
