/*
 * Keeps a crash-recovery journal for one installation. The journal is a text file, written
 * atomically into a protected folder, that records the files the installation replaces with their
 * side names, the registry values it sets with their previous contents, and the certificates and
 * key containers it adds. A live Journal removes its file when destroyed, so a file that remains
 * belongs to a process that ended first. RollBackAll vets each remaining file, then either undoes
 * an unended installation last first or removes only an ended one's side files; Forget deletes a
 * handled file.
 */
#include "app/journal/journal.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "util/acl.hpp"
#include "util/certstore.hpp"
#include "util/fs.hpp"
#include "util/replace.hpp"
#include "util/syserror.hpp"
#include "util/text.hpp"
#include "util/trust.hpp"
#include "util/utf8path.hpp"

namespace journal {
namespace {

// Decode rejects any file whose first line differs from this.
constexpr std::string_view kMagic = "vastrel-journal 1";
constexpr std::string_view kSuffix = ".journal";

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, in lower case: byte 200 gives "c8".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A registry value in a journal line: "-" for none, else its type, a colon and its bytes in hex.
std::string valueText(const registry::Value& v) {
  return v.exists ? std::to_string(v.type) + ":" + hexOf(v.data) : std::string("-");
}

util::Result<registry::Value> valueOf(std::string_view s) {
  // The "-" that valueText writes for an absent value reads back as a default Value.
  if (s == "-") return registry::Value{};
  auto colon = s.find(':');
  // Needs a colon and an even count of hex digits after it: "4:0a00" reads as type 4 with the
  // bytes 0x0A and 0x00, while "4:0a0" fails.
  if (colon == std::string_view::npos || (s.size() - colon - 1) % 2 != 0) return util::Fail("bad registry value");
  registry::Value v{true, 0, {}};
  auto [end, ec] = std::from_chars(s.data(), s.data() + colon, v.type);
  // The type must fill everything before the colon, so "4x:00" and ":00" both fail.
  if (ec != std::errc() || end != s.data() + colon) return util::Fail("bad registry value");
  for (std::size_t i = colon + 1; i < s.size(); i += 2) {
    unsigned byte = 0;
    auto [e2, ec2] = std::from_chars(s.data() + i, s.data() + i + 2, byte, 16);
    if (ec2 != std::errc() || e2 != s.data() + i + 2) return util::Fail("bad registry value");
    v.data += static_cast<char>(byte);
  }
  return v;
}

util::Result<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one decimal number, so empty text or "12x" fails.
  if (ec != std::errc() || end != s.data() + s.size()) return util::Fail("not a number: " + std::string(s));
  return v;
}

// One agent writes into a folder (the lock sees to it): the time and a counter tell its
// journals apart, and the task id leads for whoever reads the folder.
std::string uniqueName(std::int64_t taskId) {
  // The counter tells apart names made within one clock tick, such as two journals of the same
  // task.
  static std::atomic<unsigned long> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return std::to_string(taskId) + "-" + std::to_string(now) + "-" + std::to_string(++counter) + std::string(kSuffix);
}

}  // namespace

// Writes one "key value" line per field after the magic line. Each target, registry or store line
// opens a group that the lines after it fill, and "end" closes the text, so a file without it
// reads as cut short.
std::string Encode(const Entry& e) {
  std::string t = std::string(kMagic) + "\n";
  t += "task " + std::to_string(e.task.id) + "\n";
  t += "certificate " + std::to_string(e.task.certificateId) + "\n";
  // Text fields are percent-escaped, and Decode unescapes every value, numbers and flags included.
  t += "installation " + text::PercentEscape(e.installationId) + "\n";
  t += "type " + text::PercentEscape(e.installationType) + "\n";
  t += std::string("ended ") + (e.ended ? "1" : "0") + "\n";
  for (const auto& d : e.destinations) {
    t += "target " + text::PercentEscape(d.target) + "\n";
    t += std::string("existed ") + (d.existed ? "1" : "0") + "\n";
    t += "temporary " + text::PercentEscape(d.temporary) + "\n";
    t += "backup " + text::PercentEscape(d.backup) + "\n";
  }
  for (const auto& v : e.values) {
    t += "registry " + text::PercentEscape(v.key) + "\n";
    t += "value-name " + text::PercentEscape(v.name) + "\n";
    t += "previous " + valueText(v.previous) + "\n";
  }
  for (const auto& c : e.stores) {
    t += "store " + text::PercentEscape(c.store) + "\n";
    t += "thumbprint " + text::PercentEscape(c.thumbprint) + "\n";
    t += std::string("store-existed ") + (c.existed ? "1" : "0") + "\n";
  }
  t += "end\n";
  return t;
}

