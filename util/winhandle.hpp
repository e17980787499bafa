// Small owners for Windows handles: every HANDLE, SC_HANDLE and HKEY is closed exactly once.
#pragma once

#include <string>

#include "util/wincompat.hpp"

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
    if (h_ && h_ != INVALID_HANDLE_VALUE) Closer{}(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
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

using Handle = Owner<HANDLE, CloseHandleFn>;
using ServiceHandle = Owner<SC_HANDLE, CloseServiceFn>;
using Key = Owner<HKEY, CloseKeyFn>;
using EventSource = Owner<HANDLE, DeregisterEventSourceFn>;

}  // namespace win
