// PEM blocks and the few DER fields the agent reads from them. Certificates and keys are
// compared by their DER bytes, never by their text, so line ends and line lengths of a PEM
// file do not matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pem {

// Return the DER bytes of the first PEM block labelled `label` ("CERTIFICATE", "PUBLIC KEY")
// in `text`, or nothing.
std::optional<std::string> Block(std::string_view text, std::string_view label);

// One PEM block of a text: its label and its DER bytes, nothing when its Base64 is broken or
// its end line is missing.
struct Labelled {
  std::string label;
  std::optional<std::string> der;
};

// Return every PEM block of `text` in order ("-----BEGIN <label>-----" to the matching end
// line); the text around and between them is passed over, as openssl does.
std::vector<Labelled> Blocks(std::string_view text);

// Return true when DER `der` is one X.509 certificate in its outer shape: a sequence of the
// signed part, the signature algorithm and the signature, with the signed part's serial,
// algorithm, issuer, validity (two times), subject and public key in place, and nothing after it.
// The signature and the algorithms are not judged: any key type passes.
bool IsCertificate(std::string_view der);

// Return the serial number of DER certificate `der` in upper-case hexadecimal, as openssl
// writes it; "?" when `der` is not a certificate.
std::string Serial(std::string_view der);

// Return the common name in the subject of DER certificate `der` (the last one when there are
// several), or "" when it has none or `der` is not a certificate.
std::string CommonName(std::string_view der);

// Return the end of the validity of DER certificate `der` in RFC 3339 form, UTC
// ("2027-03-01T12:00:00Z"), or "" when `der` is not a certificate.
std::string NotAfter(std::string_view der);

// Return true when `der` is exactly one whole DER SEQUENCE, as a certificate or a PKCS#12 file
// is: nothing missing at its end (a write cut short) and nothing after it.
bool WholeSequence(std::string_view der);

// The kind of a public key: its algorithm and its size in bits (an RSA key's modulus, an EC
// key's curve: 256 for P-256, 384 for P-384, 521 for P-521; 0 for a curve not among those).
struct PublicKey {
  enum class Algorithm { rsa, ec, other };
  Algorithm algorithm = Algorithm::other;
  int bits = 0;
};

// Return the kind of the public key in DER SubjectPublicKeyInfo `der` (what "openssl pkey
// -pubout" prints), or nothing when `der` is not one.
std::optional<PublicKey> KeyOf(std::string_view der);

}  // namespace pem
