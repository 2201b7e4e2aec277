// Work in flight when the process exits.
//
// Once the interpreter has finalized, `exit()` runs the finalizers of every
// shared library (oneTBB's, the GPU driver's, this module's statics). No work
// of ours may still run then: it would meet freed memory. So:
//   1. A thread that does the module's work detached from the interpreter is
//      inside an in-flight scope: `Detached` opens one (core/py.h), and the
//      worker of an interruptible call holds one for its whole life. A thread
//      that parks for good leaves its scope: it runs nothing more.
//   2. Every worker thread is a `Worker`, linked into a process-wide list while
//      it may run. Its calling thread joins it, unless that thread has parked
//      for good; then the exit handler does.
//   3. At the interpreter's end (a `Py_AtExit` function: after the interpreter
//      has finalized, before `exit()` runs anything), when work is in flight,
//      every call is abandoned (`abandon_all`: the core stops within a chunk of
//      work) and the handler waits, at most `kExitGrace`, until no scope is
//      open and every worker that did not park has ended. The exit then goes on
//      as usual. Past the grace (a GPU device still being made, a thread stuck
//      outside our code) the process ends at the start of `exit()`, with the
//      status given to it and without the libraries' finalizers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace lorvane::py {

inline constexpr std::chrono::milliseconds kExitGrace{1000};

// Opens and closes the calling thread's in-flight scope; scopes nest.
void enter_in_flight() noexcept;
void leave_in_flight() noexcept;

// A worker thread of an interruptible call, owned by its calling thread.
class Worker {
 public:
  // Links itself into the list; `start` then makes the thread.
  Worker();
  // Unlinks itself; the thread must have been joined, or never started.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `entry(argument)` on a new thread with `stack_bytes` of stack; the
  // pthread status (0 on success).
  int start(void* (*entry)(void*), void* argument, std::size_t stack_bytes);

  // On the worker thread, for its whole life: makes it the calling thread's
  // worker (so that parking marks it) and opens its in-flight scope.
  class Running {
   public:
    explicit Running(Worker& worker) noexcept;
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };

  // On the calling thread, detached: joins the thread. Should the exit handler
  // have taken the join over (the interpreter finalized meanwhile), the calling
  // thread parks for good instead, as it would on reattaching.
  void join() noexcept;

 private:
  friend struct WorkerList;
  friend void leave_for_good() noexcept;
  // Who joins the thread: the first to claim it.
  enum class Joiner : unsigned char { Nobody, Caller, ExitHandler };
  // Whether `who` joins the thread (it claimed it now or before).
  bool claim(Joiner who) noexcept {
    Joiner expected = Joiner::Nobody;
    return joiner_.compare_exchange_strong(expected, who, std::memory_order_acq_rel) || expected == who;
  }

  pthread_t thread_{};
  std::atomic<bool> started_{false};
  std::atomic<Joiner> joiner_{Joiner::Nobody};
  std::atomic<bool> ended_{false};
  std::atomic<bool> parked_{false};
  Worker* next_ = nullptr;
  Worker* previous_ = nullptr;
};

// On a thread that parks for good (core/py.h): leaves its in-flight scope and
// marks it parked if it is a worker.
void leave_for_good() noexcept;

// Registers the exit handler and the fork handlers of the worker list, once
// per process.
void install_exit_handler() noexcept;

}  // namespace lorvane::py
