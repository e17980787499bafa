// Every file the agent reads or writes lies below the executable's directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace paths {

// Set the base directory to `dir`.
void Init(const std::string& dir);
// Return the base directory.
const std::string& BaseDir();
// Return the environment file's path.
std::string Env();
// Return the installation configuration's path.
std::string CertConfigYaml();
// Return the folder of the service-mode log files.
std::string Logs();
// Return the service-mode log file's path.
std::string LogFile();
// Return the data directory that holds the three data trees.
std::string Data();
// Return the folder of the journals of installations in progress.
std::string Journal();
// Return the folder of the records of tasks taken and not yet reported.
std::string Tasks();
// Return the lock file that one running agent holds for its whole life.
std::string LockFile();
// Return the folder of the reports the server has not taken yet.
std::string Outbox();
// Return the small file of the agent's last results, polls and heartbeats.
std::string StateFile();
// Return the folder of each data tree, which holds one folder per certificate (DirName):
// data/private, data/csr and data/certificates.
std::string PrivateKeys();
std::string CSRs();
std::string Certificates();
// Return the private-key directory of certificate directory `dirName`.
std::string PrivateKey(const std::string& dirName);
// Return the CSR directory of certificate directory `dirName`.
std::string CSR(const std::string& dirName);
// Return the certificate-file directory of certificate directory `dirName`.
std::string Certificate(const std::string& dirName);
// Return true when something exists at `basePath` joined with `rel`.
bool Exists(const std::string& basePath, const std::string& rel);

// Return `name` with every "*" replaced by "_wc".
std::string SanitizeName(const std::string& name);

// Return the certificate's directory name, "<sanitized name>_<id>": always one plain path
// element, because characters that could lead out of it ("/", "\", ":", control characters)
// are replaced by "_".
std::string DirName(const std::string& commonName, std::int64_t id);

// Return the certificate id that certificate directory name `dirName` ("<name>_<id>") ends in,
// or nothing when it ends in none.
std::optional<std::int64_t> IdOfDirName(std::string_view dirName);

// Return the names of the certificate directories in data tree `tree` (PrivateKeys(), CSRs(),
// Certificates()) by certificate id, each holding `marker` (relative to it); of several for one
// id (its common name changed), the one whose marker was written last. None when `tree` does
// not exist; an error when it cannot be read.
util::Result<std::map<std::int64_t, std::string>> DirsById(const std::string& tree, const std::string& marker);

// The layout of a certificate's folders. The private-key and CSR folders each hold up to three
// generations: the current one, the one before it, and one being made; a generation is whole
// when it holds its marker file.
inline constexpr char kCurrent[] = "new";
inline constexpr char kBackup[] = "backup";
inline constexpr char kStaging[] = "staging";
inline constexpr char kKeyFile[] = "key.key";  // the private-key generations' marker
inline constexpr char kCSRFile[] = "csr.csr";  // the CSR generations' marker
// The certificate folder holds the current generation of the files sent by the server and its
// backup; "cert.pem" is its marker.
inline constexpr char kCertGeneration[] = "cert";
inline constexpr char kCertFile[] = "cert.pem";
inline constexpr char kChainFile[] = "chain.pem";
inline constexpr char kFullChainFile[] = "fullchain.pem";
inline constexpr char kPFXFile[] = "cert.pfx";

// The current generation's marker, relative to a certificate's folder in each tree.
inline constexpr char kCurrentKey[] = "new/key.key";
inline constexpr char kCurrentCSR[] = "new/csr.csr";
inline constexpr char kCurrentCert[] = "cert/cert.pem";

// The folders of one certificate, one in each data tree.
struct Folders {
  std::string privateKey;   // PrivateKey(DirName(...))
  std::string csr;          // CSR(DirName(...))
  std::string certificate;  // Certificate(DirName(...))
};

// Return the folders of certificate `id` named `commonName` (see DirName); touches nothing.
Folders FoldersOf(const std::string& commonName, std::int64_t id);

}  // namespace paths
