// The one implementation behind every file installer: check, write, put back, reload, verify.
#include <algorithm>
#include <map>
#include <optional>

#include "app/installers/files/files_internal.hpp"
#include "app/journal/journal.hpp"
#include "app/openssl/openssl.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/headtail.hpp"
#include "util/out.hpp"
#include "util/replace.hpp"

namespace files {
namespace {

// Every destination key a file installer writes, in the order an installation writes them.
constexpr Destination kDestinations[] = {
    {"cert_path", Source::cert, "install certificate"},
    {"chain_path", Source::chain, "install chain"},
    {"fullchain_path", Source::fullchain, "install fullchain"},
    {"key_path", Source::key, "install private key"},
    {"pfx_path", Source::pfx, "install pfx"},
    {"combined_path", Source::combined, "install combined file"},
    {"pkcs12_path", Source::pkcs12, "install pkcs12"},
};

// Return the whole content of the store file `path`, or "open source: ..." / "copy file: ...".
util::Result<std::string> readSource(const std::string& path) {
  auto in = fs::OpenRead(path);
  if (!in) return util::Fail(util::Wrap("open source", in.error()));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return util::Fail(util::Wrap("copy file", n.error()));
    if (*n == 0) return text;
    text.append(buf, *n);
  }
}

// The store files whose contents, joined in this order, make up `source`: members of `l`.
std::vector<const std::string*> storeFiles(Source source, const store::StoreLocation& l) {
  switch (source) {
    case Source::cert:
      return {&l.CertFile};
    case Source::chain:
      return {&l.ChainFile};
    case Source::fullchain:
      return {&l.FullChainFile};
    case Source::key:
      return {&l.PrivateKeyFile};
    case Source::pfx:
      return {&l.PFXFile};
    case Source::combined:
    case Source::pkcs12:
      return {&l.FullChainFile, &l.PrivateKeyFile};
  }
  return {};
}

// Return the error for a store file of `location` whose path is empty.
std::string unavailable(const std::string& file, const store::StoreLocation& l) {
  if (&file == &l.FullChainFile) return "fullchain is configured but not available";
  if (&file == &l.CertFile) return "certificate is not available";
  if (&file == &l.ChainFile) return "chain is not available";
  if (&file == &l.PrivateKeyFile) return "private key is not available";
  return "pfx is not available";
}

bool startsWithCertificate(Source s) { return s == Source::cert || s == Source::fullchain || s == Source::combined; }

// Put every committed replacement of `done` back, last first; return the failures in one error.
util::Status restoreAll(std::vector<fs::Replacement>& done) {
  std::string failures;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    auto r = it->Restore();
    if (!r) failures += (failures.empty() ? "" : "; ") + r.error().message();
  }
  if (failures.empty()) return {};
  return util::Fail(failures);
}

// Return what an installation's error adds once `restored` says whether its files were put back:
// "; the previous files were restored", or "; restoring the previous files failed: <why>".
std::string restoredNote(const util::Status& restored) {
  if (restored) return "; the previous files were restored";
  return "; restoring the previous files failed: " + restored.error().message();
}

// The most of a failed config test's or reload's output that its error quotes.
constexpr std::size_t kOutputTail = 4 * 1024;

// Return the last lines of what a program printed, `output`, at most kOutputTail bytes of them,
// each line after a line feed; when some were left out, a line says how many bytes first.
std::string lastLines(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  if (output.empty()) return "";
  if (output.size() <= kOutputTail) {
    std::string text(1, '\n');
    text.append(output);
    return text;
  }
  // Whole lines: the kept part starts after a line feed when there is one within it.
  std::size_t from = output.size() - kOutputTail;
  if (auto nl = output.find('\n', from); nl != std::string_view::npos && nl + 1 < output.size()) from = nl + 1;
  return headtail::Shorten(output, 0, output.size() - from);
}

// The error of an installation that a stop cut short after its files were put back (or not).
util::Error stoppedError(const util::Status& restored) {
  return util::Error(std::string(kStoppedText) + restoredNote(restored));
}

