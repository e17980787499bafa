// Inside the status word (and its tests): reading openssl's answer and the times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/status/status.hpp"

namespace status {

// Return the fields of `openssl x509 -noout -subject -issuer -serial -enddate -ext subjectAltName
// -nameopt RFC2253,-esc_msb` output `text`, or why they are not there.
util::Result<CertificateInfo> ParseX509(std::string_view text);

// Return the Unix time of openssl's date `text` ("Jan  2 03:04:05 2027 GMT"), or nothing.
std::optional<std::int64_t> ParseOpensslDate(std::string_view text);

// Return Unix time `t` as "2027-01-02T03:04:05Z".
std::string IsoTime(std::int64_t t);

// Return the certificate id that certificate directory name `dirName` ("<name>_<id>") ends in.
std::optional<std::int64_t> IdOfDirName(std::string_view dirName);

}  // namespace status
