// Whether another account can change what steers the agent: the folders below data/ and the
// journals start-up obeys. The agent runs as root (SYSTEM on Windows); a folder or file that
// another account can change would let that account choose what the agent writes, renames or
// removes, or what it tells the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace trust {

// What lets another account change an entry, and what an administrator changes to stop it.
struct Finding {
  // "folder /opt/a/data belongs to nobody (uid 65534), not to root or the agent's account"
  std::string problem;
  // "chown root /opt/a/data"
  std::string remedy;
};

// Whether a folder that others may write is accepted when no account may rename or remove the
// entries of another in it (POSIX: its sticky bit, as /tmp has). Windows has no such bit.
enum class Sticky { refuse, allow };

// Return what lets an account other than the agent's own and the system's (POSIX: root; Windows:
// SYSTEM, the Administrators and TrustedInstaller) change the entry at `path` itself (a symbolic
// link is looked at, not followed): another owner, or a write right for another account (POSIX:
// a group or other write bit, which a POSIX ACL granting write also sets; Windows: an entry of the
// DACL that lets another account write, append, create, delete or change the rights). Nothing
// when no other account can; the failure to look (a missing entry included).
util::Result<std::optional<Finding>> Check(const std::string& path, Sticky sticky);

// Return the findings for folder `root` (links followed to the folder it leads to) and for every
// folder below it (links below it not followed), at most `limit` of them; none when `root` does
// not exist.
util::Result<std::vector<Finding>> CheckTree(const std::string& root, std::size_t limit = 20);

// Return the first finding on the way to `path`: the entry itself (Sticky::refuse), then each
// folder above it once links are resolved, up to and with `top` (links resolved too), where others
// may write a folder whose sticky bit is set; past the root when `top` is not above it. Nothing
// when each is the agent's alone.
util::Result<std::optional<Finding>> CheckChain(const std::string& path, const std::string& top);

}  // namespace trust