// Once `stop` has told the installation to give up, return its error with `done` put back.
util::Status unlessAborted(const stopping::Stop& stop, std::vector<fs::Replacement>& done) {
  if (stop.Aborted()) return util::Fail(stoppedError(restoreAll(done)));
  return {};
}

}  // namespace

std::string LastLines(std::string_view output) { return lastLines(output); }

bool HoldsKey(Source s) { return s == Source::key || s == Source::pfx || s == Source::combined || s == Source::pkcs12; }

const Destination* DestinationOf(std::string_view key) {
  for (const auto& d : kDestinations)
    if (d.key == key) return &d;
  return nullptr;
}

util::Status CheckConfiguration(const config::TypeRule& rule, const config::Installation& inst) {
  const config::MissingKeys missing = config::Missing(rule, inst);
  for (auto key : missing.always) {
    if (key != "reload") return util::Fail("missing " + std::string(key) + " in installation config");
  }
  if (!missing.unlessAlternative.empty()) {
    return util::Fail("missing " + std::string(missing.unlessAlternative.front()) + " in installation config");
  }
  if (!missing.oneOf.empty()) {
    std::string names;
    for (auto key : missing.oneOf) names += (names.empty() ? "" : ", ") + std::string(key);
    return util::Fail("missing one of " + names + " in installation config");
  }
  if (!missing.withKey.empty()) {
    return util::Fail("missing " + std::string(missing.withKey.front()->name) + " in installation config");
  }
  return {};
}

util::Result<Plan> MakePlan(const config::TypeRule& rule, const config::Installation& inst,
                            const store::StoreLocation& location) {
  const bool alternative = config::AlternativeSet(rule, inst);
  auto writes = [&](std::string_view key) {
    return std::any_of(rule.keys.begin(), rule.keys.end(), [&](const config::Key& k) {
      return k.name == key && k.kind == config::KeyKind::destination &&
             !(alternative && k.need == config::Need::unlessAlternative);
    });
  };
  Plan plan;
  const auto written = config::Destinations(rule, inst);
  for (const auto& d : kDestinations) {
    for (const auto& w : written)
      if (w.key == d.key) plan.files.push_back({&d, w.path, {}});
  }
  if (plan.files.empty()) {
    std::string names;
    for (const auto& d : kDestinations) {
      if (writes(d.key)) names += (names.empty() ? "" : ", ") + std::string(d.key);
    }
    return util::Fail("missing one of " + names + " in installation config");
  }
  for (const auto& p : plan.files) {
    for (const std::string* file : storeFiles(p.d->source, location)) {
      if (file->empty()) return util::Fail(unavailable(*file, location));
    }
  }
  plan.reload = inst.Get("reload");
  const bool reloadNeeded = std::any_of(rule.keys.begin(), rule.keys.end(), [](const config::Key& k) {
    return k.name == "reload" && k.need == config::Need::always;
  });
  if (reloadNeeded && plan.reload.empty()) return util::Fail("missing reload command in installation config");
  // A store file the store could not write fails the installation with the store's reason.
  for (const auto& p : plan.files) {
    for (const std::string* file : storeFiles(p.d->source, location)) TRY(store::Stored(location, *file));
  }

  // The server is asked for the certificate the first destination that holds one starts with.
  for (const auto& p : plan.files) {
    if (startsWithCertificate(p.d->source)) {
      plan.certFile = *storeFiles(p.d->source, location).front();
      break;
    }
  }
  if (plan.certFile.empty()) plan.certFile = location.CertFile;
  return plan;
}

util::Result<std::string> Sources::Read(const std::string& file, std::string_view step) {
  auto it = read_.find(file);
  if (it != read_.end()) return it->second;
  auto content = readSource(file);
  if (!content) return util::Fail(util::Wrap(step, content.error()));
  if (content->empty()) return util::Fail(std::string(step) + ": source " + file + " is empty");
  read_.emplace(file, *content);
  return *content;
}

