// What the Windows halves of fileattr and trust share: memory Windows hands out with LocalAlloc,
// and whether a SID is a well-known account or the one this process runs as. Included only by
// *_windows.cpp files, after util/wincompat.hpp.
#pragma once

#include <vector>

#include "util/winhandle.hpp"

namespace account {

struct LocalFreeFn {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalMemory = win::Owner<void*, LocalFreeFn>;

// Return whether `sid` is the well-known account `type`.
inline bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof known;
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(known, sid);
}

// Return whether `sid` is the account this process runs as.
inline bool IsSelf(PSID sid) {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid);
}

}  // namespace account
