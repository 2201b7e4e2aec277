#include "core/thread_states.h"

#include <cxxabi.h>

#include <chrono>
#include <utility>

namespace lorvane::py {

namespace {

// How often a thread waiting for the calling thread looks whether the
// interpreter began to finalize, after which no answer comes.
constexpr std::chrono::milliseconds kAskInterval{50};

#ifndef Py_GIL_DISABLED
// tracemalloc's `is_tracing`, looked up at import (`look_up_tracemalloc`).
PyObject* is_tracing_function = nullptr;

// Whether tracemalloc traces. Its hook on the raw allocator takes the
// interpreter for each allocation, that of a new thread state included (with
// a thread state of its own, made without the interpreter). The builtin runs
// no Python code, which could let the interpreter go. True when the answer
// cannot be had, which only costs the fork its exclusion. Attached.
bool allocations_take_interpreter() noexcept {
  const Ref tracing = is_tracing_function != nullptr ? Ref::steal(PyObject_CallNoArgs(is_tracing_function)) : Ref();
  if (!tracing) {
    PyErr_Clear();
    return true;
  }
  return tracing.get() != Py_False;
}
#endif

}  // namespace

void look_up_tracemalloc() {
#ifndef Py_GIL_DISABLED
  if (is_tracing_function != nullptr) return;
  const Ref module = Ref::checked(PyImport_ImportModule("_tracemalloc"));
  is_tracing_function = Ref::checked(PyObject_GetAttrString(module.get(), "is_tracing")).release();
#endif
}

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

template <class Done>
void ThreadStates::let_make(std::unique_lock<std::mutex>& lock, bool traced, Done done) noexcept {
  open_ = true;
  changed_.notify_all();
  if (!traced) {
    // The asking threads only make their states, which needs no more than
    // the runtime's lock: none of them waits for this thread.
    changed_.wait(lock, done);
  } else {
    // Each allocation of a state then waits for the interpreter: this thread
    // lets it go, and a fork may run while a state is made.
    lock.unlock();
    {
      const Detached detached;
      std::unique_lock again(mutex_);
      changed_.wait(again, done);
    }
    lock.lock();
  }
  open_ = false;
}

void ThreadStates::serve() noexcept {
#ifndef Py_GIL_DISABLED
  {
    std::lock_guard lock(mutex_);
    if (asking_ == 0) return;
  }
  const bool traced = allocations_take_interpreter();
  std::unique_lock lock(mutex_);
  let_make(lock, traced, [this] { return asking_ == 0; });
#endif
}

void ThreadStates::serve_worker() noexcept {
#ifndef Py_GIL_DISABLED
  const bool traced = allocations_take_interpreter();
  std::unique_lock lock(mutex_);
  let_make(lock, traced, [this] { return made_ && asking_ == 0; });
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
