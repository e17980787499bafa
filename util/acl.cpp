/*
 * Finds the first path, the root itself first and then each entry of its tree, that
 * ReadableByOthers reports as readable by other users.
 */
#include <filesystem>

#include "util/acl.hpp"
#include "util/utf8path.hpp"

namespace acl {

util::Result<std::optional<std::string>> FirstReadableByOthers(const std::string& root) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path top = utf8path::ToPath(root);
  // A missing root gives an empty result, not an error; symlink_status lets a dangling link at the
  // root still count as present.
  if (!stdfs::exists(stdfs::symlink_status(top, ec))) return std::optional<std::string>();
  bool readable = false;
  TRY_ASSIGN(readable, ReadableByOthers(root));
  if (readable) return std::optional<std::string>(root);
  // directory_options::none: directories reached through a link are listed but not entered.
  stdfs::recursive_directory_iterator it(top, stdfs::directory_options::none, ec), end;
  if (ec) return util::Fail("read directory " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return util::Fail("read directory " + root + ": " + ec.message());
    std::string path = utf8path::ToText(it->path());
    TRY_ASSIGN(readable, ReadableByOthers(path));
    if (readable) return std::optional<std::string>(path);
  }
  // An increment that fails and leaves the iterator at end stops the loop, so its error is checked
  // once more here.
  if (ec) return util::Fail("read directory " + root + ": " + ec.message());
  return std::optional<std::string>();
}

}  // namespace acl
