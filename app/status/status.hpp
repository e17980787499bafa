// The "status" word: what the agent holds on this host and whether it is healthy, read from the
// configuration and data/ without contacting anybody or writing anything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace status {

// How to print: lines for a person, or one JSON document.
enum class Format { text, json };

// The monitoring-plugin exit statuses.
enum class Health { ok = 0, warning = 1, critical = 2, unknown = 3 };

// Print the status in `format`; return its health, whose number is the exit status.
Health Run(Format format);

// What a stored certificate says of itself.
struct CertificateInfo {
  std::string commonName;
  std::vector<std::string> names;  // the subject alternative names, "DNS:a.example"
  std::string issuer;
  std::string serial;
  std::int64_t notAfter = 0;  // Unix time
};

// Return the not-after time (Unix time) of every stored certificate that can be read, by
// certificate id, as `status` judges it.
std::map<std::int64_t, std::int64_t> StoredNotAfter();

// Return the number of reports kept to be sent (the files below data/reports); 0 when unreadable.
std::int64_t ReportsWaiting();

}  // namespace status
