#include "fork_gate.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace lorvane::fork_gate {

namespace {

// The gate's word: the sections under way (locks held or awaited) in the low
// bits, a fork waiting for them to end, and a fork under way (closed). The gate
// closes only when no section is under way.
constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
constexpr std::uint32_t kForkWaiting = std::uint32_t{1} << 30;
constexpr std::uint32_t kSections = kForkWaiting - 1;

constinit std::atomic<std::uint32_t> gate{0};
static_assert(sizeof(gate) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);

// The sections under way on this thread.
constinit thread_local int depth = 0;

// Sleeps while the gate's word is `expected`, at most `timeout` (none: until
// woken). Leaves errno as it was: a lock may be taken anywhere.
void sleep_while(std::uint32_t expected, const timespec* timeout) noexcept {
  const int saved = errno;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
  errno = saved;
}

void wake_all() noexcept {
  const int saved = errno;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  errno = saved;
}

// Takes a section's count back; the last one a fork waits for wakes it.
void uncount() noexcept {
  const std::uint32_t before = gate.fetch_sub(1, std::memory_order_release);
  if ((before & kSections) == 1 && (before & kForkWaiting)) wake_all();
}

timespec until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  const long long nanoseconds = left.count() > 0 ? left.count() : 0;
  return timespec{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

// A thread holding no lock came while a fork waits or runs, and counted
// itself: it takes the count back and lets the fork go first (see the top of
// fork_gate.h), then counts itself again.
void give_way() noexcept {
  uncount();
  const auto deadline = std::chrono::steady_clock::now() + kDeference;
  for (;;) {
    const std::uint32_t word = gate.load(std::memory_order_acquire);
    if (word & kClosed) {
      sleep_while(word, nullptr);  // the fork is under way, and soon over
      continue;
    }
    if (!(word & kForkWaiting) || std::chrono::steady_clock::now() >= deadline) {
      if (!(gate.fetch_add(1, std::memory_order_acquire) & kClosed)) return;
      uncount();
      continue;
    }
    const timespec left = until(deadline);
    sleep_while(word, &left);
  }
}

}  // namespace

void enter() noexcept {
  const std::uint32_t before = gate.fetch_add(1, std::memory_order_acquire);
  // A thread inside a section keeps the gate from closing: it goes on.
  if ((before & (kClosed | kForkWaiting)) && depth == 0) [[unlikely]] give_way();
  ++depth;
}

void leave() noexcept {
  --depth;
  uncount();
}

void close_for_fork() noexcept {
  // A thread that forks inside a section would wait for itself. No lock is
  // held across Python code, which is what forks; were one held, the child
  // keeps this thread's sections and the others' are lost with their threads.
  if (depth > 0) return;
  std::uint32_t word = gate.load(std::memory_order_relaxed);
  for (;;) {
    if (word & kClosed) {
      // Another fork under way (the C library runs one fork's handlers at a
      // time; this only keeps the gate right without that).
      sleep_while(word, nullptr);
      word = gate.load(std::memory_order_relaxed);
      continue;
    }
    if ((word & kSections) == 0) {
      // Acquire: what the last sections wrote is what the child copies.
      if (gate.compare_exchange_weak(word, kClosed, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    if (!(word & kForkWaiting)) {
      if (!gate.compare_exchange_weak(word, word | kForkWaiting, std::memory_order_relaxed)) continue;
      word |= kForkWaiting;
    }
    sleep_while(word, nullptr);  // until the last section ends
    word = gate.load(std::memory_order_relaxed);
  }
}

void open_in_parent() noexcept {
  gate.fetch_and(~kClosed, std::memory_order_release);
  wake_all();
}

// The threads that counted themselves at the gate are not in the child.
void open_in_child() noexcept { gate.store(static_cast<std::uint32_t>(depth), std::memory_order_relaxed); }

std::uint32_t sections() noexcept { return gate.load() & kSections; }

bool fork_waiting() noexcept { return (gate.load() & kForkWaiting) != 0; }

namespace {

// Registered when the library loads, before any thread of ours runs and
// before the handlers of whatever loads later: prepare handlers run in the
// reverse order of their registration, so those run first, and the gate
// closes last. No handler that runs after it may take one of the locks.
[[maybe_unused]] const int watching_forks = pthread_atfork(close_for_fork, open_in_parent, open_in_child);

}  // namespace

}  // namespace lorvane::fork_gate
