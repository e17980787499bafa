#include "app/settings/settings.hpp"

#include <limits>

#include "util/envvar.hpp"
#include "util/out.hpp"
#include "util/text.hpp"

namespace settings {
namespace {

// Return `upper` when it is set and not empty, else `lower`.
std::string firstOf(const char* upper, const char* lower) {
  if (auto v = envvar::Lookup(upper); v && !v->empty()) return *v;
  return envvar::Get(lower);
}

// Return the number variable `name` holds when it is a whole decimal from 1 to `max` and nothing
// else; nothing when it is unset or empty. Any other value ("5m", "abc", "-1", " 7") also gives
// nothing, so the caller's default holds, and says so in one warning line naming the variable.
std::optional<std::uint64_t> positiveNumber(const char* name, std::uint64_t max) {
  std::string text = envvar::Get(name);
  if (text.empty()) return std::nullopt;
  auto n = text::ParseDecimal(text);
  if (n && *n > 0 && *n <= max) return n;
  out::Warning(std::string(name) + "=\"" + text::Visible(text) + "\" " +
               (n && *n > max ? "is too large" : "is not a whole number above 0") + "; the default is used");
  return std::nullopt;
}

// Return `name`'s number as a long (see positiveNumber).
std::optional<long> positiveLong(const char* name) {
  auto n = positiveNumber(name, std::numeric_limits<long>::max());
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

}  // namespace

std::string ApiUrl() { return envvar::Get(kApiUrl); }
std::string ApiToken() { return envvar::Get(kApiToken); }
std::string Org() { return envvar::Get(kOrg); }
std::string Country() { return envvar::Get(kCountry); }
std::string State() { return envvar::Get(kState); }
std::string Locality() { return envvar::Get(kLocality); }

std::string CaFile() { return envvar::Get("SSL_CERT_FILE"); }
std::string HttpsProxy() { return firstOf("HTTPS_PROXY", "https_proxy"); }
std::string HttpProxy() { return firstOf("HTTP_PROXY", "http_proxy"); }
std::string NoProxy() { return firstOf("NO_PROXY", "no_proxy"); }

std::string SystemdUnitDir() { return envvar::Get("VASTREL_SYSTEMD_UNIT_DIR"); }

std::optional<long> HttpStallSeconds() { return positiveLong("VASTREL_HTTP_STALL_SECONDS"); }
std::optional<long> HttpRequestSeconds() { return positiveLong("VASTREL_HTTP_REQUEST_SECONDS"); }
std::optional<long> HttpMaxBodyBytes() { return positiveLong("VASTREL_HTTP_MAX_BODY_BYTES"); }

std::optional<long> StopGraceSeconds() {
  // Beyond ten minutes a service manager would have killed the agent long before.
  auto n = positiveNumber("VASTREL_STOP_GRACE_SECONDS", 600);
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

std::optional<long> ReportsMax() {
  auto n = positiveNumber("VASTREL_REPORTS_MAX", 1000);
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

std::optional<std::uint64_t> LogMaxBytes() {
  return positiveNumber("VASTREL_LOG_MAX_BYTES", std::numeric_limits<std::uint64_t>::max());
}

std::optional<long> LdapPort() {
  auto n = positiveNumber("VASTREL_LDAP_PORT", 65535);
  if (!n) return std::nullopt;
  return static_cast<long>(*n);
}

std::string MetricsFile() { return envvar::Get("VASTREL_METRICS_FILE"); }

}  // namespace settings