// Every line must end in a line feed, and the first must be the magic line. Reading stops at "end"
// and ignores anything after it; empty text, or text without "end", is cut short.
util::Result<Entry> Decode(std::string_view text) {
  Entry e;
  bool sawEnd = false;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return util::Fail("the journal is cut short");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (++lineNo == 1) {
      if (line != kMagic) return util::Fail("not a journal");
      continue;
    }
    if (line == "end") {
      sawEnd = true;
      break;
    }
    auto sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    // The key is the text up to the first space; a line with no space has an empty value.
    std::string_view raw = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto value = text::PercentUnescape(raw);
    if (!value) return util::Fail("line " + std::to_string(lineNo) + ": bad escape");
    auto fail = [&](const std::string& why) { return util::Fail("line " + std::to_string(lineNo) + ": " + why); };
    if (key == "task" || key == "certificate") {
      auto n = number(*value);
      if (!n) return fail(n.error().message());
      (key == "task" ? e.task.id : e.task.certificateId) = *n;
    } else if (key == "installation") {
      e.installationId = *value;
    } else if (key == "type") {
      e.installationType = *value;
    } else if (key == "ended") {
      // Only "1" is true; any other text, empty text included, reads as false.
      e.ended = *value == "1";
    } else if (key == "target") {
      // A target line starts a new destination, and the existed, temporary and backup lines after
      // it fill that destination, so their order in the file matters.
      e.destinations.push_back({*value, false, "", ""});
    } else if (key == "existed" || key == "temporary" || key == "backup") {
      if (e.destinations.empty()) return fail(std::string(key) + " before any target");
      auto& d = e.destinations.back();
      if (key == "existed") d.existed = *value == "1";
      if (key == "temporary") d.temporary = *value;
      if (key == "backup") d.backup = *value;
    } else if (key == "registry") {
      e.values.push_back({*value, "", {}});
    } else if (key == "value-name" || key == "previous") {
      if (e.values.empty()) return fail(std::string(key) + " before any registry key");
      if (key == "value-name") {
        e.values.back().name = *value;
      } else {
        auto v = valueOf(*value);
        if (!v) return fail(v.error().message());
        e.values.back().previous = std::move(*v);
      }
    } else if (key == "store") {
      e.stores.push_back({*value, "", false});
    } else if (key == "thumbprint" || key == "store-existed") {
      if (e.stores.empty()) return fail(std::string(key) + " before any store");
      if (key == "thumbprint") e.stores.back().thumbprint = *value;
      if (key == "store-existed") e.stores.back().existed = *value == "1";
    } else {
      // An unknown key fails the whole decode rather than being skipped.
      return fail("unknown key \"" + std::string(key) + "\"");
    }
  }
  if (!sawEnd) return util::Fail("the journal is cut short");
  return e;
}

// Owns the journal file: when a State with a path set is destroyed, the file is removed and any
// error is ignored.
struct Journal::State {
  std::string path;
  Entry entry;
  ~State() {
    if (!path.empty()) (void)fs::RemoveAll(path);
  }
};

Journal::Journal(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from Journal holds no State, so its destruction removes no file; Path and MarkEnded need
// a Journal that still holds one.
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

util::Result<Journal> Journal::Begin(const std::string& dir, const Entry& entry) {
  TRY(acl::MakeProtectedDirs(dir));
  auto s = std::make_unique<State>();
  std::string path = fs::Join(dir, uniqueName(entry.task.id));
  // The path is set on the State only after the write succeeds, so a failed write leaves no State
  // that would remove a file at that path.
  TRY(fs::WriteFileAtomic(path, Encode(entry)));
  s->path = std::move(path);
  // The entry is copied so that MarkEnded can write it again in full.
  s->entry = entry;
  return Journal(std::move(s));
}

util::Status Journal::MarkEnded() {
  s_->entry.ended = true;
  // Rewrites the whole file with ended set; RollBackAll then keeps what the installation put at
  // its targets and removes only its side files.
  return fs::WriteFileAtomic(s_->path, Encode(s_->entry));
}

const std::string& Journal::Path() const { return s_->path; }

namespace {

// Return the paths of the journal files in folder `dir`.
std::vector<std::string> journalFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  const auto root = utf8path::ToPath(dir);
  // The error code is not checked, so a folder that cannot be listed yields no files.
  for (const auto& item : std::filesystem::directory_iterator(root, ec)) {
    std::string name = utf8path::ToText(item.path().filename());
    if (name.ends_with(kSuffix)) files.push_back(fs::Join(dir, name));
  }
  return files;
}

}  // namespace

