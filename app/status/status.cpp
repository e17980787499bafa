/*
 * Reports the agent's health for the status command. Gather collects the state file, the
 * configuration, the stored certificate, key and CSR files, the lock holder, the outbox, the
 * destination hashes and, where a certificate store exists, the Windows bindings into one Gathered
 * value, noting each source it cannot read. Judge turns that value and a clock reading into
 * findings with a health level and into facts about each certificate; it reads no files itself.
 * Render prints the judged facts as a JSON document or as a summary line followed by detail lines.
 * Run chains the three, and StoredNotAfter and ReportsWaiting each reuse one part alone.
 */
#include "app/status/status.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "util/date.hpp"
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

// Seconds in a day. A certificate with under kCriticalDays left is critical and one with under
// kWarnDays left is a warning.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWarnDays = 30;
constexpr std::int64_t kCriticalDays = 7;
// Polls come every 20 s when idle; this long without an answer means the agent is cut off.
constexpr std::int64_t kPollSilence = 600;
// A destination larger than this is not what was installed: it is not read whole.
constexpr std::uintmax_t kMaxDestinationBytes = 64ull << 20;
// A stored certificate or key is a few kilobytes; a file beyond this one is not read.
constexpr std::uintmax_t kMaxStoredBytes = 1ull << 20;

// Whole seconds since the Unix epoch, the same scale as the times in the state file, so the two
// can be subtracted.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Strips spaces and tabs from both ends, and a carriage return from the end only, so lines split
// from CRLF text lose their '\r'.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Return the whole of stored file `path`; one larger than kMaxStoredBytes is not what was stored.
util::Result<std::string> readStored(const std::string& path) {
  // When the size cannot be taken, ec is set and the check is skipped, so fs::ReadFile reports why
  // the file cannot be read.
  std::error_code ec;
  auto size = std::filesystem::file_size(utf8path::ToPath(path), ec);
  if (!ec && size > kMaxStoredBytes) return util::Fail(path + ": larger than 1 MiB, not what the agent stores");
  return fs::ReadFile(path);
}

// The subject is cut down to its common name, and the alternative names are split at each ", ".
CertificateInfo InfoOf(const x509::Facts& facts) {
  return {CommonNameOf(facts.subject), SplitNames(facts.altNames), facts.issuer, facts.serial, facts.notAfter};
}

// Depends on the numeric order of Health: the larger value is the more serious, and that same
// number becomes exit_status in Render.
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

// A parse error is prefixed with the file's path so that the finding names the file.
util::Result<x509::Certificate> parseCertificate(const std::string& certFile) {
  std::string text;
  TRY_ASSIGN(text, readStored(certFile));
  auto cert = x509::Certificate::Parse(text);
  if (!cert) return util::Fail(certFile + ": " + cert.error().message());
  return cert;
}

// Unlike parseCertificate, this passes the key parser's error on without the path.
util::Result<x509::PrivateKey> parseKey(const std::string& keyFile) {
  std::string text;
  TRY_ASSIGN(text, readStored(keyFile));
  return x509::PrivateKey::Parse(text);
}

// A time of 0 means never. An age is clamped at 0, so a recorded time ahead of the clock shows "(0
// s ago)" instead of a negative count; t = now - 5 shows "(5 s ago)".
std::string ago(std::int64_t t, std::int64_t now) {
  if (t == 0) return "never";
  return IsoTime(t) + " (" + std::to_string(std::max<std::int64_t>(0, now - t)) + " s ago)";
}

// JSON null stands for a time that was never recorded.
Json timeOrNull(std::int64_t t) { return t == 0 ? Json(nullptr) : Json(IsoTime(t)); }

