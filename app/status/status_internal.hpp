// Inside the status word (and its tests): the certificate's texts, openssl's answer and the times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/status/status.hpp"

namespace status {

// Return the fields of `openssl x509 -noout -subject -issuer -serial -enddate -ext subjectAltName
// -nameopt RFC2253,-esc_msb` output `text`, or why they are not there.
util::Result<CertificateInfo> ParseX509(std::string_view text);

// Return the common name of RFC 2253 subject `subject` ("CN=a.example,O=Ex\\, Inc."), the first
// one when there are several; "" when it has none.
std::string CommonNameOf(std::string_view subject);

// Return the names of openssl's one-line list of alternative names `line` ("DNS:a.example, IP
// Address:127.0.0.1").
std::vector<std::string> SplitNames(std::string_view line);

// Return the Unix time of openssl's date `text` ("Jan  2 03:04:05 2027 GMT"), or nothing.
std::optional<std::int64_t> ParseOpensslDate(std::string_view text);

// Return Unix time `t` as "2027-01-02T03:04:05Z".
std::string IsoTime(std::int64_t t);

// Return the certificate id that certificate directory name `dirName` ("<name>_<id>") ends in.
std::optional<std::int64_t> IdOfDirName(std::string_view dirName);

// What a native Windows target (rdp, sqlserver, ldaps) uses now against the stored certificate.
struct Binding {
  std::string installation;
  std::string type;
  std::string inUse;   // the thumbprint the target uses now; empty: none
  std::string stored;  // the stored certificate's thumbprint
  std::string error;   // why either could not be read
  // Return true when the target uses another certificate than the stored one.
  bool Drift() const { return error.empty() && inUse != stored; }
};

// Return the binding of every native Windows installation of `entry` on `m`, against the stored
// certificate file `certFile` (empty when none is stored).
std::vector<Binding> WindowsBindings(machine::Machine& m, const config::CertificateConfig& entry,
                                     const std::string& certFile);

}  // namespace status
