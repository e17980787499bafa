// What util/fs.cpp and util/replace.cpp ask of the platform (fs_posix.cpp, fs_windows.cpp): its
// path separators, the volume at the start of a Windows path, what a path names itself, and
// which process this is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fs::platform {

// Return the separator that Clean and Join write ('/'; '\\' on Windows).
char Separator();
// Return true when `c` separates the elements of a path ('/'; '\\' too on Windows).
bool IsSeparator(char c);

// Return the length of the start of `path` that Clean keeps as it is and ".." never climbs above
// (on Windows a drive "C:", a share "\\server\share" or a device path "\\?\C:"; nothing on
// POSIX), and set `prefix` to it as Clean writes it.
std::size_t VolumePrefix(std::string_view path, std::string& prefix);

// What a path names itself, a symbolic link at its end not followed.
enum class Entry { missing, link, other };
// Return what `path` names (Windows: a junction counts as a link); an entry that cannot be
// queried counts as missing.
Entry EntryAt(const std::string& path);

// Return this process's id.
unsigned long ProcessId();
// Return true when process `pid` runs (or may: one this process may not ask about counts).
bool ProcessRuns(unsigned long pid);
// Return true when the side file process `pid` named is left over: neither this process nor one
// that runs.
inline bool ProcessGone(unsigned long pid) { return pid != ProcessId() && !ProcessRuns(pid); }

}  // namespace fs::platform
