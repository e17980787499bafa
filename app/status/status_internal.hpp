// Inside the status word (and its tests): the certificate's texts, openssl's answer and the times.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "app/installers/machine/machine.hpp"
#include "app/state/state.hpp"
#include "app/status/status.hpp"
#include "util/error.hpp"
#include "util/x509.hpp"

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

// `status` in three steps: Gather reads what there is (the only step that touches the disk and
// the machine), Judge finds what is not well and how bad it is, Render words it as text or JSON.

// One thing that is not well, and how bad it is.
struct Finding {
  Health level;
  std::string text;
};

// The current generation of a certificate's stored files.
struct Stored {
  std::string cert, key, csr;  // their paths; empty where none is stored
  // The certificate and the key as read, where stored (the CSR is not read: that it is there is
  // enough); a few kilobytes each whatever their files hold.
  util::Result<x509::Certificate> certificate = util::Fail("not read");
  util::Result<x509::PrivateKey> privateKey = util::Fail("not read");
};

struct Gathered {
  std::vector<Finding> unread;  // what could not be read, each unknown, in the order tried
  state::State state;
  config::CertificatesConfig config;
  std::map<std::int64_t, Stored> stored;  // by certificate id
  util::Result<long> holder = 0;          // the process that holds the lock; 0: none
  std::int64_t reportsWaiting = 0;
  // The drift word of each destination the state file records, by its path and SHA-256:
  // "unchanged", "changed", "missing" or "unreadable".
  std::map<std::pair<std::string, std::string>, std::string> drift;
  // The native Windows targets of each configured certificate, by id; only where there is a
  // certificate store.
  std::map<std::int64_t, std::vector<Binding>> bindings;
};

struct DestinationFacts {
  std::string key, path, state;  // state: a drift word
};

struct InstallationFacts {
  std::string id, type;
  bool configured = false;
  std::optional<state::Installation> run;  // its last run; nothing when it never ran
  std::vector<DestinationFacts> destinations;
};

struct CertificateFacts {
  std::int64_t id = 0;
  bool configured = false;
  std::string certFile;                 // empty: none stored
  std::string unreadable;               // why the stored certificate cannot be read
  std::optional<CertificateInfo> info;  // what it says, when it can be read
  std::int64_t daysLeft = 0;            // whole days, rounded down
  bool keyStored = false;
  std::string keyWord = "not stored";  // "stored", "matches", "does not match"
  std::optional<x509::KeyKind> keyKind;
  std::string keyKindLine;  // x509::Describe of the kind, or why the key cannot be read
  bool csrPending = false;
  std::vector<InstallationFacts> installations;
  std::vector<Binding> windowsTargets;
};

struct Judged {
  std::int64_t now = 0;
  util::Result<long> holder = 0;
  std::int64_t lastPoll = 0, lastHeartbeat = 0, reportsWaiting = 0;
  std::vector<CertificateFacts> certificates;  // in id order
  std::vector<Finding> findings;               // in the order found
  Health health = Health::ok;                  // the worst of the findings
};

// Return what `status` shows, read from the state file, the configuration, data/ and the machine.
Gathered Gather();

// Return the judgement of `g` at Unix time `now`; reads nothing.
Judged Judge(const Gathered& g, std::int64_t now);

// Return `j` as `status` prints it in `format`: the summary line and the lines below it, or one
// JSON document.
std::string Render(const Judged& j, Format format);

}  // namespace status
