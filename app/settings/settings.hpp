// The agent's settings: the environment variables it reads (from the process environment or
// config/.env), each named here once. Every accessor reads its variable at the call, so a
// value that start-up loads, or a test sets, is seen by the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace settings {

// The variable names, for messages and for the code that hands a name on (main keeps the
// token's out of every child's environment).
inline constexpr const char* kApiUrl = "API_URL";
inline constexpr const char* kApiToken = "API_TOKEN";
inline constexpr const char* kOrg = "ORG";
inline constexpr const char* kCountry = "COUNTRY";
inline constexpr const char* kState = "STATE";
inline constexpr const char* kLocality = "LOCALITY";

// Return the server's base URL (API_URL), empty when unset.
std::string ApiUrl();
// Return the agent token (API_TOKEN), empty when unset.
std::string ApiToken();
// Return the CSR subject's organisation, country, state and locality (ORG, COUNTRY, STATE,
// LOCALITY), each empty when unset.
std::string Org();
std::string Country();
std::string State();
std::string Locality();

// Return the CA bundle that replaces the system's for TLS (SSL_CERT_FILE), empty when unset.
std::string CaFile();
// Return the proxy for https and for http URLs and the hosts never proxied: HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY, each when set and not empty, else its lower-case spelling.
std::string HttpsProxy();
std::string HttpProxy();
std::string NoProxy();

// Return the folder the systemd unit is written to (VASTREL_SYSTEMD_UNIT_DIR, for tests), empty
// when unset: the administrator's own.
std::string SystemdUnitDir();

// The numbers below are read strictly: a whole decimal above 0 and nothing else. Unset or empty
// gives nothing; any other value gives nothing too, with one warning line naming the variable,
// so the caller's default holds ("5m" is not taken for 5).

// Return the HTTP limits in seconds without progress, in seconds for a whole request, and in
// bytes of a body (VASTREL_HTTP_STALL_SECONDS, VASTREL_HTTP_REQUEST_SECONDS,
// VASTREL_HTTP_MAX_BODY_BYTES).
std::optional<long> HttpStallSeconds();
std::optional<long> HttpRequestSeconds();
std::optional<long> HttpMaxBodyBytes();

// Return the log file's size limit (VASTREL_LOG_MAX_BYTES).
std::optional<std::uint64_t> LogMaxBytes();
// Return how long a stop lets a file installation finish (VASTREL_STOP_GRACE_SECONDS, tests):
// nothing unless the variable is a positive decimal and nothing else.
std::optional<long> StopGraceSeconds();
// Return the most reports the outbox keeps when fewer than its 1000 (VASTREL_REPORTS_MAX, tests).
std::optional<long> ReportsMax();

// Return the port of the local directory that an "ldaps" installation asks to take its new
// certificate (VASTREL_LDAP_PORT, tests only: a directory service listens on 389).
std::optional<long> LdapPort();

// Return the file the agent writes its Prometheus metrics to (VASTREL_METRICS_FILE), empty when unset.
std::string MetricsFile();

}  // namespace settings
