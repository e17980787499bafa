// A log file that grows to a size limit and then moves aside, keeping a few old generations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/file.hpp"

namespace logfile {

struct Limits {
  std::uint64_t maxBytes = 10 * 1024 * 1024;  // the live file's size limit
  int keep = 5;                               // old files kept: `path`.1 (newest) to `path`.`keep`
};

class File {
 public:
  // Return a log file that appends to `path` (its directory is created), rotated by `limits`.
  static util::Result<std::unique_ptr<File>> Open(const std::string& path, Limits limits);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Append `line` (with its line feed) in one write, after rotating when it would take the live
  // file past its limit; return the failure to open the live file again or to write. A rotation
  // that cannot move a generation aside is no failure: the live file grows on and the next line
  // tries again.
  util::Status Append(std::string_view line);

 private:
  File(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
  util::Status open();
  void rotate();

  std::string path_;
  Limits limits_;
  fs::File file_;
  std::uint64_t size_ = 0;
};

}  // namespace logfile
