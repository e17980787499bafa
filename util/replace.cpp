#include "util/replace.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "util/file.hpp"
#include "util/fileattr.hpp"
#include "util/fs.hpp"
#include "util/fs_platform.hpp"
#include "util/out.hpp"
#include "util/replace_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf8path.hpp"

namespace fs {

struct Replacement::State {
  // The folder that holds the target, opened once: every step below goes through it.
  platform::Folder folder;
  std::string name;  // the target's name in the folder
  std::string target;
  bool existed = false;
  platform::Kept kept;    // its mode: the present file's bits, applied to the new one
  unsigned openMode = 0;  // the present bits of a key's file that others could read
  std::string tmpName;    // in the folder; empty once renamed
  std::string tmpPath;
  File tmp;
  bool committed = false;
  // The previous file is kept under this name in the same folder from the commit on: a second
  // link to it, so bytes, bits, owner, access lists and attributes stay exactly as they were, or
  // a copy when the file system refuses the link. Named at Prepare, so that a journal can name it
  // before anything changes.
  std::string backupName;
  std::string backupPath;
  bool backupMade = false;

  ~State() {
    (void)tmp.Close();  // first: Windows removes no open file
    if (!tmpName.empty()) (void)platform::Remove(folder, tmpName);
    if (backupMade) (void)platform::Remove(folder, backupName);
  }
};

namespace {

// Return the folder part of `target` up to and with its last separator ("" for a bare name).
std::string folderPart(const std::string& target) {
  for (std::size_t i = target.size(); i > 0; --i) {
    if (platform::IsSeparator(target[i - 1])) return target.substr(0, i);
  }
  return {};
}

// Return the folder that holds `target`, for flushing it.
std::string dirOf(const std::string& target) {
  std::string folder = folderPart(target);
  if (folder.empty()) return ".";
  if (folder.size() == 1) return folder;  // the root
  folder.pop_back();
  return folder;
}

// Return a name for a file beside the file `name` that no file is likely to have:
// ".<name>.vastrel-<unique><suffix>".
std::string sideName(const std::string& name, const char* suffix) {
  static std::atomic<unsigned long> counter{0};
  unsigned long n = ++counter;
  auto now = static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char unique[64];
  std::snprintf(unique, sizeof unique, "%lu-%lx-%lx", platform::ProcessId(), n, now & 0xffffffUL);
  // Built by appending: GCC 12 sees a false overlap in `"." + text` here (-Wrestrict).
  std::string side = ".";
  side += name;
  side += ".vastrel-";
  side += unique;
  side += suffix;
  return side;
}

bool exists(const std::string& path) { return platform::EntryAt(path) != platform::Entry::missing; }

// Return a new file beside `name` in `folder`, created with bits `mode`, and its name. Its
// errors name `target`: the temporary file is the caller's business only. A name taken already
// (a leftover of a process with the same id) is passed over.
util::Result<std::pair<File, std::string>> createBeside(const platform::Folder& folder, const std::string& name,
                                                        unsigned mode, const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    std::string side = sideName(name, ".tmp");
    if (attempt < 100 && exists(folder.Path() + side)) continue;
    File file;
    TRY_ASSIGN(file, platform::Create(folder, side, mode, target));
    return std::pair{std::move(file), std::move(side)};
  }
}

}  // namespace

Replacement::Replacement(std::unique_ptr<State> state) : s_(std::move(state)) {}
Replacement::Replacement(Replacement&& other) noexcept = default;
Replacement& Replacement::operator=(Replacement&& other) noexcept = default;
Replacement::~Replacement() = default;

const std::string& Replacement::Target() const { return s_->target; }
bool Replacement::Existed() const { return s_->existed; }
const std::string& Replacement::TemporaryPath() const { return s_->tmpPath; }
const std::string& Replacement::BackupPath() const { return s_->backupPath; }

util::Result<Replacement> Replacement::Prepare(const std::string& path, unsigned newMode) {
  auto s = std::make_unique<State>();
  // One walk from the root checks the owner of every link on the way and opens the folder that
  // every later step goes through. A symbolic link at the last element (and the links it leads
  // to) stays; the file it points to is replaced.
  platform::Located located;
  TRY_ASSIGN(located, platform::Locate(path));
  if (!located.refusal.empty()) return util::Fail("refusing " + path + ": " + located.refusal);
  s->folder = std::move(located.folder);
  s->name = std::move(located.name);
  s->target = std::move(located.target);
  s->kept = located.kept;
  s->existed = s->kept.exists;
  if (s->existed) {
    s->backupName = sideName(s->name, ".old");
    s->backupPath = s->folder.Path() + s->backupName;
    // A file that receives a secret (a new one would get no bits for others) is not left readable by them.
    if ((newMode & 077) == 0 && fileattr::PrivateMode(s->kept.mode) != s->kept.mode) {
      s->openMode = s->kept.mode;
      s->kept.mode = fileattr::PrivateMode(s->kept.mode);
    }
  }
  if (auto st = platform::CheckReplaceable(s->folder, s->name); !st) {
    return util::Fail("refusing " + path + ": " + st.error().message());
  }
  // A key's temporary file is never readable by others, not even for a moment: an existing
  // file's own bits are applied only when the content is complete.
  std::pair<File, std::string> created;
  TRY_ASSIGN(created, createBeside(s->folder, s->name, s->existed ? 0600 : newMode, s->target));
  s->tmp = std::move(created.first);
  s->tmpName = std::move(created.second);
  s->tmpPath = s->folder.Path() + s->tmpName;
  if (s->existed) {
    TRY(platform::GiveOwner(s->tmp, s->kept, s->target));
  } else {
    TRY(platform::GiveMode(s->tmp, newMode, s->target));  // whatever the umask
  }
  return Replacement(std::move(s));
}

