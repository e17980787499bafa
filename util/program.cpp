#include "util/program.hpp"

#include "util/fs.hpp"
#include "util/process.hpp"

namespace program {

std::string Find(const std::string& name, const std::string& fallbackDir) {
  if (process::LookPath(name)) return name;
  // The same rules as the PATH search (PATHEXT on Windows, the execute bit elsewhere), in one folder.
  if (auto beside = process::LookPath(fs::Join(fallbackDir, name))) return *beside;
  return name;
}

}  // namespace program
