// The one implementation behind every file installer: check, write, put back, reload, verify.
#include <algorithm>
#include <map>
#include <optional>

#include "app/installers/files/files.hpp"
#include "app/journal/journal.hpp"
#include "app/openssl/openssl.hpp"
#include "app/stopping/stopping.hpp"
#include "util/file.hpp"
#include "util/fs.hpp"
#include "util/headtail.hpp"
#include "util/out.hpp"
#include "util/replace.hpp"

namespace files {
namespace {

// Return `cause` carried inside a new error whose text is `prefix`, ": " and the cause's text.
util::Error wrap(const std::string& prefix, util::Error cause) {
  std::string text = prefix + ": " + cause.message();
  return util::Error(std::move(text), std::move(cause));
}

// Return the whole content of the store file `path`, or "open source: ..." / "copy file: ...".
util::Result<std::string> readSource(const std::string& path) {
  auto in = fs::OpenRead(path);
  if (!in) return util::Fail(wrap("open source", in.error()));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return util::Fail(wrap("copy file", n.error()));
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

bool holdsKey(Source s) { return s == Source::key || s == Source::pfx || s == Source::combined; }
bool startsWithCertificate(Source s) { return s == Source::cert || s == Source::fullchain || s == Source::combined; }

bool contains(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// One destination of this installation, with its new content once read.
struct Planned {
  const Destination* d;
  std::string path;
  std::string content;
};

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
  return util::Error(std::string(kStoppedText) +
                     (restored ? "; the previous files were restored"
                               : "; restoring the previous files failed: " + restored.error().message()));
}

// Commit every destination of `plan` (temporaries in `pending`, committed ones moved to `done`),
// then the configuration test, the reload and the verification; put the files back on a failure
// before the reload, and on any failure once a stop has told the installation to give up.
util::Status transact(const Row& row, const config::Installation& inst, std::vector<Planned>& plan,
                      std::vector<fs::Replacement>& pending, std::vector<fs::Replacement>& done,
                      const std::string& reload, const std::string& certFile, const Runner& run) {
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (stopping::Aborted()) return util::Fail(stoppedError(restoreAll(done)));
    auto committed = pending[k].Commit(plan[k].content);
    if (!committed) {
      util::Error failure = wrap(std::string(plan[k].d->step), wrap("copy file", committed.error()));
      done.push_back(std::move(pending[k]));  // a commit that failed at its last flush has replaced the file
      auto restored = restoreAll(done);
      std::string text =
          failure.message() + (restored ? "; the previous files were restored"
                                        : "; restoring the previous files failed: " + restored.error().message());
      return util::Fail(util::Error(std::move(text), failure));
    }
    done.push_back(std::move(pending[k]));
  }

  const std::string type(row.keys.type);
  const std::string configTest = inst.Get("config_test");
  if (!configTest.empty()) {
    auto tested = run(console::DefaultCommandTimeout, "sh", {"-c", configTest});
    if (stopping::Aborted()) return util::Fail(stoppedError(restoreAll(done)));
    if (!tested.status) {
      const std::string first = type + " config test failed: " + tested.status.error().message();
      auto restored = restoreAll(done);
      std::string text =
          first + (restored ? "; the previous files were restored"
                            : " (restoring the previous files failed: " + restored.error().message() + ")");
      return util::Fail(util::Error(text + lastLines(tested.output), tested.status.error()));
    }
  }

  if (!reload.empty()) {
    auto reloaded = run(console::DefaultCommandTimeout, "sh", {"-c", reload});
    if (stopping::Aborted()) return util::Fail(stoppedError(restoreAll(done)));
    if (!reloaded.status) {
      std::string text = type + " reload failed: " + reloaded.status.error().message();
      return util::Fail(util::Error(text + lastLines(reloaded.output), reloaded.status.error()));
    }
  }

  const std::string verifyAddress = inst.Get("verify_tls");
  if (!verifyAddress.empty()) {
    auto verified = VerifyServed(row.keys.type, verifyAddress, inst.Get("verify_tls_name"), certFile, kVerifyWindow);
    if (stopping::Aborted()) return util::Fail(stoppedError(restoreAll(done)));
    TRY(verified);
  }
  return {};
}

}  // namespace

util::Status CopyFile(const std::string& source, const std::string& destination, KeyFile key) {
  auto content = readSource(source);
  if (!content) return util::Fail(content.error());
  auto replacement = fs::Replacement::Prepare(destination, key == KeyFile::yes ? 0600 : 0644);
  if (!replacement) return util::Fail(wrap("create destination", replacement.error()));
  auto committed = replacement->Commit(*content);
  if (!committed) return util::Fail(wrap("copy file", committed.error()));
  return {};
}

void RemoveLeftovers(const std::string& destination, const std::string& journalFolder) {
  std::vector<std::string> needed;
  if (!journalFolder.empty()) needed = journal::Referenced(journalFolder);
  for (const auto& path : fs::Leftovers(destination)) {
    if (std::find(needed.begin(), needed.end(), path) != needed.end()) continue;
    if (auto removed = fs::RemoveAll(path); !removed) {
      out::Warning(removed.error().message());
    } else {
      out::Line("Removed " + path + ", left behind by an earlier installation");
    }
  }
}

util::Status Run(const Row& row, const config::Installation& inst, const store::StoreLocation& location,
                 const Runner& run) {
  const config::TypeRule& rule = row.keys;
  auto missing = [](std::string_view key) {
    return util::Fail("missing " + std::string(key) + " in installation config");
  };

  // The configuration first: every key the type needs, in the order of its rule.
  for (auto key : rule.required) {
    if (key != "reload" && inst.Get(std::string(key)).empty()) return missing(key);
  }
  const bool alternative = !rule.alternative.empty() && !inst.Get(std::string(rule.alternative)).empty();
  if (!alternative) {
    for (auto key : rule.requiredUnlessAlternative) {
      if (inst.Get(std::string(key)).empty()) return missing(key);
    }
  }
  std::vector<Planned> plan;
  for (const auto& d : row.destinations) {
    if (alternative && contains(rule.requiredUnlessAlternative, d.key)) continue;
    std::string path = inst.Get(std::string(d.key));
    if (!path.empty()) plan.push_back({&d, std::move(path), {}});
  }
  if (plan.empty()) {
    std::string names;
    for (const auto& d : row.destinations) names += (names.empty() ? "" : ", ") + std::string(d.key);
    return util::Fail("missing one of " + names + " in installation config");
  }
  for (const auto& p : plan) {
    for (const std::string* file : storeFiles(p.d->source, location)) {
      if (file->empty()) return util::Fail(unavailable(*file, location));
    }
  }
  const std::string reload = inst.Get("reload");
  if (contains(rule.required, "reload") && reload.empty()) {
    return util::Fail("missing reload command in installation config");
  }

  // Every source present and not empty.
  std::map<std::string, std::string> read;
  auto source = [&](const std::string& file, std::string_view step) -> util::Result<std::string> {
    auto it = read.find(file);
    if (it != read.end()) return it->second;
    auto content = readSource(file);
    if (!content) return util::Fail(wrap(std::string(step), content.error()));
    if (content->empty()) return util::Fail(std::string(step) + ": source " + file + " is empty");
    read.emplace(file, *content);
    return *content;
  };
  for (auto& p : plan) {
    for (const std::string* file : storeFiles(p.d->source, location)) {
      auto content = source(*file, p.d->step);
      if (!content) return util::Fail(content.error());
      p.content += *content;
    }
  }

  // The key against the certificate: a server given a key that does not belong to its
  // certificate accepts it in a syntax check and a graceful reload, then stops serving.
  std::string certFile;
  for (const auto& p : plan) {
    if (startsWithCertificate(p.d->source)) {
      certFile = *storeFiles(p.d->source, location).front();
      break;
    }
  }
  if (certFile.empty()) certFile = location.CertFile;
  const bool keyWritten = std::any_of(plan.begin(), plan.end(), [](const Planned& p) {
    return p.d->source == Source::key || p.d->source == Source::combined;
  });
  if (keyWritten) {
    if (certFile.empty()) return util::Fail("certificate is not available");
    auto cert = source(certFile, "install certificate");
    if (!cert) return util::Fail(cert.error());
    TRY(openssl::CheckKeyMatch(location.PrivateKeyFile, certFile));
  }

  // One file per key, reached through no link another account could move, replaceable without harm.
  std::vector<Named> named;
  for (const auto& p : plan) named.push_back({std::string(p.d->key), p.path});
  TRY(CheckDestinations(named));

  // Every destination takes a new file: its temporary file is created now.
  std::vector<fs::Replacement> pending;
  for (const auto& p : plan) {
    auto r = fs::Replacement::Prepare(p.path, holdsKey(p.d->source) ? 0600 : 0644);
    if (!r) return util::Fail(wrap(std::string(p.d->step), wrap("create destination", r.error())));
    pending.push_back(std::move(*r));
  }
  const journal::Task& task = journal::CurrentTask();
  for (const auto& r : pending) RemoveLeftovers(r.Target(), task.folder);

  // The journal names every temporary and backup before the first destination changes, so that
  // a start after a kill puts them back; it goes once the installation has ended and they are gone.
  std::optional<journal::Journal> log;
  if (!task.folder.empty()) {
    journal::Entry entry{task, inst.ID, inst.Type, false, {}};
    for (const auto& r : pending) entry.destinations.push_back(fs::RecordOf(r));
    auto begun = journal::Journal::Begin(task.folder, entry);
    if (!begun) return util::Fail(wrap("write the installation's journal", begun.error()));
    log.emplace(std::move(*begun));
  }
  util::Status outcome;
  {
    // A stop lets this finish, within a bound.
    stopping::Section section;
    std::vector<fs::Replacement> done;
    // A stop that came before the section began does not wait for it: nothing is written then.
    if (stopping::Requested()) {
      outcome = util::Fail(std::string(kStoppedText) + " before any file was replaced");
    } else {
      outcome = transact(row, inst, plan, pending, done, reload, certFile, run);
    }
    if (log) {
      if (auto marked = log->MarkEnded(); !marked) out::Warning(marked.error().message());
    }
    // Temporaries and backups go (the replacements' own clean-up), then the journal.
    done.clear();
    pending.clear();
  }
  log.reset();
  return outcome;
}

}  // namespace files
