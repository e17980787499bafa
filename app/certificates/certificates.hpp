// The server's certificate record, the check that an issued certificate came whole,
// and its display on the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace certificates {

struct CertificateFiles {
  std::string Cert;
  std::string Chain;
  std::string FullChain;
  std::string CertPFX;
  std::string PrivateKey;
};

struct Certificate {
  std::int64_t ID = 0;
  std::string Status;
  std::string CommonName;
  std::string CertExpiryDate;
  std::int64_t CertExpiryDays = 0;
  CertificateFiles Files;
};

// Fill `out` from the first JSON value of answer body `body` by the reading rules; return why it cannot be read.
util::Status ReadCertificate(std::string_view body, Certificate& out);

// Return success when "cert", "chain" and "fullchain" are present, else the failure naming the missing ones.
util::Status ValidateFiles(const CertificateFiles& files);

// Return what is wrong with `text` as a PEM file of one or more X.509 certificates (text around
// the blocks is allowed, as openssl allows it), or nothing: "holds no PEM certificate", "PEM
// block 2 is \"PRIVATE KEY\", not \"CERTIFICATE\"", "PEM block 1 is not Base64 or has no end
// line", "certificate 1 is not an X.509 certificate".
std::optional<std::string> CertificatesProblem(std::string_view text);

// Return what is wrong with full chain `fullchain`: CertificatesProblem, or "does not begin with
// the certificate" when its first certificate is not the first one of `cert` (a `cert` that is
// itself no certificate is not compared).
std::optional<std::string> FullChainProblem(std::string_view fullchain, std::string_view cert);

// Write the 13-line display of `cert` to standard output.
void Print(const Certificate& cert);

// Return the preview of one file text: "(empty)", the text itself, or its first 40 bytes and "...".
std::string truncate(std::string_view text);

}  // namespace certificates
