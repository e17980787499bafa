// Certificates and private keys read in the process with libcrypto: the fields a person is shown
// of a certificate, the type and size of a key, and whether a key belongs to a certificate. Nothing
// here runs a program, so reading a thousand stored certificates costs milliseconds, not minutes.
// The texts are those the openssl program prints for the same fields (its "x509 -subject -issuer
// -serial -ext subjectAltName -nameopt RFC2253,-esc_msb"), byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace x509 {

// What a certificate says of itself.
struct Facts {
  std::string subject;  // RFC 2253 order (the common name first), UTF-8 as it stands
  std::string issuer;   // the same
  std::string serial;   // upper-case hexadecimal, "-" before a negative one
  // The subject alternative names as openssl prints them, one line ("DNS:a.example, IP
  // Address:127.0.0.1"); empty when there are none.
  std::string altNames;
  std::int64_t notAfter = 0;  // Unix time
};

// The kind and size of a key.
struct KeyKind {
  std::string algorithm;  // "RSA", "EC", or openssl's short name of another algorithm ("ED25519")
  int bits = 0;           // the modulus' size for RSA, the curve's for EC
  std::string curve;      // "P-256", "P-384", "P-521", or openssl's name of another curve; "" for RSA
};

class PrivateKey;

// One certificate, parsed.
class Certificate {
 public:
  // Return the first certificate in `text`: PEM (a "CERTIFICATE" block), else DER.
  static util::Result<Certificate> Parse(std::string_view text);
  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  Facts Read() const;

 private:
  friend class PrivateKey;
  struct Parts;
  explicit Certificate(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// One private key, parsed: PKCS#8 or the older RSA and EC forms, PEM or DER. A key encrypted
// with a pass phrase cannot be read: there is none to give.
class PrivateKey {
 public:
  static util::Result<PrivateKey> Parse(std::string_view text);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  KeyKind Kind() const;
  // Return whether this key's public half is the public key of certificate `cert`.
  bool BelongsTo(const Certificate& cert) const;

 private:
  struct Parts;
  explicit PrivateKey(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Return `kind` as a person reads it: "RSA 2048", "EC P-256", "ED25519".
std::string Describe(const KeyKind& kind);

// Return what keeps `bundle` from opening as a PKCS#12 bundle (PFX) with the empty password the
// installers import it with: not PKCS#12, or its integrity check fails with that password.
// Nothing when it opens. The bundle is DER, or Base64 text of the DER (the form a JSON string
// can carry); line breaks and other white space in the Base64 are ignored.
std::optional<std::string> PFXProblem(std::string_view bundle);

}  // namespace x509