// Return the drift word of one destination: "unchanged", "changed", "missing" or "unreadable".
std::string drift(const state::Destination& d) {
  // When the size cannot be taken, the file is "unreadable" if it still exists and "missing"
  // otherwise.
  std::error_code ec;
  auto size = std::filesystem::file_size(utf8path::ToPath(d.path), ec);
  if (ec) return fs::Exists(d.path) ? "unreadable" : "missing";
  // A file above kMaxDestinationBytes counts as changed without being read or hashed.
  if (size > kMaxDestinationBytes) return "changed";
  auto content = fs::ReadFile(d.path);
  if (!content) return "unreadable";
  return sha256::Hex(*content) == d.sha256 ? "unchanged" : "changed";
}

// Gather the current generation of the stored files of every certificate into `g`.
void gatherStore(Gathered& g) {
  // Each Tree names a root directory, the marker file of the current generation and the Stored
  // field to fill, so a single loop covers the certificate, key and CSR trees.
  struct Tree {
    std::string root;
    const char* marker;
    std::string Stored::*file;
  };
  for (const Tree& t : {Tree{paths::Certificates(), paths::kCurrentCert, &Stored::cert},
                        Tree{paths::PrivateKeys(), paths::kCurrentKey, &Stored::key},
                        Tree{paths::CSRs(), paths::kCurrentCSR, &Stored::csr}}) {
    // A tree that cannot be listed adds an unknown finding, and the other trees are still scanned.
    auto found = paths::DirsById(t.root, t.marker);
    if (!found) {
      g.unread.push_back({Health::unknown, found.error().message()});
      continue;
    }
    // The first tree to name an id creates its Stored entry, so an id that has only a key or only
    // a CSR still gets one, with an empty cert path.
    for (const auto& [id, dir] : *found) g.stored[id].*t.file = fs::Join(fs::Join(t.root, dir), t.marker);
  }
  // Parsed one at a time: what is kept of each is a few kilobytes whatever its file holds.
  for (auto& [id, s] : g.stored) {
    // Results, errors included, are kept in Stored, and judgeStored turns them into findings.
    if (!s.cert.empty()) s.certificate = parseCertificate(s.cert);
    if (!s.key.empty()) s.privateKey = parseKey(s.key);
  }
}

// Judge installation `inst` as configured (nullptr: no longer) with its last run `rec` (nullptr:
// never run) into `c`, one of the certificates of `j`.
void judgeInstallation(Judged& j, CertificateFacts& c, const Gathered& g, const config::Installation* inst,
                       const state::Installation* rec) {
  // At least one of inst and rec must be non-null. The id and type come from the configuration
  // when the installation is configured, and from the record otherwise.
  InstallationFacts f;
  f.id = inst ? inst->ID : rec->id;
  f.type = inst ? inst->Type : rec->type;
  f.configured = inst != nullptr;
  if (rec) f.run = *rec;
  const std::string where = "certificate " + std::to_string(c.id) + ", installation \"" + text::Visible(f.id) + "\"";
  // A failed last run is critical; a run that succeeded adds no finding here.
  if (rec && !rec->ok) j.findings.push_back({Health::critical, where + " failed: " + text::Visible(rec->error)});
  if (rec) {
    for (const auto& d : rec->destinations) {
      // Drift is looked up by the (path, hash) pair that Gather computed. A pair with no entry
      // counts as "unreadable".
      auto it = g.drift.find({d.path, d.sha256});
      std::string word = it == g.drift.end() ? "unreadable" : it->second;
      if (word != "unchanged") {
        j.findings.push_back({Health::warning, text::Visible(d.path) + " " +
                                                   (word == "changed" ? "changed since it was installed" : word)});
      }
      // word is moved only here, after the finding has used it.
      f.destinations.push_back({d.key, d.path, std::move(word)});
    }
  }
  c.installations.push_back(std::move(f));
}

