// A small tmpfs mounted for one test, to see what a full disk does. Mounting needs root: a
// test without it is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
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
