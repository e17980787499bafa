#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/folder.hpp"

namespace folder {

util::Status CanCreateIn(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return util::Fail("does not exist");
    return util::Fail(std::string("cannot be examined: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return util::Fail("is not a folder");
  // Creating an entry needs both write and search permission on the folder; access() also
  // answers for a read-only mount.
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return util::Fail(std::string("is not writable: ") + std::strerror(errno));
  return {};
}

}  // namespace folder
