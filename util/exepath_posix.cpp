/*
 * Finds the executable by reading the /proc/self/exe link. If that target cannot be resolved
 * further, the unresolved target is returned instead of failing.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/exepath.hpp"
#include "util/utf8path.hpp"

namespace exepath {

util::Result<std::string> Get() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Fail("readlink /proc/self/exe: " + ec.message());
  auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) return utf8path::ToText(p);
  return utf8path::ToText(resolved);
}

}  // namespace exepath
