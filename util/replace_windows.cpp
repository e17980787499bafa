// Windows files carry no POSIX bits or owner here: the new file takes the old one's DACL
// (util/fileattr.hpp), a new one its folder's; the rename is written through to disk. The folder
// is held by its path and every step looks it up again; the reparse points on the way are checked
// (fileattr::CheckLinkOwners) when the replacement is prepared.
#include "util/wincompat.hpp"

#include "util/fileattr.hpp"
#include "util/fs.hpp"
#include "util/replace_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace fs::platform {
namespace {

// Return the folder part of `path` up to and with its last separator ("" for a bare name).
std::string folderPart(const std::string& path) {
  // Scans back from the end for either separator, so "C:\certs\site.pem" gives "C:\certs\" and a
  // bare "site.pem" gives "", which makes every later `Path() + name` a path relative to the
  // current folder.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '\\' || path[i - 1] == '/') return path.substr(0, i);
  }
  return {};
}

}  // namespace

// A Windows folder holds only its path and `fd_` stays -1, so there is no descriptor to close
// before taking the other's.
Folder& Folder::operator=(Folder&& other) noexcept {
  path_ = std::move(other.path_);
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

// Nothing to release: no handle is held between steps.
Folder::~Folder() = default;

// The path is kept as given, with no link followed, and `name` is what follows its last separator.
// A refusal returns before the file is looked at, with `kept.exists` false.
util::Result<Located> Locate(const std::string& path) {
  Located found;
  const std::string folder = folderPart(path);
  found.folder = Folder(folder, -1);
  found.name = path.substr(folder.size());
  found.target = path;
  if (auto st = fileattr::CheckLinkOwners(path); !st) {
    found.refusal = st.error().message();
    return found;
  }
  DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    // A missing file is no error: `found` goes back with `kept.exists` false, so the replacement
    // creates a new file.
    if (err != ERROR_FILE_NOT_FOUND)
      return util::Fail(util::SystemError("open", path, util::WindowsFileErrorText(err)));
    return found;
  }
  // Only folders and devices are refused here. `kept` gets `exists` alone; its mode, uid and gid
  // stay 0 because nothing uses them on Windows.
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return util::Fail(path + " is not a regular file");
  found.kept.exists = true;
  return found;
}

util::Status CheckReplaceable(const Folder& folder, const std::string& name) {
  return fileattr::CheckReplaceable(folder.Path() + name);
}

// Opens by full path. Unlike the POSIX version, it sets no folder descriptor and no link refusal.
util::Result<File> Create(const Folder& folder, const std::string& name, unsigned mode, const std::string& target) {
  OpenOptions options;
  options.mode = mode;
  options.reportPath = target;
  return Open(folder.Path() + name, Access::create, options);
}

util::Status GiveOwner(File&, const Kept&, const std::string&) { return {}; }

util::Status GiveMode(File&, unsigned, const std::string&) { return {}; }

// The file is flushed and closed before the attributes are copied, because `CopyAttributes` takes
// two paths rather than an open handle. `target` is not used.
util::Status Finish(const Folder& folder, const std::string& name, File& tmp, const std::string& tmpName,
                    const Kept& kept, const std::string&) {
  TRY(tmp.Sync());
  TRY(tmp.Close());
  if (kept.exists) TRY(fileattr::CopyAttributes(folder.Path() + name, folder.Path() + tmpName));
  return {};
}

// `CreateHardLinkW` takes the new name first and the existing file second, and returns nonzero on
// success.
bool LinkTo(const Folder& folder, const std::string& existing, const std::string& link) {
  return CreateHardLinkW(utf16::Widen(folder.Path() + link).c_str(), utf16::Widen(folder.Path() + existing).c_str(),
                         nullptr) != 0;
}

util::Status CopyTo(const Folder& folder, const std::string& from, const std::string& to) {
  const std::string fromPath = folder.Path() + from, toPath = folder.Path() + to;
  OpenOptions readOptions;
  readOptions.link = FinalLink::refuse;
  File in;
  TRY_ASSIGN(in, Open(fromPath, Access::read, readOptions));
  File out;
  TRY_ASSIGN(out, Open(toPath, Access::create));
  auto copied = [&]() -> util::Status {
    char buf[65536];
    for (;;) {
      std::size_t n = 0;
      TRY_ASSIGN(n, in.Read(buf, sizeof buf));
      if (n == 0) break;
      TRY(out.Write(std::string_view(buf, n)));
    }
    TRY(out.Sync());
    TRY(out.Close());
    // Put back from this copy, the file is the one it was: its access list too.
    return fileattr::CopyAttributes(fromPath, toPath);
  }();
  // On failure `out` is closed and `toPath` removed, so `to` is gone as the header promises.
  if (!copied) {
    (void)out.Close();
    (void)RemoveFile(toPath);
  }
  return copied;
}

// `MOVEFILE_REPLACE_EXISTING` lets the rename go over an existing target. `MOVEFILE_WRITE_THROUGH`
// makes the call return only once the move is on disk.
util::Status MoveOver(const Folder& folder, const std::string& from, const std::string& to) {
  const std::string target = folder.Path() + to;
  if (!MoveFileExW(utf16::Widen(folder.Path() + from).c_str(), utf16::Widen(target).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return util::Fail(util::SystemError("rename", target, util::WindowsFileErrorText(GetLastError())));
  }
  return {};
}

util::Status Remove(const Folder& folder, const std::string& name) { return RemoveFile(folder.Path() + name); }

// An empty path means the current folder. Otherwise the trailing separator is dropped, so
// "C:\certs\" is flushed as "C:\certs", and a one-character path such as "\" is kept whole.
util::Status Sync(const Folder& folder) {
  std::string dir = folder.Path();
  if (dir.empty()) return SyncDir(".");
  if (dir.size() > 1) dir.pop_back();
  return SyncDir(dir);
}

util::Result<Located> LocateFolder(const std::string& path) {
  Located found;
  std::string folder = path;
  // The separator is added so that `Path() + name` joins correctly, while an empty path stays
  // empty and means the current folder. The folder's existence is not checked here.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  found.folder = Folder(folder, -1);
  found.target = path;
  if (auto st = fileattr::CheckLinkOwners(path); !st) found.refusal = st.error().message();
  return found;
}

bool Exists(const Folder& folder, const std::string& name) {
  return GetFileAttributesW(utf16::Widen(folder.Path() + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SameFile(const Folder& folder, const std::string& nameA, const std::string& nameB) {
  const std::string a = folder.Path() + nameA, b = folder.Path() + nameB;
  auto id = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    // Each file is opened with no access rights and every sharing flag, so files other processes
    // hold open can still be asked for their identity.
    win::Handle h(CreateFileW(utf16::Widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h && GetFileInformationByHandle(h.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!id(a, ia) || !id(b, ib)) return false;
  // Two names are the same file when the volume serial and both halves of the file index match; a
  // failed open of either name gives false.
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace fs::platform
