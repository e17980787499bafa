// The server's certificate record, the check that an issued certificate came whole,
// and its display on the console.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/httpclient/json.hpp"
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

// Return every JSON key of Certificate and CertificateFiles: what is worth keeping of an answer.
std::span<const std::string_view> CertificateKeys();

// Fill `out` from the JSON value `v` by the reading rules.
util::Status FromJson(const json::Value& v, Certificate& out);

// Return success when "cert", "chain" and "fullchain" are present, else the failure naming the missing ones.
util::Status ValidateFiles(const CertificateFiles& files);

// Write the 13-line display of `cert` to standard output.
void Print(const Certificate& cert);

// Return the preview of one file text: "(empty)", the text itself, or its first 40 bytes and "...".
std::string truncate(std::string_view text);

}  // namespace certificates