util::Status ReadSources(Plan& plan, const store::StoreLocation& location, Sources& sources) {
  for (auto& p : plan.files) {
    for (const std::string* file : storeFiles(p.d->source, location)) {
      std::string content;
      TRY_ASSIGN(content, sources.Read(*file, p.d->step));
      // A PKCS#12 file is made from its sources by openssl (MakeKeystores).
      if (p.d->source != Source::pkcs12) p.content += content;
    }
  }
  return {};
}

util::Status CheckKey(const Plan& plan, const store::StoreLocation& location, Sources& sources) {
  const bool keyWritten = std::any_of(plan.files.begin(), plan.files.end(), [](const Planned& p) {
    return p.d->source == Source::key || p.d->source == Source::combined || p.d->source == Source::pkcs12;
  });
  if (!keyWritten) return {};
  if (plan.certFile.empty()) return util::Fail("certificate is not available");
  TRY(store::Stored(location, plan.certFile));
  TRY(sources.Read(plan.certFile, "install certificate"));
  return openssl::CheckKeyMatch(location.PrivateKeyFile, plan.certFile);
}

std::vector<Named> NamedFiles(const Plan& plan) {
  std::vector<Named> named;
  for (const auto& p : plan.files) named.push_back({std::string(p.d->key), p.path});
  return named;
}

util::Result<std::vector<fs::Replacement>> Prepare(const Plan& plan, const std::string& journalFolder) {
  std::vector<fs::Replacement> pending;
  for (const auto& p : plan.files) {
    auto r = fs::Replacement::Prepare(p.path, HoldsKey(p.d->source) ? 0600 : 0644);
    if (!r) return util::Fail(util::Wrap(p.d->step, util::Wrap("create destination", r.error())));
    pending.push_back(std::move(*r));
  }
  std::vector<std::string> targets;
  for (const auto& r : pending) targets.push_back(r.Target());
  RemoveLeftovers(targets, journalFolder);
  return pending;
}

util::Result<std::optional<journal::Journal>> BeginJournal(const journal::Task& task, const config::Installation& inst,
                                                           const std::vector<fs::Replacement>& pending) {
  if (task.folder.empty()) return std::optional<journal::Journal>{};
  journal::Entry entry{task, inst.ID, inst.Type, false, {}};
  for (const auto& r : pending) entry.destinations.push_back(fs::RecordOf(r));
  auto begun = journal::Journal::Begin(task.folder, entry);
  if (!begun) return util::Fail(util::Wrap("write the installation's journal", begun.error()));
  return std::optional<journal::Journal>(std::move(*begun));
}

util::Status Commit(const context::Context& ctx, const Plan& plan, std::vector<fs::Replacement>& pending,
                    std::vector<fs::Replacement>& done) {
  for (std::size_t k = 0; k < plan.files.size(); ++k) {
    TRY(unlessAborted(ctx.stop, done));
    auto committed = pending[k].Commit(plan.files[k].content);
    if (!committed) {
      util::Error failure = util::Wrap(plan.files[k].d->step, util::Wrap("copy file", committed.error()));
      done.push_back(std::move(pending[k]));  // a commit that failed at its last flush has replaced the file
      std::string text = failure.message() + restoredNote(restoreAll(done));
      return util::Fail(util::Error(std::move(text), failure));
    }
    done.push_back(std::move(pending[k]));
  }
  return {};
}

util::Status ConfigTest(const context::Context& ctx, std::string_view type, const std::string& command,
                        std::vector<fs::Replacement>& done) {
  if (command.empty()) return {};
  auto tested = ctx.run(runner::DefaultCommandTimeout, "sh", {"-c", command});
  TRY(unlessAborted(ctx.stop, done));
  if (tested.status) return {};
  const std::string first = std::string(type) + " config test failed: " + tested.status.error().message();
  const std::string text = first + restoredNote(restoreAll(done));
  return util::Fail(util::Error(text + lastLines(tested.output), tested.status.error()));
}

