#include "core/thread_states.h"

#include <cxxabi.h>

#include <chrono>
#include <utility>

namespace lorvane::py {

namespace {

// How often a thread waiting for the calling thread looks whether the
// interpreter began to finalize, after which no answer comes.
constexpr std::chrono::milliseconds kAskInterval{50};

}  // namespace

ThreadStates::ThreadStates(std::function<void()> wake_caller)
    : wake_caller_(std::move(wake_caller)), interpreter_(PyInterpreterState_Get()) {}

PyThreadState* ThreadStates::make_here() noexcept {
#ifndef Py_GIL_DISABLED
  {
    std::unique_lock lock(mutex_);
    ++asking_;
    // Outside the calling thread's park, a wake-up is kept for its next one.
    if (!open_) wake_caller_();
    while (!open_) {
      if (changed_.wait_for(lock, kAskInterval) == std::cv_status::timeout && !open_ && finalizing()) {
        --asking_;
        lock.unlock();
        park_forever();
      }
    }
  }
#endif
  PyThreadState* state = PyThreadState_New(interpreter_);
  // Back detached: the state is bound to this thread but not current.
#ifndef Py_GIL_DISABLED
  {
    std::lock_guard lock(mutex_);
    made_ = true;
    if (--asking_ == 0) changed_.notify_all();
  }
#endif
  return state;
}

void ThreadStates::serve() noexcept {
#ifndef Py_GIL_DISABLED
  std::unique_lock lock(mutex_);
  if (asking_ == 0) return;
  open_ = true;
  changed_.notify_all();
  // The asking threads only make their states, which needs no more than the
  // runtime's lock: none of them waits for this thread.
  changed_.wait(lock, [this] { return asking_ == 0; });
  open_ = false;
#endif
}

void ThreadStates::serve_worker() noexcept {
#ifndef Py_GIL_DISABLED
  std::unique_lock lock(mutex_);
  open_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return made_ && asking_ == 0; });
  open_ = false;
#endif
}

void ThreadStates::drop(PyThreadState* state) noexcept {
  // This thread attaches no more once the interpreter finalizes: the state
  // goes with the interpreter.
  if (finalizing()) return;
  attach_state(state);
  drop_current();
}

void ThreadStates::drop_current() noexcept {
  try {
    // Releases the thread's data (threading.local values), whose `__del__`
    // may let the interpreter go and find it finalizing on taking it back.
    PyThreadState_Clear(PyThreadState_Get());
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
  PyThreadState_DeleteCurrent();
}

}  // namespace lorvane::py
