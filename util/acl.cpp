#include <filesystem>

#include "util/acl.hpp"

namespace acl {

util::Result<std::optional<std::string>> FirstReadableByOthers(const std::string& root) {
  namespace stdfs = std::filesystem;
  auto text = [](const stdfs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  };
  std::error_code ec;
  stdfs::path top(std::u8string(root.begin(), root.end()));
  if (!stdfs::exists(stdfs::symlink_status(top, ec))) return std::optional<std::string>();
  bool readable = false;
  TRY_ASSIGN(readable, ReadableByOthers(root));
  if (readable) return std::optional<std::string>(root);
  stdfs::recursive_directory_iterator it(top, stdfs::directory_options::none, ec), end;
  if (ec) return util::Fail("read directory " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return util::Fail("read directory " + root + ": " + ec.message());
    std::string path = text(it->path());
    TRY_ASSIGN(readable, ReadableByOthers(path));
    if (readable) return std::optional<std::string>(path);
  }
  if (ec) return util::Fail("read directory " + root + ": " + ec.message());
  return std::optional<std::string>();
}

}  // namespace acl
