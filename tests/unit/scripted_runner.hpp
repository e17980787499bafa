// Shared by the installer tests: a runner that answers a script of outcomes in order and
// records every call, a temporary directory with a PFX file, and the logger's lines without
// their time stamps.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/installers/powershell/powershell.hpp"

#ifdef _WIN32
#include "util/wincompat.hpp"
#endif

namespace installer_test {

struct Call {
  std::string name;
  std::vector<std::string> args;
};

inline console::Result ok(std::string output) { return {std::move(output), {}}; }
inline console::Result fail(std::string output, std::string error = "exit status 1") {
  return {std::move(output), util::Fail(std::move(error))};
}

// Answers the i-th call with the i-th outcome; a call beyond the script fails the test.
struct ScriptedRunner {
  std::vector<console::Result> answers;
  std::vector<Call> calls;

  powershell::Runner runner() {
    return [this](const std::string& name, const std::vector<std::string>& args) {
      calls.push_back({name, args});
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
};

// Return `captured` standard error with the time stamp at the start of each log line removed.
inline std::string withoutTimes(const std::string& captured) {
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(captured, stamp, "$1");
}

// Return UTF-8 text `s` as a path, and path `p` as UTF-8 text, on every platform.
inline std::filesystem::path u8path(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string u8text(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// A fresh temporary directory holding "cert.pfx", removed afterwards unless the test failed.
class TempDir {
 public:
  TempDir() {
    root_ =
        std::filesystem::temp_directory_path() / ("vastrel-installer-" + std::to_string(std::random_device{}()) + "-" +
                                                  testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    write("cert.pfx");
  }
  ~TempDir() {
    if (!testing::Test::HasFailure()) std::filesystem::remove_all(root_);
  }
  // Return the path of `name` (UTF-8) in the directory.
  std::string path(const std::string& name) const { return u8text(root_ / u8path(name)); }
  std::string pfx() const { return path("cert.pfx"); }
  // Create file `name` and return its path.
  std::string write(const std::string& name) const {
    std::ofstream(root_ / u8path(name), std::ios::binary) << "PFX";
    return path(name);
  }

 private:
  std::filesystem::path root_;
};

// A path whose status query fails other than by "not found", and the reason the query gives.
#ifdef _WIN32
inline std::string unqueryablePath(const TempDir& dir) { return dir.path("bad<name>.pfx"); }
inline const std::string kUnqueryableReason = std::system_category().message(ERROR_INVALID_NAME);
#else
inline std::string unqueryablePath(const TempDir& dir) { return dir.path("cert.pfx/inside.pfx"); }
inline const std::string kUnqueryableReason = "Not a directory";
#endif

}  // namespace installer_test
