// The event IDs of what the agent writes to the Windows Application log, fixed so that
// monitoring can filter on them (README, "Monitoring"). The message file shows IDs 1 to 1000.
#pragma once

#include "util/eventlog.hpp"

namespace events {

inline constexpr unsigned kStarted = 1;              // information: the agent started
inline constexpr unsigned kStopped = 2;              // information: the agent stopped
inline constexpr unsigned kAlreadyRunning = 3;       // error: another agent holds the folder's lock
inline constexpr unsigned kTaskFailed = 10;          // error: a task failed (its id, type and error)
inline constexpr unsigned kInstallationFailed = 11;  // error: one installation of a task failed
// At start-up: an installation cut off by a kill put back (information), or not (error).
inline constexpr unsigned kRollback = 20;
// Kept for a destination found changed since it was installed (reported by "status" today).
inline constexpr unsigned kDrift = 30;
// error: kept reports dropped unsent, the outbox being full (the tasks named)
inline constexpr unsigned kReportsDropped = 40;
inline constexpr unsigned kError = eventlog::kErrorLine;  // error: any other error line

}  // namespace events
