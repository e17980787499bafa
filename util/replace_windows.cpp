// Windows files carry no POSIX bits or owner here: the new file takes the old one's DACL
// (util/fileattr.hpp), a new one its folder's; the rename is written through to disk.
#include "util/wincompat.hpp"

#include "util/replace_platform.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace fs::platform {

util::Result<std::pair<std::string, Kept>> Locate(const std::string& path) {
  DWORD attrs = GetFileAttributesW(utf16::Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND)
      return util::Fail(util::SystemError("open", path, util::WindowsFileErrorText(err)));
    return std::pair{path, Kept{}};
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return util::Fail(path + " is not a regular file");
  Kept kept;
  kept.exists = true;
  return std::pair{path, kept};
}

util::Status GiveOwner(const std::string&, const Kept&, const std::string&) { return {}; }

util::Status GiveMode(const std::string&, unsigned, const std::string&) { return {}; }

util::Status GiveOwnerAndModeOf(const std::string&, const std::string&) { return {}; }

bool LinkTo(const std::string& existing, const std::string& link) {
  return CreateHardLinkW(utf16::Widen(link).c_str(), utf16::Widen(existing).c_str(), nullptr) != 0;
}

util::Status MoveOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(utf16::Widen(from).c_str(), utf16::Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return util::Fail(util::SystemError("rename", to, util::WindowsFileErrorText(GetLastError())));
  }
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    win::Handle h(CreateFileW(utf16::Widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return h && GetFileInformationByHandle(h.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!id(a, ia) || !id(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace fs::platform
