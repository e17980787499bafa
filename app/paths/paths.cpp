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
std::string LogFile() { return fs::Join(baseDir(), "logs/vastrel-agent.log"); }
std::string Data() { return fs::Join(baseDir(), "data"); }
std::string PrivateKey(const std::string& dirName) { return fs::Join(fs::Join(baseDir(), "data/private"), dirName); }
std::string CSR(const std::string& dirName) { return fs::Join(fs::Join(baseDir(), "data/csr"), dirName); }
std::string Certificate(const std::string& dirName) {
  return fs::Join(fs::Join(baseDir(), "data/certificates"), dirName);
}
bool Exists(const std::string& basePath, const std::string& rel) { return fs::Exists(fs::Join(basePath, rel)); }

}  // namespace paths