// Judge what the native Windows targets of certificate `c` use now.
void judgeWindows(Judged& j, CertificateFacts& c, const std::vector<Binding>& bindings) {
  // A binding with an error adds an unknown finding, one with no certificate in use or with drift
  // adds a warning, and every binding is kept for rendering.
  const std::string name = "certificate " + std::to_string(c.id) + ", \"";
  for (const auto& b : bindings) {
    if (!b.error.empty()) {
      j.findings.push_back({Health::unknown, name + text::Visible(b.installation) + "\": " + b.error});
    } else if (b.inUse.empty()) {
      j.findings.push_back({Health::warning, name + text::Visible(b.installation) + "\": no certificate in use"});
    } else if (b.Drift()) {
      j.findings.push_back({Health::warning, name + text::Visible(b.installation) + "\" uses " + b.inUse +
                                                 ", not the stored " + b.stored});
    }
    c.windowsTargets.push_back(b);
  }
}

// Judge the stored files `stored` of certificate `c`: the certificate, the key, the CSR.
void judgeStored(Judged& j, CertificateFacts& c, const Stored& stored) {
  const std::string name = "certificate " + std::to_string(c.id);
  c.certFile = stored.cert;
  const x509::Certificate* parsed = nullptr;
  if (!stored.cert.empty()) {
    // A certificate file that exists but cannot be read or parsed adds an unknown finding. c.info
    // stays empty, and renderCertificate then prints the unreadable text.
    if (!stored.certificate) {
      c.unreadable = stored.certificate.error().message();
      j.findings.push_back({Health::unknown, name + ": " + c.unreadable});
    } else {
      parsed = &*stored.certificate;
      c.info = InfoOf(parsed->Read());
      const std::int64_t notAfter = c.info->notAfter, now = j.now;
      // Whole days left, rounded down: an expired certificate's are negative.
      c.daysLeft = (notAfter - now) / kDay - (notAfter < now && (notAfter - now) % kDay ? 1 : 0);
      // Expired at or before now is critical. 6 days 23 hours left gives daysLeft 6, which is
      // critical; 29 days is a warning; 30 days or more adds no finding.
      if (notAfter <= now) {
        j.findings.push_back({Health::critical, name + " expired on " + IsoTime(notAfter)});
      } else if (notAfter - now < kCriticalDays * kDay) {
        j.findings.push_back({Health::critical, name + " expires in " + std::to_string(c.daysLeft) + " days"});
      } else if (notAfter - now < kWarnDays * kDay) {
        j.findings.push_back({Health::warning, name + " expires in " + std::to_string(c.daysLeft) + " days"});
      }
    }
  }
  // The key: stored, its kind, and whether it belongs to the stored certificate.
  bool keyMatches = false;
  c.keyStored = !stored.key.empty();
  if (c.keyStored) {
    const auto& key = stored.privateKey;
    if (key) {
      c.keyKind = key->Kind();
      c.keyKindLine = x509::Describe(*c.keyKind);
    } else {
      c.keyKindLine = "unreadable: " + key.error().message();
    }
    // With no parsed certificate the key is only "stored". With a certificate, a key that cannot
    // be parsed counts as "does not match".
    if (!parsed) {
      c.keyWord = "stored";
    } else if (key && key->BelongsTo(*parsed)) {
      c.keyWord = "matches";
      keyMatches = true;
    } else {
      c.keyWord = "does not match";
    }
  }
  // A CSR is answered once the certificate carries its key; CSR generation makes a new key.
  c.csrPending = !stored.csr.empty() && !keyMatches;
}

// Judge certificate `id`: its entry in the configuration (nullptr: none), its stored files and
// its installations.
void judgeCertificate(Judged& j, const Gathered& g, std::int64_t id, const config::CertificateConfig* entry) {
  CertificateFacts c;
  c.id = id;
  c.configured = entry != nullptr;
  // An empty Stored, so that a certificate known only from the configuration or the state file is
  // judged as having no files.
  static const Stored kNone;
  auto s = g.stored.find(id);
  judgeStored(j, c, s == g.stored.end() ? kNone : s->second);
  std::set<std::string> seen;
  if (entry) {
    // The loop does not stop at a match, so the last state record with this certificate and id is
    // the one used.
    for (const auto& inst : entry->Installations) {
      const state::Installation* rec = nullptr;
      for (const auto& r : g.state.installations)
        if (r.certificate == id && r.id == inst.ID) rec = &r;
      seen.insert(inst.ID);
      judgeInstallation(j, c, g, &inst, rec);
    }
  }
  // Records whose id no configured installation claims are still shown, as no longer configured.
  for (const auto& r : g.state.installations) {
    if (r.certificate == id && !seen.count(r.id)) judgeInstallation(j, c, g, nullptr, &r);
  }
  // Windows targets are judged only for certificates that are still configured.
  if (auto b = g.bindings.find(id); entry && b != g.bindings.end()) judgeWindows(j, c, b->second);
  j.certificates.push_back(std::move(c));
}

