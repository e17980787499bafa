// Windows: the owner must be SYSTEM, the Administrators, TrustedInstaller or the agent's own
// account, and the DACL may let no other account write, append, create, delete or change the
// rights. Conservative by design: an allow entry for any other SID with such a right is a finding,
// also where a deny entry before it would take the right away again.
#include "util/wincompat.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "util/account_windows.hpp"
#include "util/syserror.hpp"
#include "util/trust.hpp"
#include "util/utf16.hpp"
#include "util/winhandle.hpp"

namespace trust {
namespace {

bool isSidText(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  account::LocalMemory holder(other);
  return EqualSid(sid, other);
}

// SYSTEM, the Administrators, TrustedInstaller (which owns the system's own folders) and the
// agent's account.
bool trusted(PSID sid) {
  return account::IsWellKnown(sid, WinLocalSystemSid) || account::IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         isSidText(sid, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") || account::IsSelf(sid);
}

std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return domainSize > 0 && domain[0] ? utf16::Narrow(std::wstring(domain) + L"\\" + name) : utf16::Narrow(name);
  }
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(sid, &text)) {
    account::LocalMemory holder(text);
    return utf16::Narrow(text);
  }
  return "an unknown account";
}

constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                               FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                               MAXIMUM_ALLOWED;

std::string icaclsRemedy(const std::string& path) {
  return "icacls \"" + path + "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F";
}

}  // namespace

util::Result<std::optional<Finding>> Check(const std::string& path, Sticky) {
  std::wstring wide = utf16::Widen(path);
  win::Handle h(CreateFileW(wide.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return util::Fail(util::WindowsError("open", path, GetLastError()));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("read access rights of", path, err));
  account::LocalMemory holder(sd);
  if (!owner || !trusted(owner)) {
    return std::optional<Finding>(
        Finding{path + " belongs to " + (owner ? accountName(owner) : "no account") +
                    ", not to SYSTEM, the Administrators or the agent's account",
                "icacls \"" + path + "\" /setowner *S-1-5-32-544, then " + icaclsRemedy(path)});
  }
  if (dacl == nullptr) {
    return std::optional<Finding>(
        Finding{path + " has no access-control list: every account may change it", icaclsRemedy(path)});
  }
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) {
    return util::Fail(util::WindowsError("read access rights of", path, GetLastError()));
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if ((allowed->Mask & kWrite) == 0 || trusted(sid)) continue;
    // The owner may rewrite the DACL whatever it holds: its own entry opens nothing more.
    if (EqualSid(sid, owner)) continue;
    return std::optional<Finding>(
        Finding{path + " lets " + accountName(sid) + " change it (its access-control list)", icaclsRemedy(path)});
  }
  return std::optional<Finding>();
}

}  // namespace trust
