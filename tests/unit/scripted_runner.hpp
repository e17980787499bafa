// Shared by the installer tests: a runner that answers a script of outcomes in order and
// records every call, a temporary folder with a PFX file, the PFX path a case asks for, and an
// installer's run with the logger's lines (time stamps removed).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "app/installers/powershell/powershell.hpp"
#include "app/store/store.hpp"
#include "temp_dir.hpp"

#ifdef _WIN32
#include "util/wincompat.hpp"
#endif

namespace installer_test {

using unit_test::TempDir;

struct Call {
  std::chrono::milliseconds timeout;
  std::string name;
  std::vector<std::string> args;
};

inline runner::Result ok(std::string output) { return {std::move(output), {}}; }
inline runner::Result fail(std::string output, std::string error = "exit status 1") {
  return {std::move(output), util::Fail(std::move(error))};
}

// Answers the i-th call with the i-th outcome; a call beyond the script fails the test.
struct ScriptedRunner {
  std::vector<runner::Result> answers;
  std::vector<Call> calls;

  runner::Runner runner() {
    return [this](std::chrono::milliseconds timeout, const std::string& name, const std::vector<std::string>& args) {
      calls.push_back({timeout, name, args});
      if (calls.size() > answers.size()) {
        ADD_FAILURE() << "unexpected call " << calls.size() << ": " << name;
        return fail("", "no answer scripted");
      }
      return answers[calls.size() - 1];
    };
  }
  // Return the command texts of the PowerShell calls, after checking their shape.
  std::vector<std::string> scripts() const {
    std::vector<std::string> texts;
    for (const auto& c : calls) {
      if (c.name != "powershell") continue;
      EXPECT_EQ(c.args.size(), 2u);
      EXPECT_EQ(c.args.at(0), "-Command");
      texts.push_back(c.args.at(1));
    }
    return texts;
  }
  // Check that every call was given the installers' time-out: three minutes.
  void expectThreeMinuteTimeouts() const {
    for (const auto& c : calls) EXPECT_EQ(c.timeout.count(), 180'000) << c.name;
  }
};

// Return `captured` standard error with the time stamp at the start of each log line removed.
inline std::string withoutTimes(const std::string& captured) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(captured, stamp, "$1");
}

// A fresh temporary folder holding "cert.pfx".
class PfxDir : public TempDir {
 public:
  PfxDir() : TempDir("installer") { write("cert.pfx"); }
  std::string pfx() const { return path("cert.pfx"); }
  // Create file `name` and return its path.
  std::string write(const std::string& name) const {
    std::ofstream(root() / unit_test::u8path(name), std::ios::binary) << "PFX";
    return path(name);
  }
};

// A path whose status query fails other than by "not found", and the reason the query gives.
#ifdef _WIN32
inline std::string unqueryablePath(const PfxDir& dir) { return dir.path("bad<name>.pfx"); }
inline const std::string kUnqueryableReason = std::system_category().message(ERROR_INVALID_NAME);
#else
inline std::string unqueryablePath(const PfxDir& dir) { return dir.path("cert.pfx/inside.pfx"); }
inline const std::string kUnqueryableReason = "Not a directory";
#endif

// What a case gives the installer as the PFX path: the file, nothing, a file that is not
// there, or a path whose status cannot be queried.
enum class Pfx { file, empty, missing, unreadable };

// Return the PFX path for `pfx` in `dir`.
inline std::string pfxPath(const PfxDir& dir, Pfx pfx) {
  switch (pfx) {
    case Pfx::file:
      return dir.pfx();
    case Pfx::empty:
      return "";
    case Pfx::missing:
      return dir.path("absent.pfx");
    case Pfx::unreadable:
      break;
  }
  return unqueryablePath(dir);
}

// Return `text` with every "<pfx>" replaced by `path` and every "<reason>" by kUnqueryableReason.
inline std::string placed(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("<pfx>")) != std::string::npos;) text.replace(at, 5, path);
  for (size_t at; (at = text.find("<reason>")) != std::string::npos;) text.replace(at, 8, kUnqueryableReason);
  return text;
}

// Return a store location whose PFX file is `pfxPath`.
inline store::StoreLocation withPfx(const std::string& pfxPath) {
  return {"cert.pem", "chain.pem", "fullchain.pem", pfxPath, "key.key", "backup"};
}

struct Outcome {
  util::Status status;
  std::string log;
  std::string said;  // what an installer that succeeded says in its result
};

// Return what `install` returned and the log lines it wrote.
template <typename Install>
Outcome logged(Install&& install) {
  testing::internal::CaptureStderr();
  auto returned = install();
  Outcome o;
  if constexpr (std::is_same_v<std::decay_t<decltype(returned)>, util::Status>) {
    o.status = std::move(returned);
  } else if (returned) {
    o.said = std::move(*returned);
  } else {
    o.status = util::Fail(std::move(returned).error());
  }
  o.log = withoutTimes(testing::internal::GetCapturedStderr());
  return o;
}

// Check a failed installation of case `pfx` at `path`: its message, the file system's error
// still attached when the PFX could not be queried, and its log ("<pfx>" and "<reason>" placed).
inline void expectFailure(const Outcome& outcome, Pfx pfx, const std::string& path, const std::string& error,
                          const std::string& log) {
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message(), placed(error, path));
  if (pfx == Pfx::unreadable) {
    ASSERT_NE(outcome.status.error().cause(), nullptr);
    EXPECT_EQ(outcome.status.error().cause()->message(), placed("stat <pfx>: <reason>", path));
  }
  EXPECT_EQ(outcome.log, placed(log, path));
}

// Five million bytes of output, and how an error message quotes it: its first and last 32 KiB.
struct Chatty {
  std::string output = "BEGIN" + std::string(5'000'000, 'x') + "END";
  std::string quoted = "BEGIN" + std::string(32768 - 5, 'x') + "\n... " + std::to_string(output.size() - 65536) +
                       " bytes left out ...\n" + std::string(32768 - 3, 'x') + "END";
};

}  // namespace installer_test