// Collects every target, temporary and backup path named in the folder's journals; unreadable or
// undecodable files are skipped, and no trust check is made.
std::vector<std::string> Referenced(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& file : journalFiles(dir)) {
    auto text = fs::ReadFile(file);
    if (!text) continue;
    auto entry = Decode(*text);
    if (!entry) continue;
    for (const auto& d : entry->destinations) {
      for (const std::string* p : {&d.target, &d.temporary, &d.backup}) {
        if (!p->empty()) paths.push_back(*p);
      }
    }
  }
  return paths;
}

namespace {

// Return whether `path` names one of `allowed`'s destinations, as written or once links are
// resolved on either side.
bool isDestination(const std::string& path, const std::vector<std::string>& destinations,
                   const std::vector<std::string>& resolved) {
  // The path is first compared as written, after fs::Clean; only when that finds nothing is it
  // resolved and matched against the resolved destinations, and an unresolvable path matches
  // nothing.
  const std::string clean = fs::Clean(path);
  for (const auto& d : destinations) {
    if (fs::Clean(d) == clean) return true;
  }
  auto mine = fs::Resolved(path);
  return mine && std::find(resolved.begin(), resolved.end(), *mine) != resolved.end();
}

// Return what is wrong with side file `side` of `target`, or nothing: it must be a name the
// agent gives beside the target, and a regular file itself (not a folder, not a link) or absent.
std::optional<std::string> sideProblem(const std::string& target, const std::string& side, const char* what) {
  if (side.empty()) return std::nullopt;
  if (!fs::IsSideName(target, side)) {
    return std::string(what) + " " + side + " is not a name the agent gives beside " + target;
  }
  std::error_code ec;
  auto st = std::filesystem::symlink_status(utf8path::ToPath(side), ec);
  // Absence is tested before the error code, so a missing side file passes whatever the call
  // reported.
  if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return std::string(what) + " " + side + ": " + ec.message();
  if (st.type() != std::filesystem::file_type::regular) {
    return std::string(what) + " " + side + " is " +
           (st.type() == std::filesystem::file_type::directory ? "a folder"
            : st.type() == std::filesystem::file_type::symlink ? "a symbolic link"
                                                               : "not a regular file");
  }
  return std::nullopt;
}

}  // namespace

// Checks in order: whether trust::CheckChain, up to allowed.top, finds that another account could
// have written the file; whether each target is a declared destination; then its side files. The
// first problem found is returned as text.
std::optional<std::string> Untrusted(const std::string& file, const Entry& e, const Allowed& allowed) {
  auto finding = trust::CheckChain(file, allowed.top);
  if (!finding) return "cannot tell who could have written it: " + finding.error().message();
  if (*finding) return (*finding)->problem + ", so another account could have written it";
  std::vector<std::string> resolved;
  // Destinations that cannot be resolved are left out of this list but can still match as written.
  for (const auto& d : allowed.destinations) {
    if (auto r = fs::Resolved(d)) resolved.push_back(*r);
  }
  for (const auto& d : e.destinations) {
    if (!isDestination(d.target, allowed.destinations, resolved)) {
      return "it names " + d.target + ", which certificates.yaml does not name as a destination";
    }
    if (auto p = sideProblem(d.target, d.temporary, "temporary file")) return p;
    if (auto p = sideProblem(d.target, d.backup, "backup")) return p;
  }
  return std::nullopt;
}

