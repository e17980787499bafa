// The local machine's certificate stores: a certificate added with its RSA key, the key in a
// machine key container of its own named after the certificate's thumbprint (so that two
// certificates keep two keys), found, listed and removed by thumbprint. Windows only: elsewhere
// every call fails with kWindowsOnly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace certstore {

// What a call says on a system without certificate stores.
inline constexpr const char* kWindowsOnly = "certificate stores are available on Windows only";

enum class Store {
  machineMy,         // the local machine's "My" (Personal) store
  directoryService,  // the directory service's own "My" store (a registry store)
};

// The registry key below HKEY_LOCAL_MACHINE that holds the directory service's store.
inline constexpr const char* kDirectoryServiceKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Services\\NTDS\\SystemCertificates\\My";

// Return true where certificate stores exist (on Windows).
bool Available();

// Return the name of `s` for messages and journals ("My", "NTDS\\My").
std::string Name(Store s);

// Return the upper-case hexadecimal SHA-1 thumbprint of the first certificate in PEM text `pem`.
util::Result<std::string> Thumbprint(std::string_view pem);

// Import the private key in PEM text `keyPem` (PKCS#8 or PKCS#1, RSA, unencrypted) into the
// machine key container named `thumbprint`, replacing a container of that name, and check that
// it is the key of the certificate in PEM text `certPem`. An EC or encrypted key is refused.
util::Status ImportKey(std::string_view certPem, std::string_view keyPem, const std::string& thumbprint);
// Return true when the machine key container `thumbprint` exists.
util::Result<bool> KeyExists(const std::string& thumbprint);
// Remove the machine key container `thumbprint` (nothing to do when it is missing).
util::Status RemoveKey(const std::string& thumbprint);
// Give account `account` ("NT AUTHORITY\\NETWORK SERVICE", "NT Service\\MSSQL$X") read access
// to the machine key container `thumbprint`. The local system account has it already.
util::Status GrantKeyRead(const std::string& thumbprint, const std::string& account);

// Add the first certificate in PEM text `certPem` to store `s`, tied to the key container named
// after its thumbprint; a certificate with the same thumbprint there is removed first, so that
// the new one carries only the properties given now. Return its thumbprint.
util::Result<std::string> Add(Store s, std::string_view certPem);

// One certificate of a store.
struct Entry {
  std::string thumbprint;  // upper-case hexadecimal
  std::string subject;     // the subject's common name
};

// Return the certificates of store `s` (a missing store holds none).
util::Result<std::vector<Entry>> List(Store s);
// Return true when store `s` holds the certificate `thumbprint`.
util::Result<bool> Contains(Store s, const std::string& thumbprint);
// Remove the certificate `thumbprint` from store `s` (nothing to do when it is not there).
util::Status Remove(Store s, const std::string& thumbprint);

}  // namespace certstore
