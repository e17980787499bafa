// No event log here: a service's standard output and error already reach the journal,
// and the log file holds every line.
#include "util/eventlog.hpp"

namespace eventlog {

util::Status Open(const std::string&) { return {}; }
void Write(unsigned, Type, std::string_view) {}

}  // namespace eventlog
