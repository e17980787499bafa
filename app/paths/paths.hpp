// Every file the agent reads or writes lies below the executable's directory.
#pragma once

#include <cstdint>
#include <string>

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
// Return the lock file that one running agent holds for its whole life.
std::string LockFile();
// Return the folder of the reports the server has not taken yet.
std::string Outbox();
// Return the small file of the agent's last results, polls and heartbeats.
std::string StateFile();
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

}  // namespace paths
