#include "app/store/store.hpp"

#include "app/paths/paths.hpp"
#include "app/pfx/pfx.hpp"
#include "util/acl.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"

namespace store {

void Rotate(const std::string& parent, const std::string& current, const std::string& marker) {
  if (!paths::Exists(parent, current + "/" + marker)) return;
  std::string backup = fs::Join(parent, "backup");
  if (fs::Exists(backup)) (void)fs::RemoveAll(backup);
  (void)fs::Rename(fs::Join(parent, current), backup);
}

util::Status RefuseLinks(const std::string& certDir, std::initializer_list<const char*> generations) {
  TRY(fs::RefuseLinks(paths::Data(), certDir));
  // The way down to `certDir` has just been checked; each generation adds one element to it.
  for (const char* g : generations) TRY(fs::RefuseLinks(certDir, fs::Join(certDir, g)));
  return {};
}

util::Status Promote(const std::string& parent, const std::string& marker) {
  std::string staging = fs::Join(parent, "staging");
  std::string current = fs::Join(parent, "new");
  std::string backup = fs::Join(parent, "backup");
  if (!paths::Exists(current, marker)) {
    if (!fs::Exists(current)) return fs::Rename(staging, current);
    TRY(fs::Rename(fs::Join(staging, marker), fs::Join(current, marker)));
    (void)fs::RemoveAll(staging);
    return {};
  }
  if (fs::Exists(backup)) TRY(fs::RemoveAll(backup));
  TRY(fs::Rename(current, backup));
  if (auto st = fs::Rename(staging, current); !st) {
    (void)fs::Rename(backup, current);  // the current generation stays current
    return st;
  }
  return {};
}

void StorePrivateKey(const certificates::Certificate& cert) {
  if (cert.Files.PrivateKey.empty()) return;
  std::string privateDir = paths::PrivateKey(paths::DirName(cert.CommonName, cert.ID));
  if (auto st = RefuseLinks(privateDir, {"new", "backup"}); !st) {
    out::Line("Error storing the private key: " + st.error().message());
    return;
  }
  (void)acl::MakeProtectedDirs(privateDir);
  Rotate(privateDir, "new", "key.key");
  std::string newDir = fs::Join(privateDir, "new");
  (void)acl::MakeProtectedDirs(newDir);
  (void)writeFile(newDir, "key.key", cert.Files.PrivateKey);
}

void StoreCertificate(const certificates::Certificate& cert) {
  std::string dirName = paths::DirName(cert.CommonName, cert.ID);
  std::string certificatePath = paths::Certificate(dirName);
  std::string certPath = fs::Join(certificatePath, "cert");
  if (auto st = RefuseLinks(certificatePath, {"cert", "backup"}); !st) {
    out::Line("Error storing the certificate: " + st.error().message());
    return;
  }
  (void)acl::MakeProtectedDirs(certificatePath);
  Rotate(certificatePath, "cert", "cert.pem");
  (void)acl::MakeProtectedDirs(certPath);
  writeCertFiles(cert.Files, certPath, dirName);
}

void writeCertFiles(const certificates::CertificateFiles& files, const std::string& certPath,
                    const std::string& dirName) {
  const std::pair<const char*, const std::string*> texts[] = {{"cert.pem", &files.Cert},
                                                              {"chain.pem", &files.Chain},
                                                              {"fullchain.pem", &files.FullChain},
                                                              {"cert.pfx", &files.CertPFX}};
  for (const auto& [name, text] : texts) {
    if (!text->empty()) (void)writeFile(certPath, name, *text);
  }
  if (files.CertPFX.empty() && !files.Chain.empty() && !files.Cert.empty()) {
    (void)pfx::Generate(fs::Join(certPath, "cert.pem"), fs::Join(paths::PrivateKey(dirName), "new/key.key"),
                        fs::Join(certPath, "chain.pem"), fs::Join(certPath, "cert.pfx"));
  }
}

util::Status writeFile(const std::string& basePath, const std::string& name, const std::string& content) {
  return fs::WriteFile(fs::Join(basePath, name), content, fs::FinalLink::refuse);
}

StoreLocation GetLocation(const certificates::Certificate& cert) {
  std::string dirName = paths::DirName(cert.CommonName, cert.ID);
  std::string certificatePath = paths::Certificate(dirName);
  std::string certPath = fs::Join(certificatePath, "cert");
  return StoreLocation{
      fs::Join(certPath, "cert.pem"),
      fs::Join(certPath, "chain.pem"),
      fs::Join(certPath, "fullchain.pem"),
      fs::Join(certPath, "cert.pfx"),
      fs::Join(paths::PrivateKey(dirName), "new/key.key"),
      fs::Join(certificatePath, "backup"),
  };
}

}  // namespace store
