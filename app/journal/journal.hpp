// The journal of an installation in progress: before the first destination is replaced, a
// file below data/journal names the task, the installation and, for every destination, its
// temporary file and the name its previous file is kept under; for a Windows type, every
// registry value it sets with the value it had, and every certificate and key container it adds.
// It goes when the installation has ended and its temporaries and backups are gone. A journal
// found at start-up belongs to an agent that was killed during an installation: every
// destination it names is put back, when the journal is the agent's own and names only what the
// configuration lets it change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/registry.hpp"
#include "util/replace.hpp"

namespace journal {

// The task an installation works for, and where its journals go (the installation's context
// carries it). Without a folder (outside a task) nothing is journaled.
struct Task {
  std::int64_t id = 0;
  std::int64_t certificateId = 0;
  std::string folder;
  // The certificate's common name as its record gives it, once downloaded (for an installer
  // that passes it on; a journal does not keep it).
  std::string commonName;
};

// Return every path that a journal in folder `dir` names (targets, temporaries, backups).
std::vector<std::string> Referenced(const std::string& dir);

// A registry value (below HKEY_LOCAL_MACHINE) an installation sets, and what it held before.
struct ValueRecord {
  std::string key;
  std::string name;
  registry::Value previous;
};

// A certificate an installation adds to a store (certstore::Name), and whether the store held
// it already; or, with an empty store, the key container of that thumbprint.
struct StoreRecord {
  std::string store;
  std::string thumbprint;
  bool existed = false;
};

// One installation in progress, as its journal holds it.
struct Entry {
  Task task;
  std::string installationId;
  std::string installationType;
  // The installation had ended when the agent stopped: its destinations hold what it left there
  // (the new files, or the previous ones put back), only temporaries and backups remain.
  bool ended = false;
  std::vector<fs::ReplacementRecord> destinations;
  std::vector<ValueRecord> values{};
  std::vector<StoreRecord> stores{};
};

// Put back what the Windows records of `e` name, last first: every value as it was, every
// certificate and key container that did not exist before removed. Return the first failure;
// what could be done is done.
util::Status PutBackSystem(const Entry& e);

// Return what the records of `e` name, for a message: its destinations, then its registry
// values and certificates ("HKLM\key value name", "certificate T in store My").
std::string Targets(const Entry& e);

// Return `e` as the journal file's text: one "key value" line each, bytes below 0x20, 0x7f and
// "%" written as "%XX", so that any path survives the round trip.
std::string Encode(const Entry& e);
// Return the entry of journal text `text`, or why it cannot be read.
util::Result<Entry> Decode(std::string_view text);

// The journal file of one installation in progress; removed when the object goes.
class Journal {
 public:
  // Write the journal of `entry` into folder `dir` (created when missing), atomically and flushed.
  static util::Result<Journal> Begin(const std::string& dir, const Entry& entry);

  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  // Record that the installation has ended: what is at the destinations now stays there.
  util::Status MarkEnded();
  // Return the journal file's path.
  const std::string& Path() const;

  struct State;

 private:
  explicit Journal(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// What start-up obeys a journal for: only the destinations certificates.yaml names, and only
// when no account but the agent's could have written the journal.
struct Allowed {
  // The destinations of every installation configured, as written; each stands also for where
  // its links lead.
  std::vector<std::string> destinations;
  // The base folder: the journal file, its folder and every folder above it up to this one
  // (links resolved) must be the agent's alone.
  std::string top;
};

// Return why start-up must not act on the journal file `file` that holds `e`: the file or a folder
// on its way could be written by another account, a target is not a destination of `allowed`, a
// temporary or backup is not a name the agent gives beside its target, or one is there but not a
// regular file. Nothing when it may be obeyed.
std::optional<std::string> Untrusted(const std::string& file, const Entry& e, const Allowed& allowed);

// What start-up did with one journal it found.
struct Recovered {
  std::string path;  // the journal file
  Entry entry;       // empty when the file could not be read
  // Why the journal was not obeyed (Untrusted): nothing was touched, and the file stays.
  std::optional<std::string> refused;
  // The first failure to read the journal or to put a destination back; the journal then stays
  // for the next start.
  util::Status status;
};

// Put back every destination of every journal in folder `dir` that `allowed` lets start-up obey
// (destinations of an ended installation keep what they hold; only temporaries and backups go),
// and return what was found, oldest task first. The journals stay: Forget removes each once its
// task's report is safe.
std::vector<Recovered> RollBackAll(const std::string& dir, const Allowed& allowed);

// Remove the journal file of `r`.
util::Status Forget(const Recovered& r);

}  // namespace journal
