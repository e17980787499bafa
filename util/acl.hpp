// Who may open the agent's secrets: keys, the token, the logs. On Windows an access-control
// list that lets only SYSTEM (the service account) and the administrators in; on POSIX the
// permission bits, with files written 0600.
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace acl {

// Create directory `path` with all missing parents. On Windows each directory made here gets
// the protected DACL "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" (full control for SYSTEM and
// Administrators, nothing inherited), which the files made inside inherit; on POSIX it is
// fs::MakeDirs (bits 0700, the files inside being 0600).
util::Status MakeProtectedDirs(const std::string& path);

// When directory `path` exists and its DACL grants anyone but SYSTEM and Administrators,
// replace that DACL with the protected one above; return whether it was replaced. On POSIX
// nothing is changed and the result is false: each file's own bits keep it private there.
util::Result<bool> Protect(const std::string& path);

// Return whether users other than the owner can read what `path` holds. Windows: its DACL
// grants reading to BUILTIN\Users, Authenticated Users or Everyone (a folder's files inherit
// it). POSIX: a file's group or other read bit; a directory's bits let others list only the
// names inside, not read them, so a directory never counts.
util::Result<bool> ReadableByOthers(const std::string& path);

// Return the first of `root` and the entries below it that ReadableByOthers finds readable,
// or nothing (also when `root` does not exist).
util::Result<std::optional<std::string>> FirstReadableByOthers(const std::string& root);

}  // namespace acl
