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
//
// Across a fork: the child has only the forking thread, and a copy of the word
// as the parent's threads left it. Readers that were inside changed nothing,
// so their shares count as given back in the child: the word counts readers
// per process generation (see `generation_`), and a count of an earlier
// generation belongs to threads the child does not have. A writer may have
// left the model half changed, so the held and poisoned marks stay: the child
// is refused as the parent would be. The forking thread must not hold a share
// itself (a reader never forks inside its share), or the child would count its
// share as given back while it still reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace lorvane::training::online {

class StateWord {
 public:
  enum class Try : std::uint8_t { Acquired, Busy, Poisoned };

  // Free when neither mark is set and no reader of this process is inside.
  // Retries only when the word changed meanwhile (or the weak exchange failed
  // spuriously), never for a holder.
  Try try_hold() {
    const std::uint64_t generation = this_generation();
    std::uint64_t expected = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((expected & kPoisoned) != 0) return Try::Poisoned;
      if ((expected & kHeld) != 0 || readers(expected, generation) != 0) return Try::Busy;
      if (word_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire, std::memory_order_acquire))
        return Try::Acquired;
    }
  }

  // One more reader unless a writer holds the word or it is poisoned. Retries
  // only when another reader changed the count meanwhile, never for a writer.
  Try try_share() {
    const std::uint64_t generation = this_generation();
    std::uint64_t expected = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((expected & kPoisoned) != 0) return Try::Poisoned;
      const std::uint64_t inside = readers(expected, generation);
      if ((expected & kHeld) != 0 || inside == kReaders) return Try::Busy;
      if (word_.compare_exchange_weak(expected, generation | (inside + 1), std::memory_order_acquire,
                                      std::memory_order_acquire))
        return Try::Acquired;
    }
  }

  // By the writer only.
  void release(bool poison) { word_.store(poison ? kPoisoned : kFree, std::memory_order_release); }

  // By a reader only, in the process that took the share (so the count is of
  // this generation and holds the share).
  void release_shared() { word_.fetch_sub(1, std::memory_order_release); }

 private:
  // The low bits count the readers; a writer and poison each have a bit; the
  // high half is the generation the count belongs to.
  static constexpr std::uint64_t kFree = 0;
  static constexpr std::uint64_t kReaders = (std::uint64_t{1} << 30) - 1;
  static constexpr std::uint64_t kHeld = std::uint64_t{1} << 30;
  static constexpr std::uint64_t kPoisoned = std::uint64_t{1} << 31;
  static constexpr std::uint64_t kGeneration = ~std::uint64_t{0} << 32;

  // This process's generation, in the high half of a word.
  static std::uint64_t this_generation() {
    return std::uint64_t{generation_.load(std::memory_order_relaxed)} << 32;
  }

  // The readers inside in this process: none if the count is another
  // generation's.
  static std::uint64_t readers(std::uint64_t word, std::uint64_t generation) {
    return (word & kGeneration) == generation ? word & kReaders : 0;
  }

  // 0 in the process that loaded the library, one more in each child forked
  // from it, so a process never sees its own generation in a count made by an
  // ancestor. Changed only by `enter_child`, while the child has one thread
  // (threads started later see it as the thread that starts them does), so
  // readers load it relaxed.
  static std::atomic<std::uint32_t> generation_;
  // The pthread_atfork child handler, registered when the library loads.
  static void enter_child() noexcept;
  static const int watching_forks_;

  std::atomic<std::uint64_t> word_{kFree};
  // A lock inside the atomic could itself be copied held into a child.
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace lorvane::training::online