util::Status Replacement::Commit(std::string_view content) {
  State& s = *s_;
  if (!s.tmp.IsOpen()) return util::Fail("replace " + s.target + ": already done");
  TRY(s.tmp.Write(content));
  // The previous file's access list and attributes, then its bits; flushed and closed.
  TRY(platform::Finish(s.folder, s.name, s.tmp, s.tmpName, s.kept, s.target));
  if (s.existed) {
    // No second link here (a file system without them, a protected folder): a copy.
    if (!platform::LinkTo(s.folder, s.name, s.backupName)) TRY(platform::CopyTo(s.folder, s.name, s.backupName));
    s.backupMade = true;
    // The backup is on disk before the rename that makes it the only copy of the previous file.
    TRY(platform::Sync(s.folder));
  }
  TRY(platform::MoveOver(s.folder, s.tmpName, s.name));
  s.tmpName.clear();
  s.tmpPath.clear();
  s.committed = true;
  if (s.openMode != 0) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%04o to %04o", s.openMode, s.kept.mode);
    out::Warning(s.target + " holds a private key and other users could read it: its mode changed from " + bits);
  }
  return platform::Sync(s.folder);
}

util::Status Replacement::Restore() {
  State& s = *s_;
  if (!s.committed) return {};
  if (s.existed) {
    TRY(platform::MoveOver(s.folder, s.backupName, s.name));
    s.backupMade = false;
  } else {
    TRY(platform::Remove(s.folder, s.name));
  }
  s.committed = false;
  return platform::Sync(s.folder);
}

ReplacementRecord RecordOf(const Replacement& r) {
  return ReplacementRecord{r.Target(), r.Existed(), r.TemporaryPath(), r.BackupPath()};
}

util::Status PutBack(const ReplacementRecord& rec) {
  // Every step goes through the target's folder, opened once as a replacement opens it: nothing
  // swapped in on the way afterwards redirects a rename or a removal.
  const std::string folderPath = folderPart(rec.target);
  const std::string name = rec.target.substr(folderPath.size());
  for (const std::string* side : {&rec.temporary, &rec.backup}) {
    if (!side->empty() && !IsSideName(rec.target, *side))
      return util::Fail("refusing " + *side + ": not a file a replacement of " + rec.target + " makes");
  }
  if (name.empty()) return util::Fail("refusing " + rec.target + ": not a file");
  auto where = platform::LocateFolder(dirOf(rec.target));
  if (!where) return util::Fail(std::move(where).error());
  if (!where->refusal.empty()) return util::Fail("refusing " + rec.target + ": " + where->refusal);
  const platform::Folder& folder = where->folder;
  auto nameOf = [&](const std::string& side) { return side.substr(folderPath.size()); };
  util::Status first;
  auto note = [&](util::Status st) {
    if (!st && first) first = std::move(st);
  };
  if (!rec.temporary.empty() && platform::Exists(folder, nameOf(rec.temporary))) {
    // The rename had not happened: the target is untouched; a backup is a link to it or a copy.
    note(platform::Remove(folder, nameOf(rec.temporary)));
    if (!rec.backup.empty()) note(platform::Remove(folder, nameOf(rec.backup)));
  } else if (rec.existed) {
    if (!rec.backup.empty() && platform::Exists(folder, nameOf(rec.backup))) {
      if (platform::SameFile(folder, nameOf(rec.backup), name)) {
        note(platform::Remove(folder, nameOf(rec.backup)));  // put back already, and killed before the name was gone
      } else {
        note(platform::MoveOver(folder, nameOf(rec.backup), name));
      }
    }
    // No backup: never made (killed before the commit began) or put back already.
  } else {
    note(platform::Remove(folder, name));
  }
  note(platform::Sync(folder));
  return first;
}

std::vector<std::string> Leftovers(const std::string& target) {
  std::vector<std::string> found;
  const std::string folder = folderPart(target);
  std::string prefix = ".";
  prefix.append(target, folder.size());
  prefix += ".vastrel-";
  std::error_code ec;
  std::filesystem::directory_iterator it(utf8path::ToPath(folder.empty() ? "." : folder), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = utf8path::ToText(it->path().filename());
    std::string_view nv(name);
    if (!nv.starts_with(prefix) || !(nv.ends_with(".tmp") || nv.ends_with(".old"))) continue;
    std::string_view rest = nv.substr(prefix.size());
    unsigned long pid = 0;
    auto [stop, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (err != std::errc() || stop == rest.data() || *stop != '-' || pid == 0) continue;
    // A file of a process that still runs is its business (another agent's installation).
    if (!platform::ProcessGone(pid)) continue;
    found.push_back(folder + name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool IsSideName(const std::string& target, const std::string& path) {
  const std::string folder = folderPart(target);
  if (folder.size() == target.size()) return false;  // no file name
  std::string prefix = folder + ".";
  prefix.append(target, folder.size());
  prefix += ".vastrel-";
  std::string_view rest(path);
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  if (!rest.ends_with(".tmp") && !rest.ends_with(".old")) return false;
  rest.remove_suffix(4);
  // <pid>-<n>-<t>: decimal, then two hexadecimal numbers.
  int part = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    if (c == '-') {
      if (digits == 0 || ++part > 2) return false;
      digits = 0;
    } else if ((c >= '0' && c <= '9') || (part > 0 && ((c >= 'a' && c <= 'f')))) {
      ++digits;
    } else {
      return false;
    }
  }
  return part == 2 && digits > 0;
}

}  // namespace fs
