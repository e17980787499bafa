#include "util/wincompat.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

#include "util/acl.hpp"
#include "util/syserror.hpp"
#include "util/utf16.hpp"
#include "util/utf8path.hpp"
#include "util/winhandle.hpp"

namespace acl {
namespace {

// Full control for SYSTEM and Administrators, passed on to every folder and file inside, and
// nothing inherited from above (the folders of the installation let every user read).
constexpr wchar_t kProtected[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreeFn {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = win::Owner<void*, LocalFreeFn>;

// The protected security descriptor, made once.
util::Result<PSECURITY_DESCRIPTOR> protectedDescriptor() {
  static LocalMemory sd;
  static DWORD error = [] {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtected, SDDL_REVISION_1, &made, nullptr))
      return GetLastError();
    sd.reset(made);
    return static_cast<DWORD>(ERROR_SUCCESS);
  }();
  if (error != ERROR_SUCCESS) return util::Fail(util::WindowsError("security descriptor", "", error));
  return sd.get();
}

// A well-known SID, by its type.
class WellKnown {
 public:
  explicit WellKnown(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof sid_;
    ok_ = CreateWellKnownSid(type, nullptr, sid_, &size) != 0;
  }
  bool is(PSID other) const { return ok_ && EqualSid(const_cast<BYTE*>(sid_), other); }

 private:
  BYTE sid_[SECURITY_MAX_SID_SIZE];
  bool ok_ = false;
};

// The owner and the DACL of `path`, with the descriptor that holds them.
struct Dacl {
  LocalMemory holder;
  PSID owner = nullptr;
  PACL acl = nullptr;  // null: no DACL, everyone may do everything
};

util::Result<Dacl> daclOf(const std::string& path) {
  std::wstring wide = utf16::Widen(path);
  Dacl d;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err =
      GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &d.owner, nullptr, &d.acl, nullptr, &sd);
  if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("read access rights of", path, err));
  d.holder.reset(sd);
  return d;
}

// Call `visit(sid, mask, flags)` for every access-allowed entry of `acl`.
template <typename Visit>
void forEachAllowed(PACL acl, Visit visit) {
  ACL_SIZE_INFORMATION info{};
  if (!GetAclInformation(acl, &info, sizeof info, AclSizeInformation)) return;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (visit(reinterpret_cast<PSID>(&allowed->SidStart), allowed->Mask, header->AceFlags)) return;
  }
}

// Return whether the DACL of `path` lets in anyone but SYSTEM, Administrators and the owner
// (who may rewrite the DACL at any time anyway, so an entry of its own opens nothing more).
util::Result<bool> grantsOthers(const std::string& path) {
  Dacl current;
  TRY_ASSIGN(current, daclOf(path));
  if (current.acl == nullptr) return true;
  static const WellKnown system(WinLocalSystemSid), admins(WinBuiltinAdministratorsSid);
  bool others = false;
  forEachAllowed(current.acl, [&](PSID sid, ACCESS_MASK, BYTE) {
    others = !system.is(sid) && !admins.is(sid) && !(current.owner != nullptr && EqualSid(sid, current.owner));
    return others;
  });
  return others;
}

}  // namespace

util::Status MakeProtectedDirs(const std::string& path) {
  namespace stdfs = std::filesystem;
  PSECURITY_DESCRIPTOR sd = nullptr;
  TRY_ASSIGN(sd, protectedDescriptor());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  std::error_code ec;
  stdfs::path p = utf8path::ToPath(path);
  if (stdfs::is_directory(p, ec)) return {};
  std::vector<stdfs::path> missing;
  for (stdfs::path q = p; !q.empty(); q = q.parent_path()) {
    if (stdfs::exists(q, ec)) break;
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(it->c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
      return util::Fail(util::WindowsError("mkdir", path, GetLastError()));
  }
  if (!stdfs::is_directory(p, ec)) return util::Fail(util::SystemError("mkdir", path, "not a directory"));
  return {};
}

util::Result<bool> Protect(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(utf8path::ToPath(path), ec)) return false;
  bool others = false;
  TRY_ASSIGN(others, grantsOthers(path));
  if (!others) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  TRY_ASSIGN(sd, protectedDescriptor());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return util::Fail(util::WindowsError("security descriptor", "", GetLastError()));
  std::wstring wide = utf16::Widen(path);
  // Set this way, the DACL also reaches the files and folders inside that inherit theirs.
  DWORD err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr);
  if (err != ERROR_SUCCESS) return util::Fail(util::WindowsError("set access rights of", path, err));
  // Not every implementation honours the protection asked for that way (Wine leaves the DACL
  // as it was); the descriptor itself carries it too, for the folder alone.
  auto still = grantsOthers(path);
  if (still && *still && !SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd))
    return util::Fail(util::WindowsError("set access rights of", path, GetLastError()));
  if (still && *still) still = grantsOthers(path);
  if (!still) return util::Fail(still.error());
  if (*still) return util::Fail(util::SystemError("set access rights of", path, "other users can still open it"));
  return true;
}

util::Result<bool> ReadableByOthers(const std::string& path) {
  Dacl current;
  TRY_ASSIGN(current, daclOf(path));
  if (current.acl == nullptr) return true;
  static const WellKnown users(WinBuiltinUsersSid), authenticated(WinAuthenticatedUserSid), everyone(WinWorldSid);
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
  bool readable = false;
  forEachAllowed(current.acl, [&](PSID sid, ACCESS_MASK mask, BYTE flags) {
    readable = !(flags & INHERIT_ONLY_ACE) && (mask & kRead) != 0 &&
               (users.is(sid) || authenticated.is(sid) || everyone.is(sid));
    return readable;
  });
  return readable;
}

}  // namespace acl
