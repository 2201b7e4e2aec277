// Locks that a fork never copies while they are held.
//
// fork() copies every mutex as it is, and none of the threads: a lock that
// another thread held at the fork stays locked in the child for good, and the
// child's first call that takes it hangs. So every lock of the library that
// outlives a call (a process-wide pool of buffers, the thread pool's start, a
// model's lazily built caches) is a `ForkSafeMutex`. While one is held, or
// awaited, it counts itself in a process-wide gate, which a fork closes first:
//   1. Before the fork (a pthread_atfork handler, run by the forking thread),
//      the fork says it waits and waits until no such lock is held or awaited
//      anywhere, then closes the gate at that moment.
//   2. While the fork waits, a thread that holds one of the locks takes more
//      at once. A thread that holds none gives the fork the way, as its lock's
//      `LockUse` says: for a lock held across work, until the fork is done;
//      for a brief one, at most `kDeference` (the holder the fork waits for
//      may need that thread to take it before letting go: a cache built by a
//      parallel loop whose tasks take pooled buffers). Once the gate is
//      closed, every thread that comes waits for it to open.
//   3. After the fork the gate opens in the parent; in the child, which has
//      only the forking thread, it opens with no lock held anywhere.
//
// So the fork waits for the work under way under a lock to end (a model's
// cache being built) and for nothing more: no new work starts under a lock
// meanwhile, and brief holds come to an end. Two rules keep it from waiting
// for good. A holder of a lock held across work never needs another thread
// to take such a lock before it lets go (the tasks of its parallel work take
// brief ones only). And a holder never waits for the forking thread, which
// waits with whatever it holds: the Python layer forks holding the
// interpreter (the GIL, or the whole world stopped on a free-threaded build),
// so no holder waits for the interpreter or runs Python code, and the forking
// thread holds none of the locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace lorvane {

namespace fork_gate {

// How a lock is used, which says how a thread holding none of the locks gives
// way to a fork that waits (see the top).
enum class LockUse {
  // Held across work (a build, the thread pool's start), and never taken by
  // the tasks of another holder's work: a thread waits until the fork is done.
  AcrossWork,
  // Held for a few steps, and taken by the tasks of parallel work too (a pool
  // of buffers): a thread waits at most `kDeference`.
  Brief,
};

// How long a thread gives way to a fork before it takes a brief lock.
inline constexpr std::chrono::milliseconds kDeference{20};

// Starts a section: returns once the section is counted, the gate being open.
void enter(LockUse use) noexcept;
// Ends a section started by `enter`.
void leave() noexcept;

// For tests: the sections under way, and whether a fork waits for them.
std::uint32_t sections() noexcept;
bool fork_waiting() noexcept;

}  // namespace fork_gate

// A mutex counted in the fork gate while it is held or awaited (see the top).
// A lockable type, for std::lock_guard and std::unique_lock; not for
// std::condition_variable, whose wait would keep it counted across the wait.
// `try_lock` may wait for a fork under way, never for the lock.
class ForkSafeMutex {
 public:
  constexpr explicit ForkSafeMutex(fork_gate::LockUse use) noexcept : use_(use) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    fork_gate::enter(use_);
    try {
      mutex_.lock();
    } catch (...) {
      fork_gate::leave();
      throw;
    }
  }

  bool try_lock() noexcept {
    fork_gate::enter(use_);
    if (mutex_.try_lock()) return true;
    fork_gate::leave();
    return false;
  }

  void unlock() noexcept {
    mutex_.unlock();
    fork_gate::leave();
  }

 private:
  std::mutex mutex_;
  const fork_gate::LockUse use_;
};

}  // namespace lorvane