// Undoes the entry's registry and store changes, last first; every step is tried, and the first
// failure is returned.
util::Status PutBackSystem(const Entry& e) {
  util::Status first;
  auto keep = [&](util::Status s) {
    if (!s && first) first = std::move(s);
  };
  for (auto it = e.values.rbegin(); it != e.values.rend(); ++it) keep(registry::Write(it->key, it->name, it->previous));
  for (auto it = e.stores.rbegin(); it != e.stores.rend(); ++it) {
    // A certificate or key that was present before the installation stays.
    if (it->existed) continue;
    // An empty store name stands for a key container, which is removed by thumbprint.
    if (it->store.empty()) {
      keep(certstore::RemoveKey(it->thumbprint));
    } else {
      // Any store name other than the machine My store's is taken as the directory service store.
      const auto s = it->store == certstore::Name(certstore::Store::machineMy) ? certstore::Store::machineMy
                                                                               : certstore::Store::directoryService;
      keep(certstore::Remove(s, it->thumbprint));
    }
  }
  return first;
}

// Joins what the entry touched with ", ", as in "C:\a.pem, HKLM\K value V, certificate T in store
// S".
std::string Targets(const Entry& e) {
  std::string out;
  auto add = [&](const std::string& t) { out += (out.empty() ? "" : ", ") + t; };
  for (const auto& d : e.destinations) add(d.target);
  for (const auto& v : e.values) add("HKLM\\" + v.key + " value " + v.name);
  for (const auto& c : e.stores) {
    add(c.store.empty() ? "key container " + c.thumbprint : "certificate " + c.thumbprint + " in store " + c.store);
  }
  return out;
}

// Each journal file in `dir` yields one Recovered, whether it was refused, unreadable or rolled
// back; no file is deleted here, since the caller does that with Forget.
std::vector<Recovered> RollBackAll(const std::string& dir, const Allowed& allowed) {
  std::vector<Recovered> found;
  for (const auto& file : journalFiles(dir)) {
    Recovered r;
    r.path = file;
    // Who could have written it comes first: another account's file is not even read.
    if (auto finding = trust::CheckChain(r.path, allowed.top); !finding || *finding) {
      r.refused = finding ? (*finding)->problem + ", so another account could have written it"
                          : "cannot tell who could have written it: " + finding.error().message();
      found.push_back(std::move(r));
      continue;
    }
    auto text = fs::ReadFile(r.path);
    // A file that cannot be read or decoded keeps its error in status, next to a default entry.
    if (!text) {
      r.status = util::Fail(text.error());
      found.push_back(std::move(r));
      continue;
    }
    auto entry = Decode(*text);
    if (!entry) {
      r.status = util::Fail(util::Wrap(r.path, entry.error()));
      found.push_back(std::move(r));
      continue;
    }
    r.entry = std::move(*entry);
    if ((r.refused = Untrusted(r.path, r.entry, allowed))) {
      found.push_back(std::move(r));
      continue;
    }
    // Last replaced first, as a failed installation puts its files back.
    for (auto it = r.entry.destinations.rbegin(); it != r.entry.destinations.rend(); ++it) {
      // For an unended installation, each file is put back as it was; the first failure is kept
      // while the rest still run, and the registry and store changes are undone after the files.
      if (!r.entry.ended) {
        if (auto put = fs::PutBack(*it); !put && r.status) r.status = put;
        continue;
      }
      // What the ended installation left at the target stays: only its side files go.
      for (const std::string* side : {&it->temporary, &it->backup}) {
        if (side->empty()) continue;
        if (auto removed = fs::RemoveFile(*side); !removed && r.status) r.status = removed;
      }
    }
    // What an ended installation set in the registry and the stores stays.
    if (!r.entry.ended) {
      if (auto put = PutBackSystem(r.entry); !put && r.status) r.status = put;
    }
    found.push_back(std::move(r));
  }
  // Sorted by task id, then by path; refused or undecoded journals sort by a default entry's task
  // id.
  std::sort(found.begin(), found.end(), [](const Recovered& a, const Recovered& b) {
    return a.entry.task.id != b.entry.task.id ? a.entry.task.id < b.entry.task.id : a.path < b.path;
  });
  return found;
}

// Removes the journal file itself, once its recovery has been handled.
util::Status Forget(const Recovered& r) { return fs::RemoveFile(r.path); }

}  // namespace journal
