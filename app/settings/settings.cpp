#include "app/settings/settings.hpp"

#include <charconv>

#include "util/envvar.hpp"

namespace settings {
namespace {

// Return `upper` when it is set and not empty, else `lower`.
std::string firstOf(const char* upper, const char* lower) {
  if (auto v = envvar::Lookup(upper); v && !v->empty()) return *v;
  return envvar::Get(lower);
}

// Return the number that variable `name` starts with, when it is positive (std::stol's reading).
std::optional<long> positiveNumber(const char* name) {
  std::string v = envvar::Get(name);
  if (v.empty()) return std::nullopt;
  try {
    long n = std::stol(v);
    if (n > 0) return n;
  } catch (...) {
  }
  return std::nullopt;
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

std::optional<long> HttpStallSeconds() { return positiveNumber("VASTREL_HTTP_STALL_SECONDS"); }
std::optional<long> HttpRequestSeconds() { return positiveNumber("VASTREL_HTTP_REQUEST_SECONDS"); }
std::optional<long> HttpMaxBodyBytes() { return positiveNumber("VASTREL_HTTP_MAX_BODY_BYTES"); }

std::optional<long> StopGraceSeconds() { return positiveNumber("VASTREL_STOP_GRACE_SECONDS"); }

std::optional<std::uint64_t> LogMaxBytes() {
  std::string text = envvar::Get("VASTREL_LOG_MAX_BYTES");
  std::uint64_t bytes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (ec == std::errc() && end == text.data() + text.size() && bytes > 0) return bytes;
  return std::nullopt;
}

}  // namespace settings
