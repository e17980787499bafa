/*
 * Records the agent's run state (start time, last poll and heartbeat, task counts by type and
 * status, and the last result of each installation) in a Recorder that writes it as indented JSON
 * to a state file. Begin creates the one process-wide Recorder; the Record functions, Flush and
 * Snapshot do nothing or give an empty State before it. Each Recorder method takes the mutex,
 * updates state_ and calls save, which decides whether to write now or wait. Only installations
 * are read back from an earlier file, through Decode, which accepts what Encode writes.
 */
#include "app/state/state.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/installers/types/types.hpp"
#include "app/state/state_internal.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/sha256.hpp"

namespace state {
namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// Empty until Begin; a later Begin replaces and destroys the recorder held here.
std::unique_ptr<Recorder>& recorder() {
  static std::unique_ptr<Recorder> r;
  return r;
}

}  // namespace

std::string Encode(const State& s) {
  // An ordered object keeps keys in insertion order, so the same state always gives the same text,
  // which save relies on to skip unchanged writes.
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["started"] = s.started;
  j["last_poll"] = s.lastPoll;
  j["last_heartbeat"] = s.lastHeartbeat;
  j["installations"] = nlohmann::ordered_json::array();
  for (const auto& i : s.installations) {
    nlohmann::ordered_json d = nlohmann::ordered_json::array();
    for (const auto& dest : i.destinations)
      d.push_back({{"key", dest.key}, {"path", dest.path}, {"sha256", dest.sha256}});
    j["installations"].push_back({{"certificate", i.certificate},
                                  {"id", i.id},
                                  {"type", i.type},
                                  {"ok", i.ok},
                                  {"time", i.time},
                                  {"error", i.error},
                                  {"last_success", i.lastSuccess},
                                  {"destinations", d}});
  }
  j["tasks"] = nlohmann::ordered_json::array();
  for (const auto& [key, count] : s.tasks)
    j["tasks"].push_back({{"type", key.first}, {"status", key.second}, {"count", count}});
  // Text that is not UTF-8 (a path from the configuration) is kept as replacement characters.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

util::Result<State> Decode(std::string_view text) {
  // With exceptions off the parser gives a discarded value instead of throwing on bad JSON.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Fail("not a state file: not a JSON object");
  State s;
  try {
    s.started = j.value("started", std::int64_t{0});
    s.lastPoll = j.value("last_poll", std::int64_t{0});
    s.lastHeartbeat = j.value("last_heartbeat", std::int64_t{0});
    for (const auto& i : j.value("installations", nlohmann::json::array())) {
      Installation rec;
      // A missing "certificate" or "id", a missing destination path or sha256, or a missing task
      // field throws from at(), and a wrong type throws from get or value; the catch below turns
      // either into an error.
      rec.certificate = i.at("certificate").get<std::int64_t>();
      rec.id = i.at("id").get<std::string>();
      rec.type = i.value("type", std::string());
      rec.ok = i.value("ok", false);
      rec.time = i.value("time", std::int64_t{0});
      rec.error = i.value("error", std::string());
      rec.lastSuccess = i.value("last_success", std::int64_t{0});
      for (const auto& d : i.value("destinations", nlohmann::json::array())) {
        rec.destinations.push_back(
            {d.value("key", std::string()), d.at("path").get<std::string>(), d.at("sha256").get<std::string>()});
      }
      s.installations.push_back(std::move(rec));
    }
    for (const auto& t : j.value("tasks", nlohmann::json::array())) {
      s.tasks[{t.at("type").get<std::string>(), t.at("status").get<std::string>()}] = t.at("count").get<std::int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(std::string("not a state file: ") + e.what());
  }
  return s;
}

util::Result<State> Read(const std::string& path) {
  bool exists = false;
  TRY_ASSIGN(exists, fs::Stat(path));
  // A missing file is no error: it gives an empty State.
  if (!exists) return State{};
  std::string text;
  TRY_ASSIGN(text, fs::ReadFile(path));
  auto s = Decode(text);
  if (!s) return util::Fail(util::Wrap(path, s.error()));
  return s;
}

std::vector<Destination> HashDestinations(const config::Installation& inst) {
  auto written = config::Destinations(types::Rules(), inst);
  // In the order of the key names, as the file has always kept them.
  std::sort(written.begin(), written.end(),
            [](const config::Destination& a, const config::Destination& b) { return a.key < b.key; });
  std::vector<Destination> out;
  for (const auto& [key, path] : written) {
    // A destination file that cannot be read is left out, so the list holds only files readable at
    // this moment.
    auto content = fs::ReadFile(path);
    if (!content) continue;
    out.push_back({key, path, sha256::Hex(*content)});
  }
  return out;
}

Recorder::Recorder(std::string path, std::function<std::int64_t()> now) : path_(std::move(path)), now_(std::move(now)) {
  // Installations keep their last results across restarts; times and counts begin again.
  if (auto old = Read(path_); old) state_.installations = std::move(old->installations);
  for (std::size_t k = 0; k < state_.installations.size(); ++k) {
    // The index maps (certificate, installation id) to a position in installations; of duplicate
    // pairs in an old file, emplace keeps the first.
    index_.emplace(std::pair{state_.installations[k].certificate, state_.installations[k].id}, k);
  }
  state_.started = now_();
  // Written at once so that the file shows the new start time.
  save(true);
}

void Recorder::Poll() {
  std::lock_guard lock(mu_);
  // The first answer after a start is written at once: until then the file still tells of the last run.
  bool first = state_.lastPoll < state_.started;
  state_.lastPoll = now_();
  save(first);
}

void Recorder::Heartbeat() {
  std::lock_guard lock(mu_);
  state_.lastHeartbeat = now_();
  save(false);
}

void Recorder::Task(const std::string& type, const std::string& status) {
  std::lock_guard lock(mu_);
  ++state_.tasks[{type, status}];
  save(true);
}

void Recorder::Installation(state::Installation record) {
  std::lock_guard lock(mu_);
  record.time = now_();
  if (record.ok) record.lastSuccess = record.time;
  resultsWaiting_ = true;
  // The position offered, the current size, is exactly where push_back places a new record; for a
  // known pair emplace returns the existing position.
  auto [at, added] = index_.emplace(std::pair{record.certificate, record.id}, state_.installations.size());
  if (added) {
    state_.installations.push_back(std::move(record));
  } else {
    auto& old = state_.installations[at->second];
    // On success the new record replaces everything, including the hashed destinations.
    if (!record.ok) {
      // A failure leaves the last success and what it installed as they were.
      record.lastSuccess = old.lastSuccess;
      record.destinations = std::move(old.destinations);
    }
    old = std::move(record);
  }
  save(false);
}

void Recorder::Flush() {
  std::lock_guard lock(mu_);
  save(true);
}

State Recorder::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

void Recorder::save(bool urgent) {
  const std::int64_t now = now_();
  const std::int64_t since = now - lastWrite_;
  // A non-urgent call writes only after kWriteEverySeconds since the last write, or after
  // kResultsEverySeconds when installation results are waiting.
  if (!urgent && since < kWriteEverySeconds && !(resultsWaiting_ && since >= kResultsEverySeconds)) return;
  std::string text = Encode(state_);
  resultsWaiting_ = false;
  // Identical text skips the write and leaves lastWrite_ unchanged.
  if (text == written_) return;
  // After a failed write lastWrite_ and written_ stay as they were, so the next call that reaches
  // this point tries again.
  if (auto st = fs::WriteFileAtomic(path_, text); !st) {
    out::Warning("write state file " + path_ + ": " + st.error().message());
    return;
  }
  written_ = std::move(text);
  lastWrite_ = now;
}

void Begin(const std::string& path) { recorder() = std::make_unique<Recorder>(path, unixNow); }

void RecordPoll() {
  if (recorder()) recorder()->Poll();
}

void RecordHeartbeat() {
  if (recorder()) recorder()->Heartbeat();
}

void RecordTask(const std::string& type, const std::string& status) {
  if (recorder()) recorder()->Task(type, status);
}

void RecordInstallation(std::int64_t certificate, const config::Installation& inst, const util::Status& outcome) {
  if (!recorder()) return;
  Installation rec;
  rec.certificate = certificate;
  rec.id = inst.ID;
  rec.type = inst.Type;
  rec.ok = static_cast<bool>(outcome);
  // A success hashes its destination files now, after the installation; a failure keeps only the
  // first line of its message.
  if (outcome) {
    rec.destinations = HashDestinations(inst);
  } else {
    rec.error = firstLine(outcome.error().message());
  }
  recorder()->Installation(std::move(rec));
}

void Flush() {
  if (recorder()) recorder()->Flush();
}

State Snapshot() { return recorder() ? recorder()->Snapshot() : State{}; }

}  // namespace state
