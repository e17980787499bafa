// A private key and a CSR for one certificate, made with openssl: a new key of the type the
// certificate's entry asks for (2048-bit RSA unless it says otherwise), or the current key when
// it is to be kept; the previous generations are kept as a one-level backup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/config/config.hpp"
#include "util/error.hpp"
#include "util/pem.hpp"

namespace csr {

// Which key a CSR is made with.
struct KeyPolicy {
  config::KeyType type = config::KeyType::rsa2048;
  // Make the CSR from the current key, which stays as it is, when it is a key of `type`;
  // otherwise (none, unreadable, another kind) a new key is made as without it.
  bool reuse = false;
};

// Return the text of the new CSR for certificate `id` with common name `domain`, made with a
// key by `key`, or the failing step's error.
util::Result<std::string> Generate(std::int64_t id, const std::string& domain, const KeyPolicy& key = {});

// Return the openssl arguments that write a new private key of `type` to `keyFile` (PKCS#8 PEM).
std::vector<std::string> KeyArguments(config::KeyType type, const std::string& keyFile);

// Return the name of key `key` as certificates.yaml names key types ("rsa2048", "ec384"), or
// words for a kind that has no name there ("a key of another algorithm").
std::string KeyName(const pem::PublicKey& key);

// Return true when `key` is a key of `type`.
bool IsOfType(const pem::PublicKey& key, config::KeyType type);

// Return the openssl subject for `domain` with ORG, COUNTRY, STATE and LOCALITY as they are now;
// every value is escaped so that none can add or change an attribute.
std::string buildSubject(const std::string& domain);

}  // namespace csr
