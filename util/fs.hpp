// File-system helpers on plain path texts, with errors as values; files are read and written
// through fs::File (util/file.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/file.hpp"

namespace fs {

// Return `a` and `b` joined with the platform separator, normalised lexically
// (repeated separators, "." and ".." elements resolved; empty elements skipped).
std::string Join(std::string_view a, std::string_view b);
// Return `path` normalised lexically, with the platform separator.
std::string Clean(std::string_view path);
// Return true when a status query of `path` succeeds (file or directory).
bool Exists(const std::string& path);
// Return true when a status query of `path` finds an entry (of any kind), false when the file
// system reports that none exists, or the query's error ("stat <path>: <reason>") otherwise.
util::Result<bool> Stat(const std::string& path);
// Return true when `path` is a folder (links followed); false when it is not or cannot be asked.
bool IsDirectory(const std::string& path);
// The most ReadFile reads: every file the agent reads whole (its own data, certificates, keys,
// keystores, the configuration) is far smaller, so a larger one is refused rather than held.
inline constexpr std::size_t kReadLimit = std::size_t{64} << 20;
// Return the whole content of the file at `path`; "read <path>: larger than 64 MiB" past kReadLimit.
util::Result<std::string> ReadFile(const std::string& path);
// Write `content` to `path` whole (created or truncated) with permission bits 0600.
util::Status WriteFile(const std::string& path, std::string_view content, FinalLink link = FinalLink::follow);
// Write `content` to `path` through a new file beside it (permission bits `mode`, 0600 unless
// given, less the file-creation mask) that is flushed to disk and then renamed over `path`, and
// flush the folder: `path` holds either what it held before or all of `content`, never a part of
// it, also when the disk is full or the power fails.
// A symbolic link at `path` is refused. Errors name `path` ("write <path>: <reason>"); the new
// file is gone again after every failure.
util::Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode = 0600);
// Return a path in the folder of `path` for a temporary file that stands for it (a name that
// no other call in this process returns).
std::string TempBeside(const std::string& path);
// Return the temporary files of TempBeside in folder `folder` whose process no longer runs (a
// write cut off by a kill), sorted; files of this process and of running ones are left out.
std::vector<std::string> UnfinishedWrites(const std::string& folder);
// Return the names of the entries of folder `dir`, in no order; none when it does not exist.
util::Result<std::vector<std::string>> Entries(const std::string& dir);
// Return `folder` and every folder below it, symbolic links below it not followed; empty when
// `folder` is no folder.
std::vector<std::string> FoldersBelow(const std::string& folder);
// Flush the file at `path` to disk.
util::Status SyncFile(const std::string& path);
// Flush directory `path` to disk, so that files created, renamed or removed in it stay so
// (on Windows a rename by Rename or WriteFileAtomic is written through instead).
util::Status SyncDir(const std::string& path);
// Return the bytes free for this process on the disk that holds `path`.
util::Result<std::uint64_t> FreeSpace(const std::string& path);
// Create directory `path` with all missing parents, each with permission bits 0700 whatever the
// umask and flushed into its parent.
util::Status MakeDirs(const std::string& path);
// Return an error when `path`, or a directory between `root` and it, is a symbolic link
// (`root` itself may be one); elements that do not exist yet are no concern.
util::Status RefuseLinks(const std::string& root, const std::string& path);
// Return `path` with every symbolic link on it resolved (what does not exist yet kept as
// written), or the failure to resolve it.
util::Result<std::string> Resolved(const std::string& path);
// Remove `path` with everything inside it.
util::Status RemoveAll(const std::string& path);
// Rename `from` to `to` (replacing a file at `to`); on Windows the rename is on disk when this returns.
util::Status Rename(const std::string& from, const std::string& to);

}  // namespace fs
