#include "app/store/store.hpp"
#include "app/store/store_internal.hpp"

#include <utility>

#include "app/openssl/openssl.hpp"
#include "app/paths/paths.hpp"
#include "app/pfx/pfx.hpp"
#include "util/acl.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"

namespace store {
namespace {

// Say the failure of a step that storing goes on without in one warning line (the console, and
// the service's log in service mode); its text names the path and the reason.
void warnOnFailure(const util::Status& st) {
  if (!st) out::Warning(st.error().message());
}

// Return `message` as one console line: its first line, then (for a program's failure, whose
// output follows on the next lines) the first non-empty line after it.
std::string oneLine(const std::string& message) {
  size_t end = message.find_first_of("\r\n");
  if (end == std::string::npos) return message;
  std::string line = message.substr(0, end);
  size_t next = message.find_first_not_of("\r\n", end);
  if (next == std::string::npos) return line;
  std::string said = message.substr(next, message.find_first_of("\r\n", next) - next);
  if (!line.empty() && line.back() != ' ') line += ": ";
  return line + said;
}

// Return the current key's path in `folders`.
std::string currentKey(const paths::Folders& folders) { return fs::Join(folders.privateKey, paths::kCurrentKey); }

// Put the key sent with a certificate in place as the current key in `privateDir`, only once
// it is known to belong to that certificate: the current key may be the only copy of one made
// on this machine.
util::Status storeKey(const std::string& privateDir, const certificates::CertificateFiles& files) {
  TRY(acl::MakeProtectedDirs(privateDir));
  Staging staging(privateDir);
  TRY(staging.Begin());
  const char* certificate = "certificate.pem";
  TRY(staging.Write(paths::kKeyFile, files.PrivateKey));
  TRY(staging.Write(certificate, files.Cert));
  if (auto match = openssl::CheckKeyMatch(staging.File(paths::kKeyFile), staging.File(certificate)); !match) {
    return util::Fail(util::Wrap(kKeyMismatch, match.error()));
  }
  TRY(fs::RemoveFile(staging.File(certificate)));
  return staging.Promote(paths::kKeyFile);
}

}  // namespace

void Rotate(const std::string& parent, const std::string& current, const std::string& marker) {
  if (!paths::Exists(parent, current + "/" + marker)) return;
  std::string backup = fs::Join(parent, paths::kBackup);
  if (fs::Exists(backup)) warnOnFailure(fs::RemoveAll(backup));
  auto moved = fs::Rename(fs::Join(parent, current), backup);
  warnOnFailure(moved ? fs::SyncDir(parent) : moved);
}

util::Status RefuseLinks(const std::string& certDir, std::initializer_list<const char*> generations) {
  TRY(fs::RefuseLinks(paths::Data(), certDir));
  // The way down to `certDir` has just been checked; each generation adds one element to it.
  for (const char* g : generations) TRY(fs::RefuseLinks(certDir, fs::Join(certDir, g)));
  return {};
}

util::Status Promote(const std::string& parent, const std::string& marker) {
  std::string staging = fs::Join(parent, paths::kStaging);
  std::string current = fs::Join(parent, paths::kCurrent);
  std::string backup = fs::Join(parent, paths::kBackup);
  // The renames are flushed with their folders before this returns: a task that reports a new
  // key must not lose it to a power failure.
  if (!paths::Exists(current, marker)) {
    if (!fs::Exists(current)) {
      TRY(fs::Rename(staging, current));
      return fs::SyncDir(parent);
    }
    TRY(fs::Rename(fs::Join(staging, marker), fs::Join(current, marker)));
    warnOnFailure(fs::RemoveAll(staging));  // the promotion is done: the next one removes it again
    return fs::SyncDir(current);
  }
  if (fs::Exists(backup)) TRY(fs::RemoveAll(backup));
  TRY(fs::Rename(current, backup));
  if (auto st = fs::Rename(staging, current); !st) {
    warnOnFailure(fs::Rename(backup, current));  // the current generation stays current
    return st;
  }
  return fs::SyncDir(parent);
}

Staging::Staging(std::string parent) : parent_(std::move(parent)), dir_(fs::Join(parent_, paths::kStaging)) {}

Staging::~Staging() {
  // A destructor returns nothing: what stays behind is said, and the next Begin removes it.
  if (armed_) warnOnFailure(fs::RemoveAll(dir_));
}

util::Status Staging::Begin() {
  TRY(fs::RemoveAll(dir_));  // left by a run that was cut off
  armed_ = true;
  return acl::MakeProtectedDirs(dir_);
}

std::string Staging::File(std::string_view name) const { return fs::Join(dir_, name); }

util::Status Staging::Write(std::string_view name, const std::string& content) const {
  return fs::WriteFileAtomic(File(name), content);
}

util::Status Staging::Promote(const std::string& marker) {
  TRY(store::Promote(parent_, marker));
  armed_ = false;  // the folder is the current generation now, or gone
  return {};
}

bool KeyMismatch(const util::Error& e) { return e.message().starts_with(kKeyMismatch); }

util::Status StorePrivateKey(const certificates::Certificate& cert, const paths::Folders& folders,
                             NotStored* notStored) {
  if (cert.Files.PrivateKey.empty()) return {};
  const std::string& privateDir = folders.privateKey;
  auto st = RefuseLinks(privateDir, {paths::kCurrent, paths::kBackup, paths::kStaging});
  if (st) st = storeKey(privateDir, cert.Files);
  if (st) return {};
  const bool mismatch = KeyMismatch(st.error());
  out::Line("Error storing the private key: " +
            (mismatch ? "not stored, the current key stays: " + st.error().cause()->message() : st.error().message()));
  std::string keyFile = currentKey(folders);
  if (notStored && !fs::Exists(keyFile)) {
    (*notStored)[keyFile] = mismatch ? std::string(kKeyMismatch) + "; no key for this certificate is stored"
                                     : "private key not stored: " + st.error().message();
  }
  return st;
}

util::Status StoreCertificate(const certificates::Certificate& cert, const paths::Folders& folders,
                              NotStored* notStored) {
  const std::string& certificatePath = folders.certificate;
  std::string certPath = fs::Join(certificatePath, paths::kCertGeneration);
  if (auto st = RefuseLinks(certificatePath, {paths::kCertGeneration, paths::kBackup}); !st) {
    out::Line("Error storing the certificate: " + st.error().message());
    if (notStored) {
      for (const char* name : {paths::kCertFile, paths::kChainFile, paths::kFullChainFile, paths::kPFXFile})
        (*notStored)[fs::Join(certPath, name)] = "certificate not stored: " + st.error().message();
    }
    return st;
  }
  // A folder that cannot be made fails each file written into it, with its own line.
  warnOnFailure(acl::MakeProtectedDirs(certificatePath));
  Rotate(certificatePath, paths::kCertGeneration, paths::kCertFile);
  warnOnFailure(acl::MakeProtectedDirs(certPath));
  return writeCertFiles(cert.Files, certPath, currentKey(folders), notStored);
}

util::Status writeCertFiles(const certificates::CertificateFiles& files, const std::string& certPath,
                            const std::string& keyFile, NotStored* notStored) {
  NotStored own;
  NotStored& absent = notStored ? *notStored : own;
  std::string failures;
  auto failed = [&](const std::string& path, const std::string& reason) {
    absent[path] = reason;
    failures += (failures.empty() ? "" : "; ") + reason;
  };
  const std::pair<const char*, const std::string*> texts[] = {{paths::kCertFile, &files.Cert},
                                                              {paths::kChainFile, &files.Chain},
                                                              {paths::kFullChainFile, &files.FullChain},
                                                              {paths::kPFXFile, &files.CertPFX}};
  std::string pfxBlocker;  // why a PFX cannot be built from the files of this store
  for (const auto& [name, text] : texts) {
    if (text->empty()) continue;
    if (auto st = writeFile(certPath, name, *text); !st) {
      out::Line("Error storing the certificate: " + st.error().message());
      failed(fs::Join(certPath, name), st.error().message());
      if (pfxBlocker.empty() && (text == &files.Cert || text == &files.Chain)) pfxBlocker = st.error().message();
    }
  }
  if (!files.CertPFX.empty()) return failures.empty() ? util::Status() : util::Fail(failures);
  std::string pfxFile = fs::Join(certPath, paths::kPFXFile);
  if (auto key = absent.find(keyFile); pfxBlocker.empty() && key != absent.end()) pfxBlocker = key->second;
  util::Status st;
  if (files.Chain.empty() || files.Cert.empty() || !pfxBlocker.empty()) {
    // No PFX for this certificate: none from an earlier store may stand in for it. (A missing
    // certificate, chain or key has had its line already.)
    st = fs::RemoveFile(pfxFile);
    if (!pfxBlocker.empty()) absent[pfxFile] = "no PFX built: " + pfxBlocker;
  } else {
    st = pfx::Generate(fs::Join(certPath, paths::kCertFile), keyFile, fs::Join(certPath, paths::kChainFile), pfxFile);
    if (!st) failed(pfxFile, st.error().message());
  }
  if (!st) out::Line("Error storing the certificate: " + oneLine(st.error().message()));
  return failures.empty() ? util::Status() : util::Fail(failures);
}

util::Status writeFile(const std::string& basePath, const std::string& name, const std::string& content) {
  std::string path = fs::Join(basePath, name);
  auto st = fs::WriteFileAtomic(path, content);
  // Absent rather than stale: a file of that name from an earlier store belongs to another
  // certificate. (A planted link goes, what it points to stays.)
  if (!st) warnOnFailure(fs::RemoveFile(path));
  return st;
}

util::Status Stored(const StoreLocation& location, const std::string& file) {
  if (auto it = location.Absent.find(file); it != location.Absent.end()) return util::Fail(it->second);
  return {};
}

StoreLocation GetLocation(const paths::Folders& folders) {
  std::string certPath = fs::Join(folders.certificate, paths::kCertGeneration);
  return StoreLocation{
      fs::Join(certPath, paths::kCertFile),
      fs::Join(certPath, paths::kChainFile),
      fs::Join(certPath, paths::kFullChainFile),
      fs::Join(certPath, paths::kPFXFile),
      currentKey(folders),
      fs::Join(folders.certificate, paths::kBackup),
  };
}

}  // namespace store
