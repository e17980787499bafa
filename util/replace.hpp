// Replacing a file whole, so that a reader sees either the old content or the new one and a
// failure part-way can be taken back: the new content goes into a temporary file beside the
// destination, is flushed to disk and renamed over it. Error texts name the destination:
// "write /etc/ssl/site.pem: no space left on device".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace fs {

// One file about to be replaced. Until `Commit` nothing at the destination changes; after it,
// `Restore` puts the previous file back. A temporary or saved file left over when the owner goes
// is removed.
class Replacement {
 public:
  // Return a replacement of the file a write to `path` lands on (where a symbolic link at the
  // last element points), with an empty temporary file already created in its folder and given
  // the present file's owner. A new file will get permission bits `newMode` whatever the
  // process's file-creation mask; an existing one keeps its bits, owner, ACL and extended
  // attributes (util/fileattr.hpp), except that when `newMode` grants group and others nothing
  // (the file receives a secret) an existing file loses what it grants others, with a warning
  // line once the new file is in place. An error when `path` exists but is not a regular file
  // (a device, a FIFO, a folder), when its folder does not exist or refuses a new file, and
  // "refusing <path>: ..." when fileattr::CheckLinkOwners or fileattr::CheckReplaceable refuse it.
  static util::Result<Replacement> Prepare(const std::string& path, unsigned newMode);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&& other) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // Return the path of the file that is replaced (links followed).
  const std::string& Target() const;
  // Return true when a file existed at the target when the replacement was prepared.
  bool Existed() const;
  // Return the temporary file's path: it exists from `Prepare` until `Commit` renames it.
  const std::string& TemporaryPath() const;
  // Return the path under which `Commit` keeps the previous file (when one existed; empty
  // otherwise) until the replacement goes or `Restore` puts it back.
  const std::string& BackupPath() const;

  // Write `content` to the temporary file and flush it to disk; keep the previous file under
  // BackupPath (a second link to it, or where the file system refuses one, a copy with the same
  // bytes, bits and owner) flushed with its folder; then rename the temporary file over the
  // target and flush the folder. On failure the target is as it was.
  util::Status Commit(std::string_view content);

  // Put back what the target was before `Commit`: the same bytes, permission bits and owner, or
  // no file when there was none. Nothing to do before a commit.
  util::Status Restore();

  struct State;

 private:
  explicit Replacement(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// What a journal keeps of one replacement: enough to put its target back after the process that
// made it was killed at any moment.
struct ReplacementRecord {
  std::string target;     // Replacement::Target
  bool existed = false;   // Replacement::Existed
  std::string temporary;  // Replacement::TemporaryPath
  std::string backup;     // Replacement::BackupPath
};

// Return what a journal keeps of `r`.
ReplacementRecord RecordOf(const Replacement& r);

// Put the target of `record` back as it was before its replacement began, whether the process
// was killed before the commit, between keeping the backup and the rename, after it, or during an
// earlier put-back: the previous file itself (same bytes, bits, owner, and with a linked backup
// the same file with its access lists and attributes), or no file when there was none. Remove
// the temporary and the backup. Return the first failure; what could be done is done.
util::Status PutBack(const ReplacementRecord& record);

// Return true when `path` is a name that a replacement of `target` gives its temporary file or the
// previous file's backup: ".<name>.vastrel-<pid>-<n>-<t>.tmp" or ".old" in the target's folder.
bool IsSideName(const std::string& target, const std::string& path);

// Return the paths of files beside `target` that a replacement of it left (".<name>.vastrel-*"
// ending in ".tmp" or ".old"), made by processes that no longer run.
std::vector<std::string> Leftovers(const std::string& target);

}  // namespace fs
