// Python thread states for the library's threads of one call.
//
// A thread that has none gets a Python thread state before it calls Python.
// Making one takes CPython's runtime lock without the interpreter, and a fork
// at that moment leaves that lock held in the child, whose after-fork code on
// CPython 3.11 waits on it for good. A fork from Python runs on a thread that
// holds the interpreter, so a call's states are made while its calling thread
// holds the interpreter for them:
//   1. The call's Python callbacks say so when they are built (`use`); the
//      call's threads then ask for a state each where they need one
//      (`make_here`): the worker once, at its start, and a pool thread for
//      each callback it runs. The asking thread wakes the calling thread and
//      waits.
//   2. The calling thread lets the waiting threads make their states, holding
//      the interpreter until they are all made: the worker's as soon as it has
//      started it (`serve_worker`), the others' between its parks (`serve`).
//      While tracemalloc traces, its hook on the raw allocator takes the
//      interpreter for every allocation, a new state's included (and makes a
//      state of its own for that without the interpreter): the calling thread
//      then waits detached, and a fork is not kept out.
//   3. A state is deleted by its own thread holding the interpreter, where no
//      fork can run either: the worker's at its end (`drop`; it keeps its
//      state for its whole life, so its callbacks see one thread state, as a
//      Python thread's do), a pool thread's at the end of its callback
//      (`drop_current`).
// On a free-threaded build a fork stops every thread and holds that lock
// itself, and making a state can stop the world, which a calling thread that
// waits attached would hold up: states are made at once there.
// Should the interpreter finalize while a thread waits, no answer comes: the
// thread parks for good instead (core/py.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/py.h"

namespace lorvane::py {

// Looks up what `ThreadStates` asks tracemalloc, once, at the module's import
// (attached): asking it later runs no Python code. Throws `Raised` when it
// cannot.
void look_up_tracemalloc();

class ThreadStates {
 public:
  // On the calling thread, attached; `wake_caller` ends its current park.
  explicit ThreadStates(std::function<void()> wake_caller);
  ThreadStates(const ThreadStates&) = delete;
  ThreadStates& operator=(const ThreadStates&) = delete;

  // Marks the call as one whose callbacks call Python; before the call starts.
  void use() noexcept { used_.store(true, std::memory_order_relaxed); }
  bool used() const noexcept { return used_.load(std::memory_order_relaxed); }

  // On a thread of the call that has no thread state, detached: a new state
  // bound to this thread, not attached; nullptr when CPython could not make
  // one for want of memory (3.12 on; 3.11 crashes then, in its
  // `PyGILState_Ensure` too). Parks for good when the interpreter finalizes
  // meanwhile.
  PyThreadState* make_here() noexcept;

  // On the calling thread, attached: lets the threads waiting in `make_here`
  // make their states, and returns once they have.
  void serve() noexcept;
  // `serve` for the worker's start, the first `make_here` of the call: on the
  // calling thread, attached, once the worker has started; returns once the
  // worker has made its state.
  void serve_worker() noexcept;

  // On the thread of `state`, detached: attaches it, clears it and deletes
  // it, leaving the thread detached with no state; while the interpreter
  // finalizes, leaves it to the interpreter. Parks for good when the
  // interpreter begins to finalize meanwhile.
  static void drop(PyThreadState* state) noexcept;
  // On a thread attached with a state made by `make_here`: clears it and
  // deletes it, leaving the thread detached with no state. Parks for good
  // when the interpreter ends the thread while its data is released.
  static void drop_current() noexcept;

 private:
  std::function<void()> wake_caller_;
  PyInterpreterState* interpreter_;
  std::atomic<bool> used_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Threads in `make_here` that have not made their state yet, and whether
  // the calling thread holds the interpreter for them.
  int asking_ = 0;
  bool open_ = false;
  // Whether a thread made its state (the worker, first).
  bool made_ = false;

  // On the calling thread, attached, `lock` held: lets the asking threads
  // make their states until `done`, holding the interpreter for them unless
  // making a state needs it (`traced`).
  template <class Done>
  void let_make(std::unique_lock<std::mutex>& lock, bool traced, Done done) noexcept;
};

}  // namespace lorvane::py
