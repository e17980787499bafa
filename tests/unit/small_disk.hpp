// A small tmpfs mounted for one test, to see what a full disk does. Mounting needs root: a
// test without it is skipped. For any user, a file-size limit makes a write fail part-way.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

// Mounts a tmpfs of `kib` KiB at `dir` (created when missing) while it lives.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, unsigned kib) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Skip the test unless a small disk can be mounted (root).
#define REQUIRE_SMALL_DISK(disk)                                              \
  do {                                                                        \
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";      \
    ASSERT_TRUE((disk).mounted()) << "mount tmpfs: " << std::strerror(errno); \
  } while (false)

// Return what `f` returns when run with every file limited to `bytes`: a write past it fails
// (SIGXFSZ ignored, so the call returns EFBIG) part-way, as on a full disk.
template <typename F>
auto WithFileSizeLimit(rlim_t bytes, F f) {
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = f();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  return result;
}
