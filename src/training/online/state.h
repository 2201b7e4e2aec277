// The state word that guards an online model shared between threads: free,
// shared by readers, held by one writer, or poisoned for good.
//
// Use: a writer calls `try_hold`, a reader `try_share`, once each (neither
// ever waits: a conflicting user fails fast instead of deadlocking, also on
// the thread that holds the word). Readers share the word with each other but
// not with a writer. On `Acquired` the writer owns the model until `release`,
// which poisons the word when the writer broke an invariant and left the model
// in an unknown state; a reader gives its share back with `release_shared`
// (reading changes nothing, so it never poisons).
#pragma once

#include <atomic>
#include <cstdint>

namespace lorvane::training::online {

class StateWord {
 public:
  enum class Try : std::uint8_t { Acquired, Busy, Poisoned };

  // One strong compare-exchange from free to held (no spurious failure).
  Try try_hold() {
    std::uint32_t expected = kFree;
    if (word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_acquire))
      return Try::Acquired;
    return (expected & kPoisoned) != 0 ? Try::Poisoned : Try::Busy;
  }

  // One more reader unless a writer holds the word or it is poisoned. Retries
  // only when another reader changed the count meanwhile, never for a writer.
  Try try_share() {
    std::uint32_t expected = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((expected & kPoisoned) != 0) return Try::Poisoned;
      if ((expected & kHeld) != 0 || (expected & kReaders) == kReaders) return Try::Busy;
      if (word_.compare_exchange_weak(expected, expected + 1, std::memory_order_acquire, std::memory_order_acquire))
        return Try::Acquired;
    }
  }

  // By the writer only.
  void release(bool poison) { word_.store(poison ? kPoisoned : kFree, std::memory_order_release); }

  // By a reader only.
  void release_shared() { word_.fetch_sub(1, std::memory_order_release); }

 private:
  // The low bits count the readers; a writer and poison each have a bit.
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kReaders = (std::uint32_t{1} << 30) - 1;
  static constexpr std::uint32_t kHeld = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kPoisoned = std::uint32_t{1} << 31;
  std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace lorvane::training::online
