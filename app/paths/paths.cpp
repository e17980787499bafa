#include "app/paths/paths.hpp"

#include "util/fs.hpp"

namespace paths {
namespace {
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
std::string PrivateKey(const std::string& dirName) { return fs::Join(fs::Join(baseDir(), "data/private"), dirName); }
std::string CSR(const std::string& dirName) { return fs::Join(fs::Join(baseDir(), "data/csr"), dirName); }
std::string Certificate(const std::string& dirName) {
  return fs::Join(fs::Join(baseDir(), "data/certificates"), dirName);
}
bool Exists(const std::string& basePath, const std::string& rel) { return fs::Exists(fs::Join(basePath, rel)); }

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
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) c = '_';
  }
  // With the "_<id>" suffix the element can be neither "." nor "..".
  return name + "_" + std::to_string(id);
}

Folders FoldersOf(const std::string& commonName, std::int64_t id) {
  std::string dirName = DirName(commonName, id);
  return Folders{PrivateKey(dirName), CSR(dirName), Certificate(dirName)};
}

}  // namespace paths
