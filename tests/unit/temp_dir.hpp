// A fresh temporary folder for a test: made empty below the system's temporary folder, named
// after the test, and removed when the object goes. A test that failed keeps it and says where.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "util/utf8path.hpp"

namespace unit_test {

// Return UTF-8 text `s` as a path, and path `p` as UTF-8 text, on every platform.
inline std::filesystem::path u8path(std::string_view s) { return utf8path::ToPath(s); }
inline std::string u8text(const std::filesystem::path& p) { return utf8path::ToText(p); }

class TempDir {
 public:
  // Make a new, empty folder "vastrel-`label`-<random>-<test name>".
  explicit TempDir(std::string_view label = "test") {
    std::string name = "vastrel-" + std::string(label) + "-";
    std::string test = "suite";
    if (const auto* info = testing::UnitTest::GetInstance()->current_test_info()) test = info->name();
    for (char& c : test)
      if (c == '/') c = '_';  // a parameterised test's name holds one
    std::random_device random;
    std::error_code ec;
    do {
      root_ = std::filesystem::temp_directory_path() / (name + std::to_string(random()) + "-" + test);
    } while (!std::filesystem::create_directories(root_, ec) && !ec);
    if (ec) ADD_FAILURE() << "cannot make " << root_ << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (testing::Test::HasFailure()) {
      std::cerr << "test files left in " << u8text(root_) << "\n";
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (ec) std::cerr << "cannot remove " << u8text(root_) << ": " << ec.message() << "\n";
  }

  // Return the folder.
  const std::filesystem::path& root() const { return root_; }
  // Return the folder as UTF-8 text.
  std::string str() const { return u8text(root_); }
  // Return the path of `name` (UTF-8, relative) in the folder as UTF-8 text.
  std::string path(std::string_view name) const { return u8text(root_ / u8path(name)); }

 private:
  std::filesystem::path root_;
};

}  // namespace unit_test