// Fills the JSON object and appends text lines in one pass. An installation that never ran gets
// nulls and an empty destination list.
Json renderInstallation(const InstallationFacts& f, std::vector<std::string>& lines) {
  Json j;
  j["id"] = f.id;
  j["type"] = f.type;
  j["configured"] = f.configured;
  std::string line = "  installation \"" + text::Visible(f.id) + "\" (" + text::Visible(f.type) + ")";
  if (!f.configured) line += ", no longer configured";
  if (!f.run) {
    j["last_result"] = nullptr;
    j["time"] = nullptr;
    j["error"] = nullptr;
    j["last_success"] = nullptr;
    j["destinations"] = Json::array();
    lines.push_back(line + ": never run");
    return j;
  }
  const state::Installation& rec = *f.run;
  j["last_result"] = rec.ok ? "success" : "failure";
  j["time"] = IsoTime(rec.time);
  j["error"] = rec.ok ? Json(nullptr) : Json(rec.error);
  j["last_success"] = timeOrNull(rec.lastSuccess);
  if (rec.ok) {
    lines.push_back(line + ": installed at " + IsoTime(rec.time));
  } else {
    lines.push_back(line + ": failed at " + IsoTime(rec.time) + ": " + text::Visible(rec.error));
  }
  Json dests = Json::array();
  for (const auto& d : f.destinations) {
    dests.push_back({{"key", d.key}, {"path", d.path}, {"state", d.state}});
    // Only "changed" is spelled out in full; the other drift words are printed as they are.
    std::string shown = d.state == "changed" ? "changed since it was installed" : d.state;
    lines.push_back("    " + text::Visible(d.path) + ": " + shown);
  }
  j["destinations"] = dests;
  return j;
}

Json renderWindows(const CertificateFacts& c, std::vector<std::string>& lines) {
  Json targets = Json::array();
  for (const auto& b : c.windowsTargets) {
    // The state word follows the same order of checks as judgeWindows: error, then nothing in use,
    // then drift.
    std::string state = !b.error.empty() ? "unknown" : b.inUse.empty() ? "none" : b.Drift() ? "drift" : "current";
    targets.push_back({{"installation", b.installation},
                       {"type", b.type},
                       {"in_use", b.inUse},
                       {"stored", b.stored},
                       {"state", state}});
    std::string line = "    " + b.type + " \"" + text::Visible(b.installation) + "\": ";
    if (!b.error.empty()) {
      line += "cannot tell: " + b.error;
    } else if (b.inUse.empty()) {
      line += "no certificate in use; stored " + b.stored;
    } else {
      line += "uses " + b.inUse + (b.Drift() ? ", stored " + b.stored + " (drift)" : " (the stored certificate)");
    }
    lines.push_back(line);
  }
  return targets;
}

