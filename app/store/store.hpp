// The local store: where keys, CSRs and certificate files live, with one-level backups.
// Storing is best effort: nothing here reports an error; a file that could not be
// written is simply absent afterwards and the installer that needs it says so.
#pragma once

#include <cstdint>
#include <string>

#include "app/certificates/certificates.hpp"

namespace store {

struct StoreLocation {
  std::string CertFile;
  std::string ChainFile;
  std::string FullChainFile;
  std::string PFXFile;
  std::string PrivateKeyFile;
  std::string BackupDir;
};

// Return `name` with every "*" replaced by "_wc".
std::string SanitizeName(const std::string& name);

// Return the certificate's directory name, "<sanitized name>_<id>": always one plain path
// element, because characters that could lead out of it ("/", "\", ":", control characters)
// are replaced by "_".
std::string DirName(const std::string& commonName, std::int64_t id);

// Move `parent`/`current` to `parent`/"backup" (dropping the older backup) when
// `parent`/`current`/`marker` exists; failures are ignored.
void Rotate(const std::string& parent, const std::string& current, const std::string& marker);

// Write the key sent with `cert` as the certificate's current key (nothing when none came).
void StorePrivateKey(const certificates::Certificate& cert);

// Rotate and write the certificate's files; build "cert.pfx" when none came.
void StoreCertificate(const certificates::Certificate& cert);

// Return the paths of the certificate's stored files; touches nothing.
StoreLocation GetLocation(const certificates::Certificate& cert);

// Write the non-empty texts of `files` into `certPath`, then build the PFX when needed.
void writeCertFiles(const certificates::CertificateFiles& files, const std::string& certPath,
                    const std::string& dirName);

// Write `content` to `basePath`/`name` with permission bits 0600.
util::Status writeFile(const std::string& basePath, const std::string& name, const std::string& content);

}  // namespace store
