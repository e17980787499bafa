// What util/replace.cpp asks of the platform (replace_posix.cpp, replace_windows.cpp): where a
// write to a path lands, what of the replaced file is kept beyond its bytes, second names and
// renames. Every step of one replacement goes through the folder that Locate opened, so that
// nothing swapped in on the way between two steps redirects one. Error texts name the file that
// is replaced: "chown /x/cert.pem: operation not permitted".
#pragma once

#include <string>
#include <utility>

#include "util/error.hpp"
#include "util/file.hpp"

namespace fs::platform {

// What a replacement keeps of the file it replaces besides its bytes, access lists and
// attributes: its permission bits and owner (POSIX; Windows keeps none of these).
struct Kept {
  bool exists = false;
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// The folder of a replaced file, opened once (POSIX: an open descriptor of it, reached step by
// step from the root without following a link that root or the agent's account does not own;
// Windows: its path, looked up again by each step). Closed when it goes.
class Folder {
 public:
  Folder() = default;
  Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Folder(Folder&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Return the folder's path with its trailing separator: the names of its files follow it.
  const std::string& Path() const { return path_; }
  // Return the open descriptor (POSIX; -1 on Windows).
  int Descriptor() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Where a write to a path lands.
struct Located {
  Folder folder;
  std::string name;     // the file's name in `folder`
  std::string target;   // the path error texts and a journal name it by (links at its end followed)
  Kept kept;            // what of the present file is kept; `exists` false when there is none
  std::string refusal;  // when not empty: why the path must not be written ("symbolic link ... belongs to ...")
};

// Return where a write to `path` lands (POSIX: through the symbolic links on its way and at its
// end, each owned by root or the agent's account, else the refusal; Windows: `path` itself); an
// error when it exists but is not a regular file, its folder does not exist, or it cannot be asked about.
util::Result<Located> Locate(const std::string& path);

// Return an error when the file `name` in `folder` has more than one name (hard link), or when it
// or the folder is append-only or immutable; a missing file is no error. Texts as fileattr::CheckReplaceable.
util::Status CheckReplaceable(const Folder& folder, const std::string& name);

// Return a new file `name` in `folder` created with bits `mode` (less the umask); its errors name `target`.
util::Result<File> Create(const Folder& folder, const std::string& name, unsigned mode, const std::string& target);

// Give the open file `file` the owner in `kept` (POSIX; nothing on Windows); errors name `target`.
util::Status GiveOwner(File& file, const Kept& kept, const std::string& target);

// Set the permission bits of the open file `file` to `mode`, whatever the file-creation mask
// (POSIX; nothing on Windows); errors name `target`.
util::Status GiveMode(File& file, unsigned mode, const std::string& target);

// Finish `tmp`, the new file `tmpName` in `folder` that is to replace `name` there: when a file
// was there (`kept.exists`) give it that file's access list and extended attributes, then its
// bits `kept.mode`; flush it and close it. Errors name `target`.
util::Status Finish(const Folder& folder, const std::string& name, File& tmp, const std::string& tmpName,
                    const Kept& kept, const std::string& target);

// Return true when `link` in `folder` was made a second name of the file `existing` there; false
// where the file system refuses one.
bool LinkTo(const Folder& folder, const std::string& existing, const std::string& link);

// Copy the file `from` in `folder` into a new file `to` there with the same bytes, access list,
// attributes, bits and owner, flushed to disk; on failure `to` is gone.
util::Status CopyTo(const Folder& folder, const std::string& from, const std::string& to);

// Rename `from` over `to`, both in `folder` (on Windows written through to disk); errors
// "rename <folder><to>: <reason>".
util::Status MoveOver(const Folder& folder, const std::string& from, const std::string& to);

// Remove the file `name` in `folder`; a missing one is no error.
util::Status Remove(const Folder& folder, const std::string& name);

// Flush `folder` itself to disk, so that its renames and new names last.
util::Status Sync(const Folder& folder);

// Return the folder `path` names, opened as Locate opens a file's folder (links on the way
// checked and followed), with an empty `name`; `refusal` set as Locate sets it.
util::Result<Located> LocateFolder(const std::string& path);

// Return true when `folder` holds an entry `name` (a link is not followed).
bool Exists(const Folder& folder, const std::string& name);

// Return true when `a` and `b` in `folder` name the same file; false when either is missing.
bool SameFile(const Folder& folder, const std::string& a, const std::string& b);

}  // namespace fs::platform
