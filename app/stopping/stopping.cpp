#include "app/stopping/stopping.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace stopping {
namespace {

struct State {
  std::atomic<bool> requested{false};
  std::atomic<bool> aborted{false};
  std::mutex mu;
  std::condition_variable changed;
  int sections = 0;  // under mu
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void Request() { state().requested = true; }
bool Requested() { return state().requested; }

Section::Section() {
  std::lock_guard lock(state().mu);
  ++state().sections;
}

Section::~Section() {
  {
    std::lock_guard lock(state().mu);
    --state().sections;
  }
  state().changed.notify_all();
}

bool SectionRunning() {
  std::lock_guard lock(state().mu);
  return state().sections > 0;
}

bool WaitForSections(std::chrono::milliseconds bound, const std::function<void()>& tick) {
  auto& s = state();
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(s.mu);
  while (s.sections > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    auto slice = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1));
    s.changed.wait_for(lock, slice, [&] { return s.sections == 0; });
    if (s.sections > 0 && tick) {
      lock.unlock();
      tick();
      lock.lock();
    }
  }
  return true;
}

void Abort() { state().aborted = true; }
bool Aborted() { return state().aborted; }

void ResetForTests() {
  state().requested = false;
  state().aborted = false;
}

}  // namespace stopping
