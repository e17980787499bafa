// Inside the state module (and its tests): the file's JSON and the recorder with its clock given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state/state.hpp"

namespace state {

// Return `s` as the state file's JSON text.
std::string Encode(const State& s);
// Return the state held by JSON text `text`, or why it is not a state file.
util::Result<State> Decode(std::string_view text);

// The least time between two writes of times and counts.
inline constexpr std::int64_t kWriteEverySeconds = 30;
// The least time between two writes of installation results during a task: a task of thousands
// of installations writes the file once a second, not once for each, and once at its end.
inline constexpr std::int64_t kResultsEverySeconds = 1;

// Records into one state file; `now` gives the Unix time in seconds. Safe to call from the
// loop and the heartbeat thread at once.
class Recorder {
 public:
  Recorder(std::string path, std::function<std::int64_t()> now);
  void Poll();
  void Heartbeat();
  // A task ended: written at once, with the results recorded during it.
  void Task(const std::string& type, const std::string& status);
  void Installation(state::Installation record);
  // Write what is not written yet.
  void Flush();
  State Snapshot();

 private:
  // Write the state when `urgent`, when installation results wait and the last write is
  // kResultsEverySeconds old, or when it is kWriteEverySeconds old; else keep it for later.
  void save(bool urgent);

  std::string path_;
  std::function<std::int64_t()> now_;
  std::mutex mu_;
  State state_;
  std::string written_;  // the text last written
  std::int64_t lastWrite_ = 0;
  bool resultsWaiting_ = false;  // installation results not written yet
  // Where each installation's record is in state_.installations, by certificate and id.
  std::map<std::pair<std::int64_t, std::string>, std::size_t> index_;
};

}  // namespace state