// Prints one of three cases (no certificate stored, unreadable, or parsed) and then the key, the
// CSR and the installations, which happen whatever the case.
Json renderCertificate(const CertificateFacts& c, std::vector<std::string>& lines) {
  Json j;
  j["id"] = c.id;
  j["configured"] = c.configured;
  j["stored"] = !c.certFile.empty();
  lines.push_back("Certificate " + std::to_string(c.id) + (c.configured ? "" : " (not configured)"));
  Json cert = nullptr;
  if (c.certFile.empty()) {
    lines.push_back("  no certificate stored");
  } else if (!c.info) {
    lines.push_back("  stored certificate unreadable: " + c.unreadable);
  } else {
    const CertificateInfo& info = *c.info;
    cert = Json{{"path", c.certFile},     {"common_name", info.commonName}, {"names", info.names},
                {"issuer", info.issuer},  {"serial", info.serial},          {"not_after", IsoTime(info.notAfter)},
                {"days_left", c.daysLeft}};
    std::string names;
    for (const auto& n : info.names) names += (names.empty() ? "" : ", ") + n;
    lines.push_back("  common name: " + text::Visible(info.commonName));
    lines.push_back("  other names: " + (names.empty() ? std::string("none") : text::Visible(names)));
    lines.push_back("  issuer: " + text::Visible(info.issuer));
    lines.push_back("  serial: " + info.serial);
    lines.push_back("  not after: " + IsoTime(info.notAfter) + " (" + std::to_string(c.daysLeft) + " days left)");
  }
  j["certificate"] = cert;
  lines.push_back("  key: " + c.keyWord);
  if (c.keyStored) lines.push_back("  key type: " + text::Visible(c.keyKindLine));
  j["key"] = c.keyWord;
  // key_type is null when the key could not be parsed, and curve is null when the key kind has
  // none.
  j["key_type"] = c.keyKind ? Json{{"algorithm", c.keyKind->algorithm},
                                   {"bits", c.keyKind->bits},
                                   {"curve", c.keyKind->curve.empty() ? Json(nullptr) : Json(c.keyKind->curve)}}
                            : Json(nullptr);
  j["csr_pending"] = c.csrPending;
  if (c.csrPending) lines.push_back("  CSR: made, not yet answered");
  Json insts = Json::array();
  for (const auto& f : c.installations) insts.push_back(renderInstallation(f, lines));
  j["installations"] = insts;
  Json targets = renderWindows(c, lines);
  // windows_targets appears only when the certificate has bindings.
  if (!targets.empty()) j["windows_targets"] = targets;
  return j;
}

Json renderAgent(const Judged& j, std::vector<std::string>& lines) {
  Json agent;
  // holder is a Result: an error makes "running" null and the line "unknown", 0 means not running,
  // and only a positive value is printed as a process id.
  const bool running = j.holder && *j.holder != 0;
  agent["running"] = j.holder ? Json(running) : Json(nullptr);
  agent["pid"] = j.holder && *j.holder > 0 ? Json(*j.holder) : Json(nullptr);
  agent["last_poll"] = timeOrNull(j.lastPoll);
  agent["last_heartbeat"] = timeOrNull(j.lastHeartbeat);
  agent["reports_waiting"] = j.reportsWaiting;
  std::string line = "Agent: ";
  if (!j.holder) {
    line += "unknown";
  } else if (!running) {
    line += "not running";
  } else {
    line += *j.holder > 0 ? "running (process " + std::to_string(*j.holder) + ")" : "running";
  }
  lines.push_back(line);
  lines.push_back("  last poll: " + ago(j.lastPoll, j.now));
  lines.push_back("  last heartbeat: " + ago(j.lastHeartbeat, j.now));
  lines.push_back("  reports waiting: " + std::to_string(j.reportsWaiting));
  return agent;
}

}  // namespace

// Reads openssl's "Mon DD HH:MM:SS YYYY GMT" form; the month is matched by its first three
// letters, and sscanf starts right after them.
std::optional<std::int64_t> ParseOpensslDate(std::string_view text) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string t = trim(text);
  // Anything shorter than 20 characters cannot hold every field of the form.
  if (t.size() < 20) return std::nullopt;
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (t.compare(0, 3, months[i]) == 0) month = i + 1;
  unsigned day = 0, hh = 0, mm = 0, ss = 0;
  int year = 0;
  char zone[8] = {};
  // %u skips leading spaces, so a space-padded day parses. %7s fits zone[8]. A seconds value of 60
  // is let through for a leap second.
  if (month == 0 || std::sscanf(t.c_str() + 3, "%u %u:%u:%u %d %7s", &day, &hh, &mm, &ss, &year, zone) != 6 ||
      std::string_view(zone) != "GMT" || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  // The day count times kDay plus the time of day gives Unix seconds.
  return date::DaysFromCivil(year, month, day) * kDay + hh * 3600 + mm * 60 + ss;
}

