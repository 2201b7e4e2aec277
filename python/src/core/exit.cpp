#include "core/exit.h"

#include "core/py.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "cancellation.h"
#include "parallel.h"

namespace lorvane::py {

namespace {

// Threads inside an in-flight scope, and the calling thread's nesting depth.
std::atomic<int> threads_in_flight{0};
thread_local int scope_depth = 0;
// The worker the calling thread runs as, if any.
thread_local Worker* this_worker = nullptr;

}  // namespace

void enter_in_flight() noexcept {
  if (scope_depth++ == 0) threads_in_flight.fetch_add(1, std::memory_order_acq_rel);
}

void leave_in_flight() noexcept {
  if (scope_depth > 0 && --scope_depth == 0) threads_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

// The workers that may run. Its lock is held only for a link or an unlink, and
// by the exit handler for its whole wait. Across a fork the forking thread
// holds it, so the child never inherits it locked; the child, where no worker
// of the parent runs, starts with an empty list.
struct WorkerList {
  static inline std::mutex mutex;
  static inline Worker* head = nullptr;

  static void link(Worker& worker) {
    worker.next_ = head;
    if (head != nullptr) head->previous_ = &worker;
    head = &worker;
  }
  static void unlink(Worker& worker) {
    (worker.previous_ != nullptr ? worker.previous_->next_ : head) = worker.next_;
    if (worker.next_ != nullptr) worker.next_->previous_ = worker.previous_;
    worker.next_ = worker.previous_ = nullptr;
  }

  static void before_fork() { mutex.lock(); }
  static void in_parent() { mutex.unlock(); }
  static void in_child() {
    // Work of ours was running: the pool's threads may have been mid-task, and
    // the child has oneTBB's state as they left it, without them. Its calls
    // run on their calling threads from now on.
    if (head != nullptr || threads_in_flight.load(std::memory_order_relaxed) != 0) parallel::leave_pool_behind();
    // The parent's workers and their callers are not in this process; only
    // this thread's own scope, if it is inside one, is.
    while (head != nullptr) unlink(*head);
    threads_in_flight.store(scope_depth > 0 ? 1 : 0, std::memory_order_relaxed);
    mutex.unlock();
  }

  // Whether every listed worker has ended or parked; joins those that ended
  // and that their callers will not join. The lock is held.
  static bool settled() {
    bool all = true;
    for (Worker* worker = head; worker != nullptr; worker = worker->next_) {
      if (worker->ended_.load(std::memory_order_acquire) || worker->parked_.load(std::memory_order_acquire)) continue;
      if (!worker->started_.load(std::memory_order_acquire)) {
        all = false;  // its caller is between linking and starting it
        continue;
      }
      // A caller that claimed first joins it and says so; otherwise its
      // caller has parked (or will, on reattaching) and never will.
      if (worker->claim(Worker::Joiner::ExitHandler) && pthread_tryjoin_np(worker->thread_, nullptr) == 0) {
        worker->ended_.store(true, std::memory_order_release);
        continue;
      }
      all = false;
    }
    return all;
  }
};

Worker::Worker() {
  std::lock_guard lock(WorkerList::mutex);
  WorkerList::link(*this);
}

Worker::~Worker() {
  std::lock_guard lock(WorkerList::mutex);
  // A child process's list no longer holds the parent's workers.
  if (next_ != nullptr || previous_ != nullptr || WorkerList::head == this) WorkerList::unlink(*this);
}

int Worker::start(void* (*entry)(void*), void* argument, std::size_t stack_bytes) {
  pthread_attr_t attributes;
  int status = pthread_attr_init(&attributes);
  if (status != 0) return status;
  status = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (status == 0) status = pthread_create(&thread_, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (status == 0) {
    started_.store(true, std::memory_order_release);
  } else {
    ended_.store(true, std::memory_order_release);  // nothing to wait for
  }
  return status;
}

Worker::Running::Running(Worker& worker) noexcept {
  this_worker = &worker;
  enter_in_flight();
}

Worker::Running::~Running() {
  leave_in_flight();
  this_worker = nullptr;
}

void Worker::join() noexcept {
  if (!claim(Joiner::Caller)) park_forever();  // the exit handler joins it; the process is ending
  pthread_join(thread_, nullptr);
  ended_.store(true, std::memory_order_release);
}

void leave_for_good() noexcept {
  if (scope_depth > 0) {
    scope_depth = 0;
    threads_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (this_worker != nullptr) this_worker->parked_.store(true, std::memory_order_release);
}

namespace {

// Ends the process at the start of `exit()`, before any finalizer, with the
// status given to `exit()`.
void end_now(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}

// Abandons the work in flight and waits for it (see exit.h); true once it has
// all stopped.
bool settle_work_in_flight() {
  std::lock_guard lock(WorkerList::mutex);
  if (threads_in_flight.load(std::memory_order_acquire) == 0 && WorkerList::head == nullptr) return true;
  abandon_all();
  const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  for (;;) {
    const bool workers_settled = WorkerList::settled();
    if (workers_settled && threads_in_flight.load(std::memory_order_acquire) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void at_interpreter_end() {
  if (!settle_work_in_flight()) on_exit(end_now, nullptr);
}

// The fallback when the interpreter has no room left for `at_interpreter_end`:
// the same wait at the start of `exit()`, behind the finalizers registered
// before this module loaded (but after those of libraries loaded later).
void at_exit(int status, void*) {
  if (!settle_work_in_flight()) end_now(status, nullptr);
}

}  // namespace

void install_exit_handler() noexcept {
  static std::once_flag installed;
  std::call_once(installed, [] {
    pthread_atfork(WorkerList::before_fork, WorkerList::in_parent, WorkerList::in_child);
    if (Py_AtExit(at_interpreter_end) != 0) on_exit(at_exit, nullptr);
  });
}

}  // namespace lorvane::py