util::Status Reload(const context::Context& ctx, std::string_view type, const std::string& command,
                    std::vector<fs::Replacement>& done) {
  if (command.empty()) return {};
  auto reloaded = ctx.run(runner::DefaultCommandTimeout, "sh", {"-c", command});
  TRY(unlessAborted(ctx.stop, done));
  if (reloaded.status) return {};
  std::string text = std::string(type) + " reload failed: " + reloaded.status.error().message();
  return util::Fail(util::Error(text + lastLines(reloaded.output), reloaded.status.error()));
}

util::Status Verify(const context::Context& ctx, std::string_view type, const config::Installation& inst,
                    const Plan& plan, std::vector<fs::Replacement>& done) {
  const std::string address = inst.Get("verify_tls");
  if (address.empty()) return {};
  auto verified =
      VerifyServed(type, address, inst.Get("verify_tls_name"), plan.certFile, kVerifyWindow, ctx.run, ctx.timer);
  TRY(unlessAborted(ctx.stop, done));
  return verified;
}

void RemoveLeftovers(const std::vector<std::string>& destinations, const std::string& journalFolder) {
  std::vector<std::string> needed;
  if (!journalFolder.empty()) needed = journal::Referenced(journalFolder);
  for (const auto& destination : destinations) {
    for (const auto& path : fs::Leftovers(destination)) {
      if (std::find(needed.begin(), needed.end(), path) != needed.end()) continue;
      if (auto removed = fs::RemoveAll(path); !removed) {
        out::Warning(removed.error().message());
      } else {
        out::Line("Removed " + path + ", left behind by an earlier installation");
      }
    }
  }
}

util::Status Run(const context::Context& ctx, const config::TypeRule& rule, const config::Installation& inst,
                 const store::StoreLocation& location) {
  // Everything is checked before the first destination changes: the configuration (a missing
  // reload command included, though the reload runs last: finding it missing after the new files
  // are in place would leave them there unreloaded), every source, the key against the
  // certificate (a server given a key that does not belong to its certificate accepts it in a
  // syntax check and a graceful reload, then stops serving), and every destination.
  TRY(CheckConfiguration(rule, inst));
  Plan plan;
  TRY_ASSIGN(plan, MakePlan(rule, inst, location));
  Sources sources;
  TRY(ReadSources(plan, location, sources));
  TRY(CheckKey(plan, location, sources));
  TRY(MakeKeystores(plan, inst, location, ctx.run));
  TRY(CheckDestinations(NamedFiles(plan)));
  // A stop lets this finish, within a bound. The section spans everything from the first side
  // file to the journal's removal: a stop that ended the process between the journal and the
  // first write, or between the last clean-up and the journal's removal, would leave a journal
  // the next start then rolls back, and side files beside the destinations.
  stopping::Stop::Section section(ctx.stop);
  std::vector<fs::Replacement> pending;
  TRY_ASSIGN(pending, Prepare(plan, ctx.task.folder));

  // The journal names every temporary and backup before the first destination changes, so that
  // a start after a kill puts them back; it goes once the installation has ended and they are gone.
  std::optional<journal::Journal> log;
  TRY_ASSIGN(log, BeginJournal(ctx.task, inst, pending));
  util::Status outcome;
  std::vector<fs::Replacement> done;
  // A stop that came before the section began does not wait for it: nothing is written then.
  if (ctx.stop.Requested()) {
    outcome = util::Fail(std::string(kStoppedText) + " before any file was replaced");
  } else {
    // The configuration test sees the new files and may still put them back; after the reload
    // the server has read them, so a failed reload or verification leaves them in place.
    outcome = [&]() -> util::Status {
      TRY(Commit(ctx, plan, pending, done));
      TRY(ConfigTest(ctx, rule.type, inst.Get("config_test"), done));
      TRY(Reload(ctx, rule.type, plan.reload, done));
      return Verify(ctx, rule.type, inst, plan, done);
    }();
  }
  if (log) {
    if (auto marked = log->MarkEnded(); !marked) out::Warning(marked.error().message());
  }
  // Temporaries and backups go (the replacements' own clean-up), then the journal.
  done.clear();
  pending.clear();
  log.reset();
  return outcome;
}

}  // namespace files
