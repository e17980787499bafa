// Inside the file installers (and their tests): the steps of files::Run, each on its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/installers/files/files.hpp"
#include "app/journal/journal.hpp"
#include "util/replace.hpp"

namespace files {

// Return true when a file receiving `source` holds the private key (it is created with bits 0600).
bool HoldsKey(Source source);

// One destination of an installation, with its new content once read.
struct Planned {
  const Destination* d;
  std::string path;
  std::string content;
};

// What an installation does, decided from its configuration before any file is read.
struct Plan {
  std::vector<Planned> files;  // in the order of the destination table
  std::string reload;          // the reload command; empty for none
  std::string certFile;        // the store file whose first certificate the server is to present
};

// Return "missing <key> in installation config" for the first key that `inst` lacks by `rule`
// (config::Missing; a missing reload is MakePlan's to word), else "missing one of <keys> in
// installation config" when it sets none of the rule's oneOf keys.
util::Status CheckConfiguration(const config::TypeRule& rule, const config::Installation& inst);

// Return the plan of `inst`: the destination keys of `rule` it sets (less those its alternative
// stands for), in the table's order, with their paths; every store file they need present in
// `location` ("chain is not available"), then its reload command, which a rule may require
// ("missing reload command in installation config"), then every store file they need stored:
// else the reason the store gives for the first one it left absent (store::Stored).
util::Result<Plan> MakePlan(const config::TypeRule& rule, const config::Installation& inst,
                            const store::StoreLocation& location);

// The store files one installation reads, each read once.
class Sources {
 public:
  // Return the whole content of store file `file`; an error starts with `step` ("install chain:
  // open source: ...", "install chain: source /x is empty").
  util::Result<std::string> Read(const std::string& file, std::string_view step);

 private:
  std::map<std::string, std::string> read_;
};

// Fill the content of every file of `plan` from the store files of `location` its source joins.
util::Status ReadSources(Plan& plan, const store::StoreLocation& location, Sources& sources);

// When `plan` writes the private key, return an error unless the key of `location` belongs to
// the certificate the plan's certFile starts with (openssl::CheckKeyMatch); the store's reason
// when it left that certificate absent.
util::Status CheckKey(const Plan& plan, const store::StoreLocation& location, Sources& sources);

// Return the openssl arguments that bundle the private key `keyFile` and the full chain
// `fullChainFile` (the certificate first) into the PKCS#12 file `out`, the key entry named
// `alias`, encrypted with AES-256 under the password that environment variable `passwordVariable`
// holds (openssl reads it there: it is on no command line), with a SHA-256 MAC.
std::vector<std::string> Pkcs12Arguments(const std::string& keyFile, const std::string& fullChainFile,
                                         const std::string& alias, const std::string& passwordVariable,
                                         const std::string& out);

// Fill the content of every PKCS#12 destination of `plan`: the file openssl makes through `run`
// from the key and full chain of `location`, with the alias and the password variable `inst`
// names, written below the data folder (beside the stored PFX) and removed once read. Errors
// start with the destination's step: "install pkcs12: ...".
util::Status MakeKeystores(Plan& plan, const config::Installation& inst, const store::StoreLocation& location,
                           const Runner& run);

// Return the files `plan` writes, each with its config key, for CheckDestinations.
std::vector<Named> NamedFiles(const Plan& plan);

// Return one replacement per file of `plan`, in order, its temporary file made ("<step>: create
// destination: ..."); what earlier runs left beside each destination is removed first, unless a
// journal in `journalFolder` names it.
util::Result<std::vector<fs::Replacement>> Prepare(const Plan& plan, const std::string& journalFolder);

// Return the journal of an installation of `inst` for `task` naming every file of `pending`,
// written; none when no task is journaled (`task` has no folder).
util::Result<std::optional<journal::Journal>> BeginJournal(const journal::Task& task, const config::Installation& inst,
                                                           const std::vector<fs::Replacement>& pending);

// The steps below end with `done` put back and the stop's error once `ctx`.stop has told the
// installation to give up.

// Commit each of `pending` with the content `plan` gives it, moving it to `done`; on a failure put
// back all of `done` and return "<step>: copy file: ..." saying whether they were put back.
util::Status Commit(const context::Context& ctx, const Plan& plan, std::vector<fs::Replacement>& pending,
                    std::vector<fs::Replacement>& done);

// Run `command` (none when empty) as the configuration test of a `type` installation through
// `ctx`.run; on a failure put back `done` and return "<type> config test failed: ..." with the
// last lines of its output.
util::Status ConfigTest(const context::Context& ctx, std::string_view type, const std::string& command,
                        std::vector<fs::Replacement>& done);

// Run `command` (none when empty) as the reload of a `type` installation through `ctx`.run; on a
// failure return "<type> reload failed: ..." with the last lines of its output. The new files stay.
util::Status Reload(const context::Context& ctx, std::string_view type, const std::string& command,
                    std::vector<fs::Replacement>& done);

// When `inst` sets verify_tls, return VerifyServed's outcome for the certificate of `plan`.
util::Status Verify(const context::Context& ctx, std::string_view type, const config::Installation& inst,
                    const Plan& plan, std::vector<fs::Replacement>& done);

}  // namespace files
