// The state word that guards an online model shared between threads: free,
// held by one user, or poisoned for good.
//
// Use: a user calls `try_hold` once (it never waits: a second user fails fast
// instead of deadlocking, also from the thread that holds it); on `Acquired`
// it owns the model until `release`, which poisons the word when the holder
// broke an invariant and left the model in an unknown state.
#pragma once

#include <atomic>
#include <cstdint>

namespace lorvane::training::online {

class StateWord {
 public:
  enum class Try : std::uint8_t { Acquired, Busy, Poisoned };

  // One strong compare-exchange from free to held (no spurious failure).
  Try try_hold() {
    std::uint8_t expected = kFree;
    if (word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_acquire))
      return Try::Acquired;
    return expected == kPoisoned ? Try::Poisoned : Try::Busy;
  }

  // By the holder only.
  void release(bool poison) { word_.store(poison ? kPoisoned : kFree, std::memory_order_release); }

 private:
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kPoisoned = 2;
  std::atomic<std::uint8_t> word_{kFree};
};

}  // namespace lorvane::training::online
