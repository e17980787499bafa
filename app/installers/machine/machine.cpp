/*
 * Carries out a Plan on a Machine. Run reads the certificate and key files and asks the planner
 * for the plan. It records in a journal entry what the key container, every store and every
 * registry value held before, then imports the key, adds the certificate to each store, grants
 * read access and writes the values. After each step it checks for a failure or an abandoned stop.
 * A failure puts the records back in reverse through putBack. After success, removePrevious asks
 * UsedBy whether anything still names each old thumbprint before removing it.
 */
#include "app/installers/machine/machine.hpp"

#include <cctype>
#include <optional>

#include "app/journal/journal.hpp"
#include "app/stopping/stopping.hpp"
#include "util/fs.hpp"
#include "util/out.hpp"
#include "util/text.hpp"

namespace machine {
namespace {

// Each byte becomes two upper-case digits, high nibble first: byte 0x3F gives "3F", so the 20
// bytes of a SHA-1 give 40 characters.
std::string upperHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Only exactly 40 hexadecimal characters pass; either letter case is accepted here, and callers
// upper-case the result afterwards.
bool isThumbprint(std::string_view t) {
  if (t.size() != 40) return false;
  for (char c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Put back, last first, what `records` name on `m`; return the failures in one text, empty
// when all went back.
std::string putBack(Machine& m, const journal::Entry& records) {
  // Failures are gathered rather than stopping at the first one, so a single failed put-back does
  // not leave the later records untouched.
  std::string failures;
  auto keep = [&](const util::Status& s) {
    if (!s) failures += (failures.empty() ? "" : "; ") + s.error().message();
  };
  // Values go back first, each to the registry::Value read before any change was made.
  for (auto it = records.values.rbegin(); it != records.values.rend(); ++it) {
    keep(m.WriteValue(it->key, it->name, it->previous));
  }
  for (auto it = records.stores.rbegin(); it != records.stores.rend(); ++it) {
    // A store or container that already held the thumbprint before this installation is left
    // alone; only what it added is removed.
    if (it->existed) continue;
    // The empty store name is the key container's record, which Run pushes first, so walking
    // last-first removes it after the store copies that point to it.
    if (it->store.empty()) {
      keep(m.RemoveKey(it->thumbprint));
    } else {
      // Any store name other than machineMy's is mapped to the directory service's store.
      keep(m.Remove(it->store == certstore::Name(certstore::Store::machineMy) ? certstore::Store::machineMy
                                                                              : certstore::Store::directoryService,
                    it->thumbprint));
    }
  }
  return failures;
}

// Return `failure` with what became of the changes made before it.
util::Error undone(Machine& m, const journal::Entry& records, util::Error failure) {
  // The put-back runs before the message is built so the text can say whether it worked, and the
  // original failure is kept as the cause.
  const std::string failures = putBack(m, records);
  std::string text =
      failure.message() + (failures.empty()
                               ? "; the previous registry values and certificates were put back"
                               : "; putting back the previous registry values and certificates failed: " + failures);
  return util::Error(std::move(text), std::move(failure));
}

// Remove the previous certificates of `plan` that nothing on `m` names any more; return what
// was done, for the result.
std::string removePrevious(Machine& m, const Plan& plan, const std::string& current) {
  std::string said;
  auto say = [&](const std::string& s) { said += (said.empty() ? "" : "; ") + s; };
  for (const auto& previous : plan.previous) {
    // The current certificate is skipped by comparing upper-cased text, so a previous list that
    // names it, in any letter case, never removes it.
    if (previous.empty() || upper(previous) == upper(current)) continue;
    bool fromDirectory = false;
    // This is true when the plan puts the certificate into the directory's store, as an ldaps plan
    // does.
    for (auto s : plan.stores) fromDirectory = fromDirectory || s == certstore::Store::directoryService;
    // The directory's store belongs to the "ldaps" target: its own previous copy goes there.
    if (fromDirectory) {
      // The directory's copy goes first because UsedBy, called with false, would otherwise still
      // find it there and keep the certificate; if this removal fails, the machine copy stays too.
      if (auto removed = m.Remove(certstore::Store::directoryService, previous); !removed) {
        say("the previous certificate " + previous + " could not be removed: " + removed.error().message());
        continue;
      }
    }
    // An error from UsedBy keeps the certificate, as does any place that still names it.
    auto user = UsedBy(m, previous, false);
    if (!user) {
      say("the previous certificate " + previous + " was kept: " + user.error().message());
      continue;
    }
    if (!user->empty()) {
      say("the previous certificate " + previous + " was kept: " + *user + " still names it");
      continue;
    }
    // The key is removed only after the store entry is gone; a failure of either is reported and
    // the loop goes on to the next thumbprint.
    auto removed = m.Remove(certstore::Store::machineMy, previous);
    if (removed) removed = m.RemoveKey(previous);
    say(removed ? "the previous certificate " + previous + " was removed"
                : "the previous certificate " + previous + " could not be removed: " + removed.error().message());
  }
  return said;
}

}  // namespace

std::string SqlNetLibKey(const std::string& id) {
  return "SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + id + "\\MSSQLServer\\SuperSocketNetLib";
}

// A REG_BINARY value counts only at exactly 20 bytes; any other type is read as text, its blanks
// are dropped and the rest must be 40 hex digits, for example a spaced lower-case paste comes back
// compact and upper-case.
std::string ThumbprintIn(const registry::Value& v) {
  if (!v.exists) return {};
  if (v.type == registry::kBinary) return v.data.size() == 20 ? upperHex(v.data) : std::string();
  std::string t = registry::Text(v);
  // Administrators paste thumbprints with blanks from the certificate dialog.
  std::string compact;
  for (char c : t) {
    if (c != ' ') compact += c;
  }
  return isThumbprint(compact) ? upper(compact) : std::string();
}

// Places are checked in a fixed order and the first one found is returned; any read error ends the
// search with that error rather than answering "nowhere".
util::Result<std::string> UsedBy(Machine& m, const std::string& thumbprint, bool ignoreDirectory) {
  const std::string want = upper(thumbprint);
  registry::Value rdp;
  TRY_ASSIGN(rdp, m.ReadValue(kRdpKey, kRdpValue));
  if (ThumbprintIn(rdp) == want) return std::string("Remote Desktop (HKLM\\") + kRdpKey + ")";
  std::vector<std::string> instances;
  TRY_ASSIGN(instances, m.ValueNames(kSqlInstancesKey));
  for (const auto& instance : instances) {
    registry::Value id;
    TRY_ASSIGN(id, m.ReadValue(kSqlInstancesKey, instance));
    const std::string idText = registry::Text(id);
    // An instance whose id value reads as empty text is skipped instead of building a key under an
    // empty id.
    if (idText.empty()) continue;
    registry::Value cert;
    TRY_ASSIGN(cert, m.ReadValue(SqlNetLibKey(idText), kSqlCertificateValue));
    if (ThumbprintIn(cert) == want) return "SQL Server instance " + instance;
  }
  for (const char* bindings : kHttpBindingKeys) {
    std::vector<std::string> names;
    TRY_ASSIGN(names, m.SubKeys(bindings));
    for (const auto& name : names) {
      registry::Value hash;
      TRY_ASSIGN(hash, m.ReadValue(std::string(bindings) + "\\" + name, "SslCertHash"));
      if (ThumbprintIn(hash) == want) return "the http.sys (IIS) binding " + name;
    }
  }
  if (!ignoreDirectory) {
    bool held = false;
    // The thumbprint passed is already upper-cased, as it is for every registry comparison above.
    TRY_ASSIGN(held, m.Contains(certstore::Store::directoryService, want));
    if (held) return std::string("the directory service's store");
  }
  return std::string();
}

// Matching is done on the lower-cased text, so "YES" and "False" are accepted; the error quotes
// the value as written, through text::Visible.
util::Result<bool> Flag(const config::Installation& inst, const std::string& key, bool fallback) {
  const std::string v = text::LowerAscii(inst.Get(key));
  if (v.empty()) return fallback;
  if (v == "true" || v == "yes") return true;
  if (v == "false" || v == "no") return false;
  return util::Fail("\"" + key + "\" must be \"true\" or \"false\", not \"" + text::Visible(inst.Get(key)) + "\"");
}

util::Result<std::string> Run(const context::Context& ctx, Machine& m, const config::Installation& inst,
                              const store::StoreLocation& location, const Planner& planner) {
  // remove_previous is read first, so a bad value fails before any file is read or anything is
  // planned.
  bool removeOld = false;
  TRY_ASSIGN(removeOld, Flag(inst, std::string(kRemovePrevious.name), false));
  if (location.CertFile.empty()) return util::Fail("certificate is not available");
  if (location.PrivateKeyFile.empty()) return util::Fail("private key is not available");
  TRY(store::Stored(location, location.CertFile));
  auto certPem = fs::ReadFile(location.CertFile);
  if (!certPem) return util::Fail(util::Wrap("read certificate", certPem.error()));
  TRY(store::Stored(location, location.PrivateKeyFile));
  auto keyPem = fs::ReadFile(location.PrivateKeyFile);
  if (!keyPem) return util::Fail(util::Wrap("read private key", keyPem.error()));
  std::string thumbprint;
  // The thumbprint is computed from the certificate itself; it names the key container and is used
  // for every store lookup below.
  TRY_ASSIGN(thumbprint, m.Thumbprint(*certPem));
  Plan plan;
  TRY_ASSIGN(plan, planner(m, inst, Certificate{*certPem, thumbprint}));

  // What each change replaces, read before the first of them.
  journal::Entry records{ctx.task, inst.ID, inst.Type, false, {}};
  // keyExisted both decides whether the key is imported and, as the record's existed flag, whether
  // putBack removes the container.
  bool keyExisted = false;
  TRY_ASSIGN(keyExisted, m.ContainerExists(thumbprint));
  records.stores.push_back({"", thumbprint, keyExisted});
  for (auto s : plan.stores) {
    bool held = false;
    TRY_ASSIGN(held, m.Contains(s, thumbprint));
    // A store that already holds this thumbprint is marked as existed, so a failed rerun does not
    // remove a copy it did not add.
    records.stores.push_back({certstore::Name(s), thumbprint, held});
  }
  for (const auto& v : plan.values) {
    registry::Value before;
    TRY_ASSIGN(before, m.ReadValue(v.key, v.name));
    records.values.push_back({v.key, v.name, before});
  }

  // A stop lets this finish within a bound; past it the changes are put back.
  stopping::Stop::Section section(ctx.stop);
  std::optional<journal::Journal> log;
  // With no task folder no journal is written, but the in-memory records still drive the put-back
  // when a step fails.
  if (!records.task.folder.empty()) {
    auto begun = journal::Journal::Begin(records.task.folder, records);
    if (!begun) return util::Fail(util::Wrap("write the installation's journal", begun.error()));
    log.emplace(std::move(*begun));
  }
  // The check comes after the journal is written and before the first change, so a stop at this
  // point changes nothing.
  if (ctx.stop.Requested()) return util::Fail("the agent was stopped before anything was changed");

  util::Status outcome = [&]() -> util::Status {
    // On a failed change, or when the stop has given up, step puts back every record and returns
    // the wrapped failure, which TRY then returns from the lambda.
    auto step = [&](const std::string& what, util::Status s) -> util::Status {
      if (!s) return util::Fail(undone(m, records, util::Wrap(what, s.error())));
      if (ctx.stop.Aborted()) return util::Fail(undone(m, records, util::Error("the agent was stopped")));
      return {};
    };
    // A container of this name holds this certificate's key already (it is made only for a key
    // that matched): replacing it could only lose the key the stores' copies point to.
    if (!keyExisted) TRY(step("import private key", m.ImportKey(*certPem, *keyPem, thumbprint)));
    for (auto s : plan.stores) {
      // Only whether Add failed matters; its returned text is dropped.
      auto added = m.Add(s, *certPem);
      TRY(step("add the certificate to store " + certstore::Name(s),
               added ? util::Status() : util::Status(util::Fail(added.error()))));
    }
    for (const auto& account : plan.readers) {
      TRY(step("give " + account + " read access to the key", m.GrantKeyRead(thumbprint, account)));
    }
    for (const auto& v : plan.values) {
      TRY(step("set HKLM\\" + v.key + " value " + v.name, m.WriteValue(v.key, v.name, v.value)));
    }
    // plan.last runs outside step, so its failure is returned without putting anything back.
    if (plan.last) return plan.last(m);
    return {};
  }();
  // The journal is marked ended on success and failure alike; a failure to mark it only produces a
  // warning.
  if (log) {
    if (auto marked = log->MarkEnded(); !marked) out::Warning(marked.error().message());
  }
  log.reset();
  if (!outcome) return util::Fail(std::move(outcome).error());
  out::Line("Certificate " + thumbprint + " installed for \"" + text::Visible(inst.ID) + "\" (" +
            text::Visible(inst.Type) + ")" + (plan.note.empty() ? "" : ": " + plan.note));
  std::string said = plan.note;
  // Removal of previous certificates happens only after success and never turns it into a failure;
  // its report is added to the note with "; ".
  if (removeOld) {
    const std::string removal = removePrevious(m, plan, thumbprint);
    if (!removal.empty()) {
      out::Line("Installation \"" + text::Visible(inst.ID) + "\": " + removal);
      said += (said.empty() ? "" : "; ") + removal;
    }
  }
  return said;
}

util::Result<std::string> InstallHere(const context::Context& ctx, const config::Installation& inst,
                                      const store::StoreLocation& location, const Planner& planner) {
  // When certstore::Available is false, nothing is read, planned or changed.
  if (!certstore::Available()) return util::Fail("installer type \"" + inst.Type + "\" works on Windows only");
  return Run(ctx, Real(), inst, location, planner);
}

}  // namespace machine
