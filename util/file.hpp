// Open files with an owner, for copies that must control how a destination is created,
// and the permission bits of a path. Error texts name the operation and the path:
// "open /x/y: no such file or directory".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace fs {

// An open file; closed when its owner goes, a failure to close is not reported.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  // Return the number of bytes read into `buf` (at most `size`; 0 at the end of the file).
  util::Result<std::size_t> Read(char* buf, std::size_t size);
  // Write all of `data` at the current position.
  util::Status Write(std::string_view data);
  // Close the file now (nothing when it is closed already).
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Return the file at `path` opened for reading only.
util::Result<File> OpenRead(const std::string& path);

// Return the file at `path` opened for reading and writing, truncated to length zero when it
// exists (its permission bits unchanged), else created with permission bits `mode` less the
// process's file-creation mask. No directory is created.
util::Result<File> OpenTruncate(const std::string& path, unsigned mode);

// Return the permission bits of the file at `path` (0777 and below).
util::Result<unsigned> Mode(const std::string& path);

// Set the permission bits of the file at `path` to `mode`.
util::Status SetMode(const std::string& path, unsigned mode);

// Remove the file at `path`; a file that is not there is no error.
util::Status RemoveFile(const std::string& path);

}  // namespace fs
