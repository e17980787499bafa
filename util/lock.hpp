// One process per folder: a lock file held for the life of the process. The operating system
// drops the lock when the process ends, however it ends, so a killed agent never blocks the
// next one.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace lock {

// A lock that is held until the object goes.
class Held {
 public:
  Held(Held&&) noexcept;
  Held& operator=(Held&&) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  struct State;
  explicit Held(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
};

// Why a lock was not taken.
struct Refusal {
  // True when another process holds the lock; false when the lock could not be tried (the path
  // is no regular file: "<path> is a symbolic link; remove it", likewise a FIFO, a folder; or a
  // call failed).
  bool held = false;
  util::Error error;  // "<path> is held by process <pid>" (the id where the file tells it) when held
};

// Return the lock on file `path` (created with bits 0600 when missing; this process's id is
// written into it), or why it was not taken.
std::expected<Held, Refusal> Take(const std::string& path);

// Return the id of the process that holds the lock on `path`, 0 when nobody holds it (also
// when the file does not exist). Takes nothing and writes nothing.
util::Result<long> Holder(const std::string& path);

}  // namespace lock
