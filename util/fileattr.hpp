// What a file must be before the agent replaces it, and what the new file takes over from the
// old one. A destination is refused when replacing it would do harm: a symbolic link on the
// way that another account owns (it could point the write anywhere), a file with other names
// (they would keep the old content), an append-only or immutable file or folder (the temporary
// and saved copies could not be removed again). Each refusal is a clause that names what was
// found: "symbolic link /srv/site/chain.pem belongs to www-data (uid 33), not to root or the
// agent's account".
#pragma once

#include <optional>
#include <string>

#include "util/error.hpp"

namespace fileattr {

// Return an error when a symbolic link met on the way to `path` (in a folder above it or at its
// end, and on the way to where each link leads) belongs to an account other than root and the
// agent's own. Windows: the same for reparse points (symbolic links, junctions) whose owner is
// not SYSTEM, the Administrators or the agent's account. Elements that do not exist yet are no
// concern.
util::Status CheckLinkOwners(const std::string& path);

// Return an error when the file at `path` (links followed) has more than one name (hard link),
// or when it or its folder is append-only or immutable; a missing file is no error.
util::Status CheckReplaceable(const std::string& path);

// Give the file at `to` the access-control list and extended attributes of the file at `from`
// (POSIX: every attribute the file system lets this process read and set, the POSIX ACL
// `system.posix_acl_access`, `security.selinux`, `user.*` and, as root, `trusted.*`; Windows:
// the DACL). An attribute the file system of `to` does not take is passed over.
util::Status CopyAttributes(const std::string& from, const std::string& to);

// POSIX: the same for the open files `src` and `dst` (`from` and `to` are their paths for the
// error texts), so that neither is looked up by name again.
util::Status CopyAttributesOf(int src, int dst, const std::string& from, const std::string& to);

// POSIX: return the clause for the open file or folder `fd` at `path` that is append-only or
// immutable ("folder /x is immutable (chattr +i)"), or nothing; a file system without these flags has neither.
std::optional<std::string> FlagProblemOf(int fd, const std::string& path, bool folder);

// Return the permission bits an existing file keeps when it receives a private key: `mode`
// itself, or, when others may read it, `mode` without any access for others (group read stays:
// the "ssl-cert" group convention).
inline unsigned PrivateMode(unsigned mode) { return (mode & 0004) ? (mode & ~0007u) : mode; }

}  // namespace fileattr
