// Open files with an owner, the one way the agent reads, writes, appends to and flushes a file,
// with control over how a file is created; and the permission bits of a path. Error texts name
// the operation and the path: "open /x/y: no such file or directory" (util/syserror.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace fs {

// Whether an open may go through a symbolic link at the path's last element.
enum class FinalLink { follow, refuse };

// What a file is opened for.
enum class Access {
  read,    // reading
  write,   // writing from the start: created when missing, emptied when present
  create,  // writing a new file: an error when the name exists already
  append,  // writing at the end: created when missing
  flush,   // flushing to disk what was written before (a folder too on POSIX; Windows needs write access)
};

// How a file is opened beyond what for.
struct OpenOptions {
  // The permission bits of a file the open creates, less the process's file-creation mask.
  // Windows knows only read-only or not: the owner's write bit decides.
  unsigned mode = 0600;
  FinalLink link = FinalLink::follow;
  // When not empty, every error text of the file, its opening's included, names this operation
  // and path instead of the failed call's: a temporary file speaks for the file it stands for
  // ("write /x/cert.pem: no space left on device").
  std::string reportOp;
  std::string reportPath;
  // POSIX: the descriptor of an open folder that a relative path is taken in (openat), so that
  // nothing swapped in above it since it was opened can redirect the open; -1 for none. Windows
  // does not use it.
  int folder = -1;
};

// An open file; closed when its owner goes, a failure to close then not reported.
class File {
 public:
  File() = default;
  File(File&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), op_(std::move(other.op_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }  // nowhere to report it: a caller who cares closes first

  // Return true while the file is open.
  bool IsOpen() const { return fd_ >= 0; }
  // Return the open descriptor (-1 when closed), for the platform's own calls on the file.
  int Descriptor() const { return fd_; }
  // Return the number of bytes read into `buf` (at most `size`; 0 at the end of the file).
  util::Result<std::size_t> Read(char* buf, std::size_t size);
  // Write all of `data` at the current position (at the end for Access::append).
  util::Status Write(std::string_view data);
  // Flush what was written to disk; a full disk may show only here. A folder on a file system
  // that cannot flush one is no error.
  util::Status Sync();
  // Return the file's size in bytes.
  util::Result<std::uint64_t> Size();
  // Close the file now and return the failure to (nothing when it is closed already).
  util::Status Close();

 private:
  friend util::Result<File> Open(const std::string& path, Access access, const OpenOptions& options);
  File(int fd, std::string path, std::string op) : fd_(fd), path_(std::move(path)), op_(std::move(op)) {}
  // Return the error of `op` on this file that failed with error number `err`, or for `reason`.
  util::Error fail(std::string_view op, int err) const;
  util::Error fail(std::string_view op, std::string_view reason) const;

  int fd_ = -1;
  std::string path_;  // the path error texts name
  std::string op_;    // the operation every error text names, or empty for the failed call's
};

// Return the file at `path` opened for `access` as `options` say.
util::Result<File> Open(const std::string& path, Access access, const OpenOptions& options = {});

// Return the file at `path` opened for reading only.
inline util::Result<File> OpenRead(const std::string& path) { return Open(path, Access::read); }

// Return the permission bits of the file at `path` (0777 and below).
util::Result<unsigned> Mode(const std::string& path);

// Set the permission bits of the file at `path` to `mode`.
util::Status SetMode(const std::string& path, unsigned mode);

// Remove the file at `path`; a file that is not there (nor its folder) is no error.
util::Status RemoveFile(const std::string& path);

}  // namespace fs
