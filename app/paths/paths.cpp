/*
 * Builds every path the agent uses by joining fixed relative names onto one base directory, which
 * Init sets and every accessor reads at the call, so Init must run before the paths lie below the
 * base. It also turns a certificate's common name and id into one directory name ending in
 * "_<id>", reads the id back from such a name, and picks one directory per id in a data tree by
 * the age of a marker file.
 */
#include "app/paths/paths.hpp"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "util/fs.hpp"
#include "util/utf8path.hpp"

namespace paths {
namespace {
// A static inside a function is built on first use, so an accessor called during another file's
// static initialisation still finds a constructed string.
std::string& baseDir() {
  static std::string dir;
  return dir;
}
}  // namespace

void Init(const std::string& dir) { baseDir() = dir; }
const std::string& BaseDir() { return baseDir(); }
std::string Env() { return fs::Join(baseDir(), "config/.env"); }
std::string CertConfigYaml() { return fs::Join(baseDir(), "config/certificates.yaml"); }
std::string Logs() { return fs::Join(baseDir(), "logs"); }
std::string LogFile() { return fs::Join(Logs(), "vastrel-agent.log"); }
std::string Data() { return fs::Join(baseDir(), "data"); }
std::string Journal() { return fs::Join(Data(), "journal"); }
std::string Tasks() { return fs::Join(Data(), "tasks"); }
std::string LockFile() { return fs::Join(Data(), "agent.lock"); }
std::string Outbox() { return fs::Join(Data(), "reports"); }
std::string StateFile() { return fs::Join(Data(), "state.json"); }
std::string PrivateKeys() { return fs::Join(Data(), "private"); }
std::string CSRs() { return fs::Join(Data(), "csr"); }
std::string Certificates() { return fs::Join(Data(), "certificates"); }
std::string PrivateKey(const std::string& dirName) { return fs::Join(PrivateKeys(), dirName); }
std::string CSR(const std::string& dirName) { return fs::Join(CSRs(), dirName); }
std::string Certificate(const std::string& dirName) { return fs::Join(Certificates(), dirName); }
bool Exists(const std::string& basePath, const std::string& rel) { return fs::Exists(fs::Join(basePath, rel)); }

// Each "*" becomes three characters, so "*.example.com" gives "_wc.example.com"; every other
// character passes through unchanged here, even those DirName replaces afterwards.
std::string SanitizeName(const std::string& name) {
  std::string result;
  for (char c : name) {
    if (c == '*') {
      result += "_wc";
    } else {
      result += c;
    }
  }
  return result;
}

std::string DirName(const std::string& commonName, std::int64_t id) {
  std::string name = SanitizeName(commonName);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only ASCII separators, control characters and DEL change; bytes of 0x80 and above (UTF-8
    // sequences) are kept. Example: "a/b" with id 7 gives "a_b_7".
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) c = '_';
  }
  // With the "_<id>" suffix the element can be neither "." nor "..".
  return name + "_" + std::to_string(id);
}

std::optional<std::int64_t> IdOfDirName(std::string_view dirName) {
  // The last "_" is taken because a common name may hold "_" itself: "my_site_42" gives 42 and
  // "x_-3" gives -3.
  auto us = dirName.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view digits = dirName.substr(us + 1);
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // At most 18 digits keeps v * 10 + digit below the int64 maximum, so the loop cannot overflow;
  // "x_", "x_-" and a 19-digit id all give nothing.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

util::Result<std::map<std::int64_t, std::string>> DirsById(const std::string& tree, const std::string& marker) {
  std::vector<std::string> names;
  TRY_ASSIGN(names, fs::Entries(tree));
  std::map<std::int64_t, std::pair<std::string, std::filesystem::file_time_type>> best;
  for (const auto& name : names) {
    auto id = IdOfDirName(name);
    if (!id) continue;
    std::error_code ec;
    // An entry without a readable marker is skipped, so a half-made folder never wins.
    auto when = std::filesystem::last_write_time(utf8path::ToPath(fs::Join(fs::Join(tree, name), marker)), ec);
    if (ec) continue;
    auto it = best.find(*id);
    // Only a strictly later time replaces the kept name, so on equal times the entry fs::Entries
    // listed first stays.
    if (it == best.end() || when > it->second.second) best[*id] = {name, when};
  }
  std::map<std::int64_t, std::string> dirs;
  // The times are dropped; std::map keeps the ids ascending.
  for (const auto& [id, v] : best) dirs[id] = v.first;
  return dirs;
}

Folders FoldersOf(const std::string& commonName, std::int64_t id) {
  std::string dirName = DirName(commonName, id);
  return Folders{PrivateKey(dirName), CSR(dirName), Certificate(dirName)};
}

}  // namespace paths