// Formats Unix seconds as an ISO 8601 UTC text. Negative times are floored first: t = -1 gives
// days -1 and secs 86399, the last second of the day before the epoch.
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
  // January and February belong to the computed year that began the March before, so they move up
  // one calendar year.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

// Parses the text openssl x509 prints, with subject=, issuer=, serial= and notAfter= lines. Names
// come from the indented lines that follow the Subject Alternative Name heading. Subject and
// expiry are required; a missing issuer or serial stays empty.
util::Result<CertificateInfo> ParseX509(std::string_view text) {
  CertificateInfo info;
  bool haveSubject = false, haveEnd = false, inNames = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string line = trim(raw);
    // The indent is checked on the raw line, since trim has already removed it from line.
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

// Splits at ',' and '+' and steps over the character after each backslash. It returns the first
// part that begins with "CN=", or an empty string when no part does.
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

// Splits only at ", ". Each name keeps its type prefix, such as "DNS:", and empty pieces are
// dropped.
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

// Each source that cannot be read adds an unknown finding and leaves its default value, and
// gathering goes on.
Gathered Gather() {
  Gathered g;
  if (auto read = state::Read(paths::StateFile()); read) {
    g.state = std::move(*read);
  } else {
    g.unread.push_back({Health::unknown, read.error().message()});
  }
  if (auto decoded = config::DecodeYamlFile(paths::CertConfigYaml(), types::Rules()); decoded) {
    g.config = std::move(decoded->config);
  } else {
    g.unread.push_back({Health::unknown, decoded.error().message()});
  }
  gatherStore(g);
  g.holder = lock::Holder(paths::LockFile());
  if (!g.holder)
    g.unread.push_back({Health::unknown, "cannot tell whether the agent runs: " + g.holder.error().message()});
  if (auto reports = fs::Entries(paths::Outbox()); reports) {
    g.reportsWaiting = static_cast<std::int64_t>(reports->size());
  } else {
    g.unread.push_back({Health::unknown, reports.error().message()});
  }
  // Drift is worked out once per distinct (path, hash), so installations that recorded the same
  // file with the same hash read it only once.
  for (const auto& rec : g.state.installations) {
    for (const auto& d : rec.destinations) {
      if (!g.drift.count({d.path, d.sha256})) g.drift[{d.path, d.sha256}] = drift(d);
    }
  }
  // Windows bindings are looked up only when a certificate store exists; a certificate with no
  // stored file is passed an empty path.
  if (certstore::Available()) {
    for (const auto& entry : g.config.Certificates) {
      if (g.bindings.count(entry.ID)) continue;  // only the first entry of an id is used
      auto s = g.stored.find(entry.ID);
      g.bindings[entry.ID] = WindowsBindings(machine::Real(), entry, s == g.stored.end() ? "" : s->second.cert);
    }
  }
  return g;
}

// Depends only on g and now, so the same input always gives the same judgment. Findings begin with
// the sources Gather could not read.
Judged Judge(const Gathered& g, std::int64_t now) {
  Judged j;
  j.now = now;
  j.findings = g.unread;
  j.holder = g.holder;
  j.lastPoll = g.state.lastPoll;
  j.lastHeartbeat = g.state.lastHeartbeat;
  j.reportsWaiting = g.reportsWaiting;
  if (j.reportsWaiting > 0) {
    j.findings.push_back({Health::warning, std::to_string(j.reportsWaiting) + " reports waiting to be sent"});
  }
  // Poll silence is judged only when the lock shows a holder. Example: started 1000, lastPoll 0,
  // now 1500: 500 < 600, so no finding; at now 1600 it is critical.
  if (g.holder && *g.holder != 0) {
    // Right after a start the first poll may still be on its way.
    std::int64_t since = std::max(g.state.lastPoll, g.state.started);
    if (since == 0 || now - since >= kPollSilence)
      j.findings.push_back({Health::critical, "no successful poll for 10 minutes"});
  }
  // Every certificate configured or stored, in id order; only the first entry of an id is used.
  std::set<std::int64_t> ids;
  for (const auto& c : g.config.Certificates) ids.insert(c.ID);
  for (const auto& [id, files] : g.stored) ids.insert(id);
  for (const auto& i : g.state.installations) ids.insert(i.certificate);
  for (auto id : ids) {
    const config::CertificateConfig* entry = nullptr;
    for (const auto& c : g.config.Certificates)
      if (c.ID == id && !entry) entry = &c;
    judgeCertificate(j, g, id, entry);
  }
  // The overall health is the worst level among all findings.
  for (const auto& f : j.findings) j.health = worst(j.health, f.level);
  return j;
}

// Both the JSON and the text lines are always built. ordered_json keeps keys in insertion order,
// and the replace error handler keeps invalid UTF-8 in a path from making dump throw.
std::string Render(const Judged& j, Format format) {
  std::vector<std::string> lines;
  Json agent = renderAgent(j, lines);
  Json certs = Json::array();
  for (const auto& c : j.certificates) certs.push_back(renderCertificate(c, lines));
  if (format == Format::json) {
    Json problems = Json::array();
    for (const auto& f : j.findings) {
      problems.push_back({{"level", text::LowerAscii(healthWord(f.level))}, {"text", f.text}});
    }
    Json doc;
    doc["status"] = text::LowerAscii(healthWord(j.health));
    doc["exit_status"] = static_cast<int>(j.health);
    doc["problems"] = problems;
    doc["agent"] = agent;
    doc["certificates"] = certs;
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  std::string summary = healthWord(j.health);
  // The most serious first, as a monitoring system shows only the first line.
  std::vector<Finding> sorted = j.findings;
  // A stable sort keeps findings of equal level in the order they were found.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Finding& a, const Finding& b) {
    return static_cast<int>(a.level) > static_cast<int>(b.level);
  });
  for (size_t i = 0; i < sorted.size(); ++i) summary += (i == 0 ? ": " : "; ") + sorted[i].text;
  // With no findings the summary counts certificates, as in "...: 2 certificates, nothing to
  // report".
  if (sorted.empty()) summary += ": " + std::to_string(j.certificates.size()) + " certificates, nothing to report";
  std::string all = summary + "\n";
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// If the base directory cannot be set up, one UNKNOWN line is printed and nothing is gathered.
// Otherwise the judged health is returned.
Health Run(Format format) {
  if (auto st = bootstrap::InitBaseDir(); !st) {
    out::Line("UNKNOWN: " + st.error().message());
    return Health::unknown;
  }
  const std::int64_t now = unixNow();
  const Judged judged = Judge(Gather(), now);
  out::Raw(Render(judged, format));
  return judged.health;
}

// Gathers the stored files alone, with no state, configuration, lock or outbox. Certificates whose
// file does not parse are left out of the map.
std::map<std::int64_t, std::int64_t> StoredNotAfter() {
  Gathered g;
  gatherStore(g);
  std::map<std::int64_t, std::int64_t> times;
  for (const auto& c : Judge(g, unixNow()).certificates) {
    if (c.info) times[c.id] = c.info->notAfter;
  }
  return times;
}

// An outbox that cannot be listed counts as 0 reports.
std::int64_t ReportsWaiting() {
  auto reports = fs::Entries(paths::Outbox());
  return reports ? static_cast<std::int64_t>(reports->size()) : 0;
}

}  // namespace status
