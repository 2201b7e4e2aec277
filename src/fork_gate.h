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
//   2. While it waits, a thread that comes to one of the locks holding none
//      gives it the way: it waits until the fork is done, or at most
//      `kDeference` (the holder the fork waits for may need that thread to
//      take a lock before it lets go: a cache built by a parallel loop whose
//      tasks take pooled buffers). A thread that holds one goes on at once.
//      Once the gate is closed, every thread that comes waits for it to open.
//   3. After the fork the gate opens in the parent; in the child, which has
//      only the forking thread, it opens with no lock held anywhere.
//
// So the fork waits for work under way under a lock to end (a model's cache
// being built), and threads that take the locks all the time cannot keep it
// waiting. It waits with whatever the forking thread holds: the Python layer
// forks holding the interpreter (the GIL, or the whole world stopped on a
// free-threaded build). So a holder of these locks never waits for the
// interpreter nor runs Python code, and the forking thread holds none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace lorvane {

namespace fork_gate {

// How long a thread that holds none of the locks gives way to a fork waiting
// for the holders (see the top).
inline constexpr std::chrono::milliseconds kDeference{20};

// Starts a section: returns once the section is counted, the gate being open.
void enter() noexcept;
// Ends a section started by `enter`.
void leave() noexcept;

// The fork's side (registered with pthread_atfork when the library loads).
void close_for_fork() noexcept;
void open_in_parent() noexcept;
void open_in_child() noexcept;

// For tests: the sections under way, and whether a fork waits for them.
std::uint32_t sections() noexcept;
bool fork_waiting() noexcept;

}  // namespace fork_gate

// A mutex counted in the fork gate while it is held or awaited (see the top).
// A lockable type, for std::lock_guard and std::unique_lock; not for
// std::condition_variable, whose wait would hold the count across the wait.
class ForkSafeMutex {
 public:
  constexpr ForkSafeMutex() noexcept = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    fork_gate::enter();
    try {
      mutex_.lock();
    } catch (...) {
      fork_gate::leave();
      throw;
    }
  }

  bool try_lock() noexcept {
    fork_gate::enter();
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
};

}  // namespace lorvane
