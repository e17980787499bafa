// Replacing a file whole, so that a reader sees either the old content or the new one and a
// failure part-way can be taken back: the new content goes into a temporary file beside the
// destination, is flushed to disk and renamed over it. Error texts name the destination:
// "write /etc/ssl/site.pem: no space left on device".
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

  // Write `content` to the temporary file, flush it to disk and rename it over the target; the
  // folder is flushed too. On failure the target is as it was.
  util::Status Commit(std::string_view content);

  // Put back what the target was before `Commit`: the same bytes, permission bits and owner, or
  // no file when there was none. Nothing to do before a commit.
  util::Status Restore();

  struct State;

 private:
  explicit Replacement(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace fs
