// What the POSIX halves of fileattr, replace and trust share: an account's name as messages
// give it, and a path's elements. Included only by *_posix.cpp files.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

namespace account {

// Return "www-data (uid 33)", or "uid 33" for an account without a name.
inline std::string Name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  std::string id = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name + (" (" + id + ")");
  return id;
}

// Return the names between the slashes of `path`, empty ones left out.
inline std::deque<std::string> PathElements(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

}  // namespace account
