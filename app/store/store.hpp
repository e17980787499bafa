// The local store: where keys, CSRs and certificate files live, with one-level backups.
// Storing is best effort, file by file: every file is written whole through a temporary file
// that is flushed and renamed, so a file that could not be written is absent afterwards (never
// cut short, never left from an earlier store), one console line says which and why, and the
// installer that needs it fails on it. A key sent by the server replaces the current key only
// when it belongs to the certificate.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/certificates/certificates.hpp"
#include "app/paths/paths.hpp"

namespace store {

struct StoreLocation {
  std::string CertFile;
  std::string ChainFile;
  std::string FullChainFile;
  std::string PFXFile;
  std::string PrivateKeyFile;
  std::string BackupDir;
};

// Return `name` with every "*" replaced by "_wc" (the certificate directory name starts with it;
// see paths::DirName).
inline std::string SanitizeName(const std::string& name) { return paths::SanitizeName(name); }

// Move `parent`/`current` to `parent`/"backup" (dropping the older backup) when
// `parent`/`current`/`marker` exists; a step that fails has its warning line and the rest goes on.
void Rotate(const std::string& parent, const std::string& current, const std::string& marker);

// Return an error when the certificate directory `certDir` of a data tree, the tree itself or
// one of the generation directories `generations` inside it is a symbolic link: nothing of the
// agent's is ever written or removed through a link below the data directory.
util::Status RefuseLinks(const std::string& certDir, std::initializer_list<const char*> generations);

// Make `parent`/"staging" the current generation `parent`/"new": when "new" holds `marker`,
// the older backup is dropped and "new" becomes "backup" first; a "new" without its marker
// receives the staged `marker` file instead. The result is on disk when this returns.
// A promotion that fails part-way leaves "new" current; should even that fail, a warning line
// says so beside the error returned.
util::Status Promote(const std::string& parent, const std::string& marker);

// Make the key sent with `cert` the certificate's current key, the previous one its backup,
// when openssl finds that it belongs to the certificate; otherwise (and when none came)
// nothing changes. A key not stored has its console line.
void StorePrivateKey(const certificates::Certificate& cert);

// Rotate and write the certificate's files; build "cert.pfx" when none came (a failed build
// leaves none and prints openssl's reason).
void StoreCertificate(const certificates::Certificate& cert);

// Return the paths of the certificate's stored files; touches nothing.
StoreLocation GetLocation(const certificates::Certificate& cert);

}  // namespace store
