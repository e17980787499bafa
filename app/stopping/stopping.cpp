/*
 * Counts guarded sections under a mutex so a stopping agent can wait until none runs; the stop and
 * abort flags are atomics, read without the lock.
 */
#include "app/stopping/stopping.hpp"

#include <algorithm>

namespace stopping {

void Stop::Request() { requested_ = true; }
bool Stop::Requested() const { return requested_; }

Stop::Section::Section(Stop& stop) : stop_(stop) {
  std::lock_guard lock(stop_.mu_);
  ++stop_.sections_;
}

Stop::Section::~Section() {
  {
    std::lock_guard lock(stop_.mu_);
    --stop_.sections_;
  }
  // Notifying after the lock is released wakes WaitForSections to recheck the count.
  stop_.changed_.notify_all();
}

bool Stop::SectionRunning() {
  std::lock_guard lock(mu_);
  return sections_ > 0;
}

bool Stop::WaitForSections(std::chrono::milliseconds bound, const std::function<void()>& tick) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mu_);
  while (sections_ > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // The wait lasts at most one second, so tick still runs while no section ends: with 2.5 s
    // left, the slice is 1 s.
    auto slice = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1));
    changed_.wait_for(lock, slice, [&] { return sections_ == 0; });
    if (sections_ > 0 && tick) {
      // tick runs unlocked, so sections can begin or end meanwhile.
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  return true;
}

void Stop::Abort() { aborted_ = true; }
bool Stop::Aborted() const { return aborted_; }

}  // namespace stopping
