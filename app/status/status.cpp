#include "app/status/status.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "app/bootstrap/bootstrap.hpp"
#include "app/config/config.hpp"
#include "app/installers/types/types.hpp"
#include "app/paths/paths.hpp"
#include "app/state/state.hpp"
#include "app/status/status_internal.hpp"
#include "util/certstore.hpp"
#include "util/fs.hpp"
#include "util/lock.hpp"
#include "util/out.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8path.hpp"
#include "util/x509.hpp"

namespace status {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWarnDays = 30;
constexpr std::int64_t kCriticalDays = 7;
// Polls come every 20 s when idle; this long without an answer means the agent is cut off.
constexpr std::int64_t kPollSilence = 600;
// A destination larger than this is not what was installed: it is not read whole.
constexpr std::uintmax_t kMaxDestinationBytes = 64ull << 20;
// A stored certificate or key is a few kilobytes; a file beyond this one is not read.
constexpr std::uintmax_t kMaxStoredBytes = 1ull << 20;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Return the names of the entries of folder `dir`; none when it does not exist.
util::Result<std::vector<std::string>> list(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(utf8path::ToPath(dir), ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return util::Fail("read folder " + dir + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec))
    names.push_back(utf8path::ToText(it->path().filename()));
  if (ec) return util::Fail("read folder " + dir + ": " + ec.message());
  return names;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Days from 1970-01-01 to the civil date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Return the whole of stored file `path`; one larger than kMaxStoredBytes is not what was stored.
util::Result<std::string> readStored(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(utf8path::ToPath(path), ec);
  if (!ec && size > kMaxStoredBytes) return util::Fail(path + ": larger than 1 MiB, not what the agent stores");
  return fs::ReadFile(path);
}

CertificateInfo InfoOf(const x509::Facts& facts) {
  return {CommonNameOf(facts.subject), SplitNames(facts.altNames), facts.issuer, facts.serial, facts.notAfter};
}

util::Result<x509::Certificate> parseCertificate(const std::string& certFile) {
  std::string text;
  TRY_ASSIGN(text, readStored(certFile));
  auto cert = x509::Certificate::Parse(text);
  if (!cert) return util::Fail(certFile + ": " + cert.error().message());
  return cert;
}

util::Result<x509::PrivateKey> parseKey(const std::string& keyFile) {
  std::string text;
  TRY_ASSIGN(text, readStored(keyFile));
  return x509::PrivateKey::Parse(text);
}

// One thing that is not well, and how bad it is.
struct Finding {
  Health level;
  std::string text;
};

Health worst(Health a, Health b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

const char* healthWord(Health h) {
  switch (h) {
    case Health::ok:
      return "OK";
    case Health::warning:
      return "WARNING";
    case Health::critical:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

std::string ago(std::int64_t t, std::int64_t now) {
  if (t == 0) return "never";
  return IsoTime(t) + " (" + std::to_string(std::max<std::int64_t>(0, now - t)) + " s ago)";
}

Json timeOrNull(std::int64_t t) { return t == 0 ? Json(nullptr) : Json(IsoTime(t)); }

// The certificate directories of data tree `tree` ("certificates", "private", "csr") by
// certificate id, each holding `marker`; of several for one id (its common name changed), the
// one whose marker was written last.
util::Result<std::map<std::int64_t, std::string>> dirsIn(const std::string& tree, const std::string& marker) {
  const std::string root = fs::Join(paths::Data(), tree);
  std::vector<std::string> names;
  TRY_ASSIGN(names, list(root));
  std::map<std::int64_t, std::pair<std::string, std::filesystem::file_time_type>> best;
  for (const auto& name : names) {
    auto id = IdOfDirName(name);
    if (!id) continue;
    std::error_code ec;
    auto when = std::filesystem::last_write_time(utf8path::ToPath(fs::Join(fs::Join(root, name), marker)), ec);
    if (ec) continue;
    auto it = best.find(*id);
    if (it == best.end() || when > it->second.second) best[*id] = {name, when};
  }
  std::map<std::int64_t, std::string> dirs;
  for (const auto& [id, v] : best) dirs[id] = v.first;
  return dirs;
}

util::Result<std::map<std::int64_t, std::string>> storedDirs() { return dirsIn("certificates", paths::kCurrentCert); }

// The stored files of one certificate; empty where none is stored.
struct Stored {
  std::string cert, key, csr;
};

// Return the drift word of one destination: "unchanged", "changed" or "missing".
std::string drift(const state::Destination& d) {
  std::error_code ec;
  auto size = std::filesystem::file_size(utf8path::ToPath(d.path), ec);
  if (ec) return fs::Exists(d.path) ? "unreadable" : "missing";
  if (size > kMaxDestinationBytes) return "changed";
  auto content = fs::ReadFile(d.path);
  if (!content) return "unreadable";
  return sha256::Hex(*content) == d.sha256 ? "unchanged" : "changed";
}

struct Report {
  Json doc;
  std::vector<std::string> lines;
  std::vector<Finding> findings;
};

void agentPart(Report& r, const state::State& st, std::int64_t now) {
  Json agent;
  auto holder = lock::Holder(paths::LockFile());
  bool running = false;
  if (!holder) {
    r.findings.push_back({Health::unknown, "cannot tell whether the agent runs: " + holder.error().message()});
    agent["running"] = nullptr;
  } else {
    running = *holder != 0;
    agent["running"] = running;
  }
  agent["pid"] = holder && *holder > 0 ? Json(*holder) : Json(nullptr);
  agent["last_poll"] = timeOrNull(st.lastPoll);
  agent["last_heartbeat"] = timeOrNull(st.lastHeartbeat);
  std::int64_t waiting = 0;
  if (auto reports = list(paths::Outbox()); reports) {
    waiting = static_cast<std::int64_t>(reports->size());
  } else {
    r.findings.push_back({Health::unknown, reports.error().message()});
  }
  agent["reports_waiting"] = waiting;
  r.doc["agent"] = agent;

  std::string line = "Agent: ";
  if (!holder) {
    line += "unknown";
  } else if (!running) {
    line += "not running";
  } else {
    line += *holder > 0 ? "running (process " + std::to_string(*holder) + ")" : "running";
  }
  r.lines.push_back(line);
  r.lines.push_back("  last poll: " + ago(st.lastPoll, now));
  r.lines.push_back("  last heartbeat: " + ago(st.lastHeartbeat, now));
  r.lines.push_back("  reports waiting: " + std::to_string(waiting));
  if (waiting > 0) r.findings.push_back({Health::warning, std::to_string(waiting) + " reports waiting to be sent"});
  if (running) {
    // Right after a start the first poll may still be on its way.
    std::int64_t since = std::max(st.lastPoll, st.started);
    if (since == 0 || now - since >= kPollSilence) {
      r.findings.push_back({Health::critical, "no successful poll for 10 minutes"});
    }
  }
}

Json installationPart(Report& r, const std::string& certName, const config::Installation* inst,
                      const state::Installation* rec) {
  Json j;
  const std::string id = inst ? inst->ID : rec->id;
  const std::string type = inst ? inst->Type : rec->type;
  j["id"] = id;
  j["type"] = type;
  j["configured"] = inst != nullptr;
  std::string line = "  installation \"" + text::Visible(id) + "\" (" + text::Visible(type) + ")";
  if (!inst) line += ", no longer configured";
  const std::string where = certName + ", installation \"" + text::Visible(id) + "\"";
  if (!rec) {
    j["last_result"] = nullptr;
    j["time"] = nullptr;
    j["error"] = nullptr;
    j["last_success"] = nullptr;
    j["destinations"] = Json::array();
    r.lines.push_back(line + ": never run");
    return j;
  }
  j["last_result"] = rec->ok ? "success" : "failure";
  j["time"] = IsoTime(rec->time);
  j["error"] = rec->ok ? Json(nullptr) : Json(rec->error);
  j["last_success"] = timeOrNull(rec->lastSuccess);
  if (rec->ok) {
    r.lines.push_back(line + ": installed at " + IsoTime(rec->time));
  } else {
    r.lines.push_back(line + ": failed at " + IsoTime(rec->time) + ": " + text::Visible(rec->error));
    r.findings.push_back({Health::critical, where + " failed: " + text::Visible(rec->error)});
  }
  Json dests = Json::array();
  for (const auto& d : rec->destinations) {
    std::string word = drift(d);
    dests.push_back({{"key", d.key}, {"path", d.path}, {"state", word}});
    std::string shown = word == "changed" ? "changed since it was installed" : word;
    r.lines.push_back("    " + text::Visible(d.path) + ": " + shown);
    if (word != "unchanged") r.findings.push_back({Health::warning, text::Visible(d.path) + " " + shown});
  }
  j["destinations"] = dests;
  return j;
}

Json certificatePart(Report& r, std::int64_t id, const config::CertificateConfig* entry, const Stored& stored,
                     const state::State& st, std::int64_t now) {
  const std::string name = "certificate " + std::to_string(id);
  Json j;
  j["id"] = id;
  j["configured"] = entry != nullptr;
  j["stored"] = !stored.cert.empty();
  r.lines.push_back("Certificate " + std::to_string(id) + (entry ? "" : " (not configured)"));
  const std::string &certFile = stored.cert, &keyFile = stored.key, &csrFile = stored.csr;
  Json cert = nullptr;
  std::optional<x509::Certificate> parsed;
  bool keyMatches = false;
  if (certFile.empty()) {
    r.lines.push_back("  no certificate stored");
  } else if (auto read = parseCertificate(certFile); !read) {
    r.lines.push_back("  stored certificate unreadable: " + read.error().message());
    r.findings.push_back({Health::unknown, name + ": " + read.error().message()});
  } else {
    parsed = std::move(*read);
    const CertificateInfo info = InfoOf(parsed->Read());
    // Whole days left, rounded down: an expired certificate's are negative.
    const std::int64_t daysLeft =
        (info.notAfter - now) / kDay - (info.notAfter < now && (info.notAfter - now) % kDay ? 1 : 0);
    cert = Json{{"path", certFile},      {"common_name", info.commonName}, {"names", info.names},
                {"issuer", info.issuer}, {"serial", info.serial},          {"not_after", IsoTime(info.notAfter)},
                {"days_left", daysLeft}};
    std::string names;
    for (const auto& n : info.names) names += (names.empty() ? "" : ", ") + n;
    r.lines.push_back("  common name: " + text::Visible(info.commonName));
    r.lines.push_back("  other names: " + (names.empty() ? std::string("none") : text::Visible(names)));
    r.lines.push_back("  issuer: " + text::Visible(info.issuer));
    r.lines.push_back("  serial: " + info.serial);
    r.lines.push_back("  not after: " + IsoTime(info.notAfter) + " (" + std::to_string(daysLeft) + " days left)");
    if (info.notAfter <= now) {
      r.findings.push_back({Health::critical, name + " expired on " + IsoTime(info.notAfter)});
    } else if (info.notAfter - now < kCriticalDays * kDay) {
      r.findings.push_back({Health::critical, name + " expires in " + std::to_string(daysLeft) + " days"});
    } else if (info.notAfter - now < kWarnDays * kDay) {
      r.findings.push_back({Health::warning, name + " expires in " + std::to_string(daysLeft) + " days"});
    }
  }
  j["certificate"] = cert;
  // The key: stored, its kind, and whether it belongs to the stored certificate.
  std::string keyWord = "not stored";
  Json keyType = nullptr;
  if (!keyFile.empty()) {
    auto key = parseKey(keyFile);
    std::string kindLine;
    if (key) {
      const x509::KeyKind kind = key->Kind();
      keyType = Json{{"algorithm", kind.algorithm},
                     {"bits", kind.bits},
                     {"curve", kind.curve.empty() ? Json(nullptr) : Json(kind.curve)}};
      kindLine = x509::Describe(kind);
    } else {
      kindLine = "unreadable: " + key.error().message();
    }
    if (!parsed) {
      keyWord = "stored";
    } else if (key && key->BelongsTo(*parsed)) {
      keyWord = "matches";
      keyMatches = true;
    } else {
      keyWord = "does not match";
    }
    r.lines.push_back("  key: " + keyWord);
    r.lines.push_back("  key type: " + text::Visible(kindLine));
  } else {
    r.lines.push_back("  key: " + keyWord);
  }
  j["key"] = keyWord;
  j["key_type"] = keyType;
  // A CSR is answered once the certificate carries its key; CSR generation makes a new key.
  const bool csrPending = !csrFile.empty() && !keyMatches;
  j["csr_pending"] = csrPending;
  if (csrPending) r.lines.push_back("  CSR: made, not yet answered");

  Json insts = Json::array();
  std::set<std::string> seen;
  if (entry) {
    for (const auto& inst : entry->Installations) {
      const state::Installation* rec = nullptr;
      for (const auto& s : st.installations)
        if (s.certificate == id && s.id == inst.ID) rec = &s;
      seen.insert(inst.ID);
      insts.push_back(installationPart(r, name, &inst, rec));
    }
  }
  for (const auto& s : st.installations) {
    if (s.certificate == id && !seen.count(s.id)) insts.push_back(installationPart(r, name, nullptr, &s));
  }
  j["installations"] = insts;
  return j;
}

}  // namespace

std::optional<std::int64_t> IdOfDirName(std::string_view dirName) {
  auto us = dirName.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view digits = dirName.substr(us + 1);
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<std::int64_t> ParseOpensslDate(std::string_view text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string t = trim(text);
  if (t.size() < 20) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (t.compare(0, 3, months[i]) == 0) month = i + 1;
  unsigned day = 0, hh = 0, mm = 0, ss = 0;
  int year = 0;
  char zone[8] = {};
  if (month == 0 || std::sscanf(t.c_str() + 3, "%u %u:%u:%u %d %7s", &day, &hh, &mm, &ss, &year, zone) != 6 ||
      std::string_view(zone) != "GMT" || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * kDay + hh * 3600 + mm * 60 + ss;
}

std::string IsoTime(std::int64_t t) {
  std::int64_t days = t / kDay, secs = t % kDay;
  if (secs < 0) {
    secs += kDay;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

util::Result<CertificateInfo> ParseX509(std::string_view text) {
  CertificateInfo info;
  bool haveSubject = false, haveEnd = false, inNames = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string line = trim(raw);
    if (inNames && !raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
      for (auto& name : SplitNames(line)) info.names.push_back(std::move(name));
      continue;
    }
    inNames = false;
    if (line.rfind("subject=", 0) == 0) {
      haveSubject = true;
      info.commonName = CommonNameOf(line.substr(8));
    } else if (line.rfind("issuer=", 0) == 0) {
      info.issuer = line.substr(7);
    } else if (line.rfind("serial=", 0) == 0) {
      info.serial = line.substr(7);
    } else if (line.rfind("notAfter=", 0) == 0) {
      auto t = ParseOpensslDate(line.substr(9));
      if (!t) return util::Fail("openssl printed an expiry date that cannot be read: " + line.substr(9));
      info.notAfter = *t;
      haveEnd = true;
    } else if (line.rfind("X509v3 Subject Alternative Name", 0) == 0) {
      inNames = true;
    }
  }
  if (!haveSubject || !haveEnd) return util::Fail("openssl printed no subject or expiry date");
  return info;
}

std::string CommonNameOf(std::string_view subject) {
  // RFC 2253 order: the most specific part, the common name, first; "\\," stays inside a value.
  size_t pos = 0;
  while (pos < subject.size()) {
    size_t end = pos;
    while (end < subject.size() && subject[end] != ',' && subject[end] != '+') end += subject[end] == '\\' ? 2 : 1;
    std::string_view part = subject.substr(pos, end - pos);
    if (part.starts_with("CN=")) return std::string(part.substr(3));
    pos = end + 1;
  }
  return "";
}

std::vector<std::string> SplitNames(std::string_view line) {
  // "DNS:a.example, DNS:b.example, IP Address:127.0.0.1"
  std::vector<std::string> names;
  size_t start = 0;
  while (start < line.size()) {
    size_t comma = line.find(", ", start);
    std::string name = trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return names;
}

util::Result<CertificateInfo> ReadCertificate(const std::string& certFile) {
  auto cert = parseCertificate(certFile);
  if (!cert) return util::Fail(cert.error());
  return InfoOf(cert->Read());
}

std::map<std::int64_t, std::string> StoredCertificates() {
  std::map<std::int64_t, std::string> files;
  if (auto dirs = storedDirs(); dirs) {
    for (const auto& [id, dir] : *dirs) files[id] = fs::Join(paths::Certificate(dir), paths::kCurrentCert);
  }
  return files;
}

std::int64_t ReportsWaiting() {
  auto reports = list(paths::Outbox());
  return reports ? static_cast<std::int64_t>(reports->size()) : 0;
}

// Add what the native Windows targets of `entry` use now to certificate `cert` of the report.
void windowsPart(Report& r, const config::CertificateConfig& entry, const std::string& certFile, Json& cert) {
  if (!certstore::Available()) return;
  Json targets = Json::array();
  for (const auto& b : WindowsBindings(machine::Real(), entry, certFile)) {
    std::string state = !b.error.empty() ? "unknown" : b.inUse.empty() ? "none" : b.Drift() ? "drift" : "current";
    targets.push_back({{"installation", b.installation},
                       {"type", b.type},
                       {"in_use", b.inUse},
                       {"stored", b.stored},
                       {"state", state}});
    std::string line = "    " + b.type + " \"" + text::Visible(b.installation) + "\": ";
    if (!b.error.empty()) {
      line += "cannot tell: " + b.error;
      r.findings.push_back({Health::unknown, "certificate " + std::to_string(entry.ID) + ", \"" +
                                                 text::Visible(b.installation) + "\": " + b.error});
    } else if (b.inUse.empty()) {
      line += "no certificate in use; stored " + b.stored;
      r.findings.push_back({Health::warning, "certificate " + std::to_string(entry.ID) + ", \"" +
                                                 text::Visible(b.installation) + "\": no certificate in use"});
    } else {
      line += "uses " + b.inUse + (b.Drift() ? ", stored " + b.stored + " (drift)" : " (the stored certificate)");
      if (b.Drift()) {
        r.findings.push_back({Health::warning, "certificate " + std::to_string(entry.ID) + ", \"" +
                                                   text::Visible(b.installation) + "\" uses " + b.inUse +
                                                   ", not the stored " + b.stored});
      }
    }
    r.lines.push_back(line);
  }
  if (!targets.empty()) cert["windows_targets"] = targets;
}

Health Run(Format format) {
  Report r;
  const std::int64_t now = unixNow();
  if (auto st = bootstrap::InitBaseDir(); !st) {
    out::Line("UNKNOWN: " + st.error().message());
    return Health::unknown;
  }

  state::State st;
  if (auto read = state::Read(paths::StateFile()); read) {
    st = std::move(*read);
  } else {
    r.findings.push_back({Health::unknown, read.error().message()});
  }
  config::CertificatesConfig cfg;
  if (auto decoded = config::DecodeYamlFile(paths::CertConfigYaml(), types::Rules()); decoded) {
    cfg = std::move(decoded->config);
  } else {
    r.findings.push_back({Health::unknown, decoded.error().message()});
  }
  // The three data trees, each by certificate id.
  std::map<std::int64_t, Stored> stored;
  struct Tree {
    const char* name;
    const char* marker;
    std::string Stored::*file;
    std::string (*dir)(const std::string&);
  };
  for (const Tree& t : {Tree{"certificates", paths::kCurrentCert, &Stored::cert, paths::Certificate},
                        Tree{"private", paths::kCurrentKey, &Stored::key, paths::PrivateKey},
                        Tree{"csr", paths::kCurrentCSR, &Stored::csr, paths::CSR}}) {
    auto found = dirsIn(t.name, t.marker);
    if (!found) {
      r.findings.push_back({Health::unknown, found.error().message()});
      continue;
    }
    for (const auto& [id, dir] : *found) stored[id].*t.file = fs::Join(t.dir(dir), t.marker);
  }

  agentPart(r, st, now);
  // Every certificate configured or stored, in id order; only the first entry of an id is used.
  std::set<std::int64_t> ids;
  for (const auto& c : cfg.Certificates) ids.insert(c.ID);
  for (const auto& [id, files] : stored) ids.insert(id);
  for (const auto& i : st.installations) ids.insert(i.certificate);
  Json certs = Json::array();
  for (auto id : ids) {
    const config::CertificateConfig* entry = nullptr;
    for (const auto& c : cfg.Certificates)
      if (c.ID == id && !entry) entry = &c;
    certs.push_back(certificatePart(r, id, entry, stored[id], st, now));
    if (entry) windowsPart(r, *entry, stored[id].cert, certs.back());
  }
  r.doc["certificates"] = certs;

  Health health = Health::ok;
  Json problems = Json::array();
  for (const auto& f : r.findings) {
    health = worst(health, f.level);
    problems.push_back({{"level", text::LowerAscii(healthWord(f.level))}, {"text", f.text}});
  }
  std::string summary = healthWord(health);
  // The most serious first, as a monitoring system shows only the first line.
  std::vector<Finding> sorted = r.findings;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Finding& a, const Finding& b) {
    return static_cast<int>(a.level) > static_cast<int>(b.level);
  });
  for (size_t i = 0; i < sorted.size(); ++i) summary += (i == 0 ? ": " : "; ") + sorted[i].text;
  if (sorted.empty()) summary += ": " + std::to_string(ids.size()) + " certificates, nothing to report";

  if (format == Format::json) {
    Json doc;
    doc["status"] = text::LowerAscii(healthWord(health));
    doc["exit_status"] = static_cast<int>(health);
    doc["problems"] = problems;
    doc["agent"] = r.doc["agent"];
    doc["certificates"] = r.doc["certificates"];
    out::Raw(doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    std::string all = summary + "\n";
    for (const auto& l : r.lines) all += l + "\n";
    out::Raw(all);
  }
  return health;
}

}  // namespace status
