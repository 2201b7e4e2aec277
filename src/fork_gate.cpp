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

alignas(64) constinit std::atomic<std::uint32_t> gate{0};
// Sleepers' words, changed only when something they wait for happens, so that
// a sleeper never wakes for the sections' coming and going: a fork ended (the
// threads that give way sleep on it), and the sections that a fork waits for
// all ended (the fork sleeps on it).
alignas(64) constinit std::atomic<std::uint32_t> forks_ended{0};
constinit std::atomic<std::uint32_t> drained{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(gate) == sizeof(std::uint32_t));

// The sections under way on this thread, and whether this thread's fork closed
// the gate (it opens it again only then).
constinit thread_local int depth = 0;
constinit thread_local bool closed_here = false;

// Sleeps while `word` holds `expected`, at most until `deadline` (none: until
// woken). Leaves errno as it was: a lock may be taken anywhere.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 const std::chrono::steady_clock::time_point* deadline) noexcept {
  timespec left{};
  if (deadline != nullptr) {
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return;
    left = timespec{static_cast<time_t>(rest.count() / 1000000000), static_cast<long>(rest.count() % 1000000000)};
  }
  const int saved = errno;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          deadline != nullptr ? &left : nullptr, nullptr, 0);
  errno = saved;
}

// Changes `word` and wakes every thread sleeping on it.
void change_and_wake(std::atomic<std::uint32_t>& word) noexcept {
  word.fetch_add(1, std::memory_order_release);
  const int saved = errno;
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  errno = saved;
}

// Takes a section's count back; the last one a fork waits for wakes it.
void uncount() noexcept {
  const std::uint32_t before = gate.fetch_sub(1, std::memory_order_release);
  if ((before & kSections) == 1 && (before & kForkWaiting)) change_and_wake(drained);
}

// A thread holding no lock came while a fork waits or runs, and counted
// itself: it takes the count back, gives the fork the way as `use` says (see
// fork_gate.h), then counts itself again.
void give_way(LockUse use) noexcept {
  uncount();
  const auto deadline = std::chrono::steady_clock::now() + kDeference;
  for (;;) {
    // The fork's end is read first: one that ends after the gate is read
    // changes it, and the sleep below does not start.
    const std::uint32_t ended = forks_ended.load(std::memory_order_acquire);
    const std::uint32_t word = gate.load(std::memory_order_acquire);
    const bool waits_on =
        (word & kClosed) ||
        ((word & kForkWaiting) && (use == LockUse::AcrossWork || std::chrono::steady_clock::now() < deadline));
    if (waits_on) {
      sleep_while(forks_ended, ended, (word & kClosed) || use == LockUse::AcrossWork ? nullptr : &deadline);
      continue;
    }
    if (!(gate.fetch_add(1, std::memory_order_acquire) & kClosed)) return;
    uncount();
  }
}

}  // namespace

void enter(LockUse use) noexcept {
  const std::uint32_t before = gate.fetch_add(1, std::memory_order_acquire);
  // A thread inside a section keeps the gate from closing: it goes on.
  if ((before & (kClosed | kForkWaiting)) && depth == 0) [[unlikely]] give_way(use);
  ++depth;
}

void leave() noexcept {
  --depth;
  uncount();
}

std::uint32_t sections() noexcept { return gate.load() & kSections; }

bool fork_waiting() noexcept { return (gate.load() & kForkWaiting) != 0; }

namespace {

// The fork's side (see fork_gate.h).
void close_for_fork() noexcept {
  // A thread that forks inside a section would wait for itself. No lock is
  // held across Python code, which is what forks; were one held, the child
  // keeps this thread's sections and the others' are lost with their threads.
  if (depth > 0) return;
  std::uint32_t word = gate.load(std::memory_order_relaxed);
  for (;;) {
    if (word & kClosed) {
      // Another thread's fork is under way.
      const std::uint32_t ended = forks_ended.load(std::memory_order_acquire);
      word = gate.load(std::memory_order_relaxed);
      if (word & kClosed) sleep_while(forks_ended, ended, nullptr);
      word = gate.load(std::memory_order_relaxed);
      continue;
    }
    if ((word & kSections) == 0) {
      // Acquire: what the last sections wrote is what the child copies.
      if (gate.compare_exchange_weak(word, kClosed, std::memory_order_acquire, std::memory_order_relaxed)) {
        closed_here = true;
        return;
      }
      continue;
    }
    if (!(word & kForkWaiting)) {
      if (!gate.compare_exchange_weak(word, word | kForkWaiting, std::memory_order_relaxed)) continue;
    }
    // Every section that ends from here on sees the fork waiting, and the
    // last one changes `drained`: read before the count, it cannot be missed.
    const std::uint32_t seen = drained.load(std::memory_order_acquire);
    word = gate.load(std::memory_order_relaxed);
    if ((word & kSections) != 0 && !(word & kClosed)) sleep_while(drained, seen, nullptr);
    word = gate.load(std::memory_order_relaxed);
  }
}

void open_in_parent() noexcept {
  if (!closed_here) return;
  closed_here = false;
  gate.fetch_and(~kClosed, std::memory_order_release);
  change_and_wake(forks_ended);
}

// The threads that counted themselves at the gate, and any that slept on it,
// are not in the child.
void open_in_child() noexcept {
  closed_here = false;
  gate.store(static_cast<std::uint32_t>(depth), std::memory_order_relaxed);
}

// Registered when the library loads, before any thread of ours runs and
// before the handlers of whatever loads later: prepare handlers run in the
// reverse order of their registration, so those run first, and the gate
// closes last. No handler that runs after it may take one of the locks.
[[maybe_unused]] const int watching_forks = pthread_atfork(close_for_fork, open_in_parent, open_in_child);

}  // namespace

}  // namespace lorvane::fork_gate
