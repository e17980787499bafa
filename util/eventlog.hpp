// The platform's event log (the Windows Application log); elsewhere there is none and
// writing to it does nothing.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace eventlog {

enum class Type { information, error };

// Start writing events under the source `source`; return the failure to reach the log.
// Call once, before any thread writes.
util::Status Open(const std::string& source);
// The event ID of an error line that has no ID of its own.
inline constexpr unsigned kErrorLine = 100;

// Write `text` as one event of type `type` with event ID `id` (1 to 1000) once the log is open;
// a failed write is ignored.
void Write(unsigned id, Type type, std::string_view text);

}  // namespace eventlog
