#include "util/program.hpp"

#include "util/fs.hpp"
#include "util/process.hpp"

namespace program {

std::string Find(const std::string& name, const std::string& fallbackDir) {
  // The same rules as the PATH search (PATHEXT on Windows, the execute bit elsewhere), in one
  // folder. Without a copy there the answer is `name` either way, and PATH need not be searched.
  auto beside = process::LookPath(fs::Join(fallbackDir, name));
  if (!beside || process::LookPath(name)) return name;
  return *beside;
}

}  // namespace program
