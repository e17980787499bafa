// What util/replace.cpp asks of the platform (replace_posix.cpp, replace_windows.cpp): where a
// write to a path lands, what of the replaced file is kept beyond its bytes, second names and
// renames. Error texts name the file that is replaced: "chown /x/cert.pem: operation not permitted".
#pragma once

#include <string>
#include <utility>

#include "util/error.hpp"

namespace fs::platform {

// What a replacement keeps of the file it replaces besides its bytes, access lists and
// attributes: its permission bits and owner (POSIX; Windows keeps none of these).
struct Kept {
  bool exists = false;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// Return the file a write to `path` lands on (POSIX: where the symbolic links at its end lead;
// Windows: `path` itself) and what of it is kept; an error when it exists but is not a regular
// file, or cannot be asked about.
util::Result<std::pair<std::string, Kept>> Locate(const std::string& path);

// Give the file `file` the owner in `kept` (POSIX; nothing on Windows); errors name `target`.
util::Status GiveOwner(const std::string& file, const Kept& kept, const std::string& target);

// Set the permission bits of `file` to `mode`, whatever the file-creation mask (POSIX; nothing
// on Windows); errors name `target`.
util::Status GiveMode(const std::string& file, unsigned mode, const std::string& target);

// Give `copy` the permission bits and owner of the file at `from` (POSIX; nothing on Windows).
util::Status GiveOwnerAndModeOf(const std::string& from, const std::string& copy);

// Return true when `link` was made a second name of the file at `existing`; false where the file
// system refuses one.
bool LinkTo(const std::string& existing, const std::string& link);

// Rename `from` over `to` (on Windows written through to disk); errors "rename <to>: <reason>".
util::Status MoveOver(const std::string& from, const std::string& to);

// Return true when `a` and `b` name the same file; false when either is missing.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace fs::platform
