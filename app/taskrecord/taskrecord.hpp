// The record of a task taken: written below data/ the moment the loop takes a task, kept up to
// date as each installation ends and when the task's report is ready, and removed once the report
// is kept in the outbox or taken by the server. A record found at start-up belongs to an agent
// that stopped before its task was reported: start-up reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace taskrecord {

// An installation of the task that has ended.
struct Installation {
  std::string id;
  std::string type;
  bool succeeded = false;
};

struct Record {
  std::int64_t taskId = 0;
  std::int64_t certificateId = 0;
  std::string taskType;
  std::vector<Installation> installations;  // in the order they ended
  // The task's report (its JSON) once the task has ended; empty while it runs.
  std::string response;
};

// Return `r` as the record file's text: "key value" lines, bytes up to 0x20 (the blank), 0x7f and "%"
// written as "%XX".
std::string Encode(const Record& r);
// Return the record of text `text`, or why it cannot be read.
util::Result<Record> Decode(std::string_view text);

// Return the file of task `taskId`'s record in folder `folder`.
std::string PathOf(const std::string& folder, std::int64_t taskId);

// Write `r` into folder `folder` (made when missing), atomically and flushed.
util::Status Write(const std::string& folder, const Record& r);

// Remove the record of task `taskId` from folder `folder`; none there is no error.
util::Status Remove(const std::string& folder, std::int64_t taskId);

// One record file found in a folder.
struct Found {
  std::string path;
  util::Result<Record> record;
};

// Return every record in folder `folder`, by task id; none when the folder does not exist.
std::vector<Found> ReadAll(const std::string& folder);

}  // namespace taskrecord
