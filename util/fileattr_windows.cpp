// Windows: reparse points (symbolic links, junctions) on the way to a destination are followed
// only when SYSTEM, the Administrators or the agent's own account owns them; a file with more
// than one name is refused; the new file takes the old one's DACL. Windows has no append-only
// or immutable flag, and other attributes (alternate streams, the owner) are not carried over.
#include "util/wincompat.hpp"

#include <aclapi.h>

#include <vector>

#include "util/account_windows.hpp"
#include "util/fileattr.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace fileattr {
namespace {

// Return "DOMAIN\name", or the SID's text form when it has no name here.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return utf16::Narrow(std::wstring(domain) + L"\\" + name);
  }
  return "an unknown account";
}

}  // namespace

util::Status CheckLinkOwners(const std::string& path) {
  // Every prefix of the path as written, from its first folder to its end.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (prefix.empty() || prefix.back() == ':' || prefix == "\\\\" || prefix == "\\") continue;
    std::wstring wide = utf16::Widen(prefix);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};  // nothing further down exists yet
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    win::Handle h(CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
    if (!h) return util::Fail(util::WindowsError("open", prefix, GetLastError()));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err =
        GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("read the owner of", prefix, err));
    account::LocalMemory holder(sd);
    if (owner && (account::IsWellKnown(owner, WinLocalSystemSid) ||
                  account::IsWellKnown(owner, WinBuiltinAdministratorsSid) || account::IsSelf(owner))) {
      continue;
    }
    return util::Fail("symbolic link " + prefix + " belongs to " + (owner ? accountName(owner) : "no account") +
                      ", not to SYSTEM, the Administrators or the agent's account");
  }
  return {};
}

util::Status CheckReplaceable(const std::string& path) {
  win::Handle h(CreateFileW(utf16::Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return {};  // a missing file; what cannot be opened is reported by the write itself
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1) {
    return util::Fail(path + " has " + std::to_string(info.nNumberOfLinks) +
                      " hard links: the other names would keep the old file");
  }
  return {};
}

util::Status CopyAttributes(const std::string& from, const std::string& to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(utf16::Widen(from).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("read access rights of", from, err));
  account::LocalMemory holder(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  // A list that inherits entries from the folder gets them again from the same folder, beside
  // its own; any other is set as it is, protected.
  bool inherits = false;
  ACL_SIZE_INFORMATION size{};
  if (dacl && !(control & SE_DACL_PROTECTED) && GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    for (DWORD i = 0; i < size.AceCount && !inherits; ++i) {
      void* ace = nullptr;
      inherits = GetAce(dacl, i, &ace) && (static_cast<ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE);
    }
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION |
                              (inherits ? UNPROTECTED_DACL_SECURITY_INFORMATION : PROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring wide = utf16::Widen(to);
  err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("keep the access rights of", from, err));
  return {};
}

}  // namespace fileattr
