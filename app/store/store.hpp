// The local store: where keys, CSRs and certificate files live, with one-level backups.
// Storing is best effort, file by file: every file is written whole through a temporary file
// that is flushed and renamed, so a file that could not be written is absent afterwards (never
// cut short, never left from an earlier store), one console line says which and why, storing
// goes on with the next file, and the failures are returned: the error, and for each file left
// absent the reason, which the location carries to every installer that needs that file, to
// fail with in place of the later "no such file". A key sent by the server replaces the current key only
// when it belongs to the certificate; one that does not is an error of its own kind (KeyMismatch).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "app/certificates/certificates.hpp"
#include "app/paths/paths.hpp"

namespace store {

// The files of a certificate that a store left absent, by path, each with the reason.
using NotStored = std::map<std::string, std::string>;

struct StoreLocation {
  std::string CertFile;
  std::string ChainFile;
  std::string FullChainFile;
  std::string PFXFile;
  std::string PrivateKeyFile;
  std::string BackupDir;
  // The files above that the store left absent, each with why it did not store it: an installer
  // that needs one fails with that reason (Stored), not with the missing file.
  NotStored Absent{};
};

// Return the reason `location` gives for its file `file` as an error when the store left that
// file absent ("no PFX built: ..."); success otherwise.
util::Status Stored(const StoreLocation& location, const std::string& file);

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

// A generation being made in `parent`/"staging" beside the current one, all or nothing: the
// folder is removed again (a removal that fails has its warning line, and the next Begin
// removes it) when the object goes, unless Promote made it the current generation.
class Staging {
 public:
  explicit Staging(std::string parent);
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();
  // Remove a staging folder left by a run that was cut off and make a fresh, protected one.
  util::Status Begin();
  // Return the path of file `name` in the staging folder.
  std::string File(std::string_view name) const;
  // Write `content` whole to file `name` in the staging folder.
  util::Status Write(std::string_view name, const std::string& content) const;
  // Make the staging folder the current generation (see Promote).
  util::Status Promote(const std::string& marker);

 private:
  std::string parent_, dir_;
  bool armed_ = false;  // the folder is removed when the object goes
};

// The beginning of the error of a key sent with a certificate it does not belong to.
inline constexpr std::string_view kKeyMismatch = "the server's private key does not match the certificate";

// Return true when `e` says that a sent key was not stored because it does not belong to its certificate.
bool KeyMismatch(const util::Error& e);

// Make the key sent with `cert` the current key in `folders`, the previous one its backup,
// when openssl finds that it belongs to the certificate; otherwise (and when none came)
// nothing changes. Return why a sent key was not stored (it has its console line as well);
// when the certificate then has no key at all, `notStored` (if given) gets the key file's
// reason: for a key that does not match, "<kKeyMismatch>; no key for this certificate is stored".
util::Status StorePrivateKey(const certificates::Certificate& cert, const paths::Folders& folders,
                             NotStored* notStored = nullptr);

// Rotate and write the certificate's files in `folders`; build "cert.pfx" when none came. Return the
// failures (each has its console line, storing goes on), and in `notStored` (if given; it may
// hold the key's reason from StorePrivateKey) each file left absent with its reason: the write's,
// the PFX build's, or for a PFX that needs a key that is missing or a file that failed, that one's.
util::Status StoreCertificate(const certificates::Certificate& cert, const paths::Folders& folders,
                              NotStored* notStored = nullptr);

// Return the paths of the files stored in a certificate's `folders`; touches nothing.
StoreLocation GetLocation(const paths::Folders& folders);

}  // namespace store
