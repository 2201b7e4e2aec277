// Abandoning a long core call from another thread.
//
// Use:
//   1. The caller that may want to stop a call (the Python layer, on Ctrl-C)
//      owns an atomic flag and passes the call a `Cancellation` over it; every
//      other caller passes the empty default, which is never requested.
//   2. The call polls `check()` between its units of work (a sampling step, a
//      boosting round, a level ensemble), never inside them, so what it would
//      compute does not depend on whether anyone can cancel it.
//   3. Once the flag is set, the next `check()` throws `Cancelled`, which
//      unwinds the call like an error: nothing partial is returned. It is no
//      `LorvaneError`: the caller that set the flag knows why the call ended
//      and reports that instead.
//
// Abandoning every call at once: when the process exits with calls still
// running (the Python module's exit handler), `abandon_all` makes every
// `Cancellation` requested, the empty default included, and makes the chunk
// loops of parallel.h throw `Cancelled` at their next chunk, so the work stops
// within a fraction of a round. Nobody reads what an abandoned call would have
// computed; until then no result depends on the flag.
#pragma once

#include <atomic>
#include <exception>

namespace lorvane {

// Set once and for good by `abandon_all`.
inline std::atomic<bool> every_call_abandoned{false};

inline void abandon_all() noexcept { every_call_abandoned.store(true, std::memory_order_relaxed); }
inline bool all_abandoned() noexcept { return every_call_abandoned.load(std::memory_order_relaxed); }

class Cancelled final : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was cancelled"; }
};

// Throws `Cancelled` once every call is abandoned: for loops that no caller's
// `Cancellation` reaches.
inline void check_abandoned() {
  if (all_abandoned()) throw Cancelled{};
}

class Cancellation {
 public:
  Cancellation() = default;
  // Borrows `flag`, which must outlive every copy of this object.
  explicit Cancellation(const std::atomic<bool>& flag) : flag_(&flag) {}

  // False for the empty default: only `abandon_all` can request it.
  bool active() const noexcept { return flag_ != nullptr; }
  bool requested() const noexcept {
    return (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) || all_abandoned();
  }
  void check() const {
    if (requested()) throw Cancelled{};
  }

 private:
  const std::atomic<bool>* flag_ = nullptr;
};

}  // namespace lorvane
