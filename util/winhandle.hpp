// Small owners for Windows handles: every HANDLE, SC_HANDLE, HKEY and CryptoAPI handle is closed
// exactly once.
#pragma once

#include <string>
#include <type_traits>

#include "util/wincompat.hpp"
// Left out by WIN32_LEAN_AND_MEAN; the certificate store and key owners need it.
#include <wincrypt.h>

namespace win {

template <typename H, typename Closer>
class Owner {
 public:
  Owner() = default;
  explicit Owner(H h) : h_(h) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  Owner(Owner&& o) noexcept : h_(o.release()) {}
  Owner& operator=(Owner&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Owner() { reset(); }
  H get() const { return h_; }
  H* out() {
    reset();
    return &h_;
  }
  H release() {
    H h = h_;
    h_ = H{};
    return h;
  }
  void reset(H h = H{}) {
    if (valid(h_)) Closer{}(h_);
    h_ = h;
  }
  explicit operator bool() const { return valid(h_); }

 private:
  // CryptoAPI's provider and key handles are numbers: only zero is none.
  static bool valid(H h) {
    if constexpr (std::is_pointer_v<H>) {
      return h && h != INVALID_HANDLE_VALUE;
    } else {
      return h != H{};
    }
  }
  H h_{};
};

struct CloseHandleFn {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct CloseServiceFn {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
struct CloseKeyFn {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
struct DeregisterEventSourceFn {
  void operator()(HANDLE h) const { DeregisterEventSource(h); }
};

struct CloseCertStoreFn {
  void operator()(HCERTSTORE h) const { CertCloseStore(h, 0); }
};
struct FreeCertContextFn {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct ReleaseProviderFn {
  void operator()(HCRYPTPROV p) const { CryptReleaseContext(p, 0); }
};
struct DestroyKeyFn {
  void operator()(HCRYPTKEY k) const { CryptDestroyKey(k); }
};
struct LocalFreeFn {
  void operator()(void* p) const { LocalFree(p); }
};

using Handle = Owner<HANDLE, CloseHandleFn>;
using ServiceHandle = Owner<SC_HANDLE, CloseServiceFn>;
using Key = Owner<HKEY, CloseKeyFn>;
using EventSource = Owner<HANDLE, DeregisterEventSourceFn>;
using CertStore = Owner<HCERTSTORE, CloseCertStoreFn>;
using CertContext = Owner<PCCERT_CONTEXT, FreeCertContextFn>;
using Provider = Owner<HCRYPTPROV, ReleaseProviderFn>;
using CryptKey = Owner<HCRYPTKEY, DestroyKeyFn>;
using Local = Owner<void*, LocalFreeFn>;  // memory the system allocated with LocalAlloc

}  // namespace win
