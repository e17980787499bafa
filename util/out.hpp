// Console output: every line goes out in one write, so lines of several threads never mix.
// In service mode there is no console to read: every line also goes to the log file with a
// time stamp, and error lines to the event log as well.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/logfile.hpp"

namespace out {

// How much a line matters: error lines also become error events in the event log.
enum class Level { info, error };

// Write `text` and a line feed to standard output in one piece.
void Line(std::string_view text);
// Write `text` and a line feed to standard error in one piece (at `level`).
void ErrLine(std::string_view text, Level level = Level::error);
// Write `text` to standard output in one piece, unchanged (the caller supplies any line feed).
void Raw(std::string_view text);
// Write "warning: `text`" as ErrLine does, at info level: something failed that the program
// goes on without (a warning is no error event).
void Warning(std::string_view text);
// Write "YYYY/MM/DD HH:MM:SS `text`" and a line feed to standard error, local time (at `level`).
// The levelled logger writes its lines through here.
void LogLine(std::string_view text, Level level = Level::info);
// Write `text` to the service's logs only (the log file, and at error level the event log);
// the console does not show it.
void ServiceLine(std::string_view text, Level level);
// Make the console show UTF-8 text as such and keep line ends as written (a no-op where they already are).
void UseUtf8();

// From now on, copy every line written here to the log file at `path`, each line with its
// time stamp, rotated by `limits`; return the failure to open it.
util::Status EnableLogFile(const std::string& path, logfile::Limits limits = {});

}  // namespace out
