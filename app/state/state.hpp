// The agent's state file below data/: when it last polled and sent a heartbeat, the tasks it ran,
// and each installation's last result with what it wrote to each file destination. The agent
// records into it as it works; `status` and the metrics read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/config/config.hpp"
#include "util/error.hpp"

namespace state {

// A file an installation wrote, and the SHA-256 (hexadecimal) of what it wrote there.
struct Destination {
  std::string key;  // the config key that names it ("cert_path", ...)
  std::string path;
  std::string sha256;
};

// One installation's last run. Times are Unix times in seconds; 0 means never.
struct Installation {
  std::int64_t certificate = 0;
  std::string id;
  std::string type;
  bool ok = false;
  std::int64_t time = 0;
  std::string error;  // the first line of the failure
  std::int64_t lastSuccess = 0;
  std::vector<Destination> destinations;  // as the last success left them
};

struct State {
  std::int64_t started = 0;
  std::int64_t lastPoll = 0;       // the last poll the server answered
  std::int64_t lastHeartbeat = 0;  // the last heartbeat the server accepted
  std::vector<Installation> installations;
  // Tasks run by (type, status), counted since the agent started.
  std::map<std::pair<std::string, std::string>, std::int64_t> tasks;
};

// Return the state kept in the file at `path`: an empty state when there is no file, an error
// when it cannot be read or is not a state file.
util::Result<State> Read(const std::string& path);

// Return the destinations of installation `inst` (config::Destinations by the rule of its type),
// in the order of their key names, with the SHA-256 of what each holds now; a file that cannot
// be read is left out.
std::vector<Destination> HashDestinations(const config::Installation& inst);

// From now on record into the state file at `path`, keeping the installations it holds.
void Begin(const std::string& path);
// Record a poll the server answered, a heartbeat it accepted, a task run to `status` (the end
// of a task: written at once).
void RecordPoll();
void RecordHeartbeat();
void RecordTask(const std::string& type, const std::string& status);
// Record the outcome of installation `inst` of certificate `certificate`: success, or the
// failure `error`; a success also records its destinations as they are now. Written within a
// second, and at the task's end.
void RecordInstallation(std::int64_t certificate, const config::Installation& inst, const util::Status& outcome);
// Write what has been recorded and not written yet (at a stop).
void Flush();
// Return what has been recorded.
State Snapshot();

}  // namespace state
