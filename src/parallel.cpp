#include "parallel.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task.h>
#include <tbb/task_group.h>

#include "fork_gate.h"

namespace lorvane::parallel {

namespace {

// Calling threads that may work in the pool's arena at once (see `Seat`).
// Each seat is a slot that workers never take; an empty one costs the workers
// a wasted look when they steal, and four cost nothing measurable.
constexpr int kSeats = 4;

// Stack of a pool thread: deep trees and SHAP walks run on pool threads.
constexpr std::size_t kThreadStack = std::size_t{8} << 20;

// How many threads the pool may have (the calling thread among them) under
// a limit on the address space (RLIMIT_AS). Each further thread needs its
// stack and, once it allocates, a malloc arena of its own (glibc reserves
// 64 MiB per arena, twice that for a moment while it aligns one); the caller
// keeps 128 MiB for its own work and that moment. Without a limit, or when
// the use cannot be read, `threads`.
int threads_that_fit(int threads) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
  std::size_t used_pages = 0;
  if (!(std::ifstream("/proc/self/statm") >> used_pages)) return threads;
  const std::size_t used = used_pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t reserve = std::size_t{128} << 20;
  const std::size_t per_thread = kThreadStack + (std::size_t{65} << 20);
  if (limit.rlim_cur <= used + reserve) return 1;
  const std::size_t fit = 1 + (limit.rlim_cur - used - reserve) / per_thread;
  return static_cast<int>(std::min<std::size_t>(fit, static_cast<std::size_t>(threads)));
}

// Sets the stack size of the pool's threads, once, before the pool starts.
void configure_pool() {
  // Kept for the life of the process, like the pool it sizes (a volatile
  // pointer, so that it is stored and the leak checker sees the object held).
  static const tbb::global_control* volatile stack_size =
      new tbb::global_control(tbb::global_control::thread_stack_size, kThreadStack);
  (void)stack_size;
}

// A limit on the pool's workers whose destructor never runs: `lift` removes
// it, or it is kept for the rest of the process (released at exit, it would let
// oneTBB start threads while the process ends).
tbb::global_control* make_limit(std::size_t threads) {
  void* storage = ::operator new(sizeof(tbb::global_control));
  try {
    return new (storage) tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  } catch (...) {
    ::operator delete(storage);
    throw;
  }
}

// Removes `limit`, so that the next smallest one rules. oneTBB applies it at
// once: a limit raised by one makes it start one more worker, here on the
// calling thread, and a thread the system refuses throws here. (The control's
// destructor goes through the same entry point of oneTBB, but may not throw.)
void lift(tbb::global_control* limit) {
  try {
    tbb::detail::r1::destroy(*limit);
  } catch (...) {
    // oneTBB took it out of its list before starting the thread: only its
    // storage is left.
    ::operator delete(limit);
    throw;
  }
  ::operator delete(limit);
}

// Task groups whose wait can never end: oneTBB counts a task as under way
// before it allocates it, and a failed allocation leaves the count behind.
// Such a group is kept here, reachable and never waited for or destroyed.
std::atomic<detail::OwnedGroup*> abandoned_groups{nullptr};

// The process-wide pool: an arena of `threads` slots, the only arena of ours
// that asks oneTBB for workers (see parallel.h), and its workers.
//
// oneTBB starts workers on whichever thread asks for them, and a worker that
// starts asks for the next ones; a refused thread there ends the process. So
// the workers are started one by one from the calling thread. The arena is
// kept busy by one holding task per worker, each of which keeps the worker
// that takes it at work, while oneTBB's limit on workers is raised from 0 one
// step at a time. Each step makes oneTBB start exactly one thread, on this
// thread, where a refusal is an exception; the next step waits until that
// worker holds, past the requests a starting worker makes, which would
// otherwise answer the next step in this thread's place. After the last step
// the holding tasks end, the workers go to sleep and the limit stays at their
// number: the arena's own requests reach oneTBB in order and never ask for
// more, so no thread is started again. That holds while this library is
// oneTBB's only user in the process and no one else changes the limit (the
// requests of other arenas, and changes of the limit, reach oneTBB in no fixed
// order with ours), and it rests on how oneTBB's 2021 releases run their
// workers.
//
// A refused thread ends the start: the pool keeps the workers it has, with the
// limit at their number and the refused one, and the first caller sees the
// error. A worker that has not come within a bound ends it too, without an
// error: the pool keeps that worker and starts no more (on a machine that
// busy, a smaller pool is no loss). Under a limit on the address space the
// pool gets only the threads that fit, so that starting it does not run into
// the limit.
class PoolStart {
 public:
  // The pool, started on the first call; throws the refusal or the memory
  // failure of a start to the caller that met it. A start that failed before
  // any thread was asked for is tried again by the next caller.
  const detail::Pool& get() {
    if (done_.load(std::memory_order_acquire)) return pool_;
    const std::lock_guard held(lock_);
    if (!done_.load(std::memory_order_relaxed)) start();
    return pool_;
  }

  // In the child of a fork: a child of a process whose pool has started has
  // none of its threads, while oneTBB counts them as there; its loops then run
  // on their calling threads (`pool_usable`). A start under way at the fork
  // finished first: its lock is fork-safe.
  void in_child() {
    if (touched_.load(std::memory_order_relaxed)) leave_pool_behind();
  }

 private:
  void start() {
    touched_.store(true, std::memory_order_relaxed);
    configure_pool();
    if (target_ == 0) target_ = threads_that_fit(tbb::info::default_concurrency());
    if (target_ < 2) {
      done_.store(true, std::memory_order_release);
      return;
    }
    // The arena first, while oneTBB may still give it all its workers (made
    // under a lower limit, it would warn that they cannot all come); it asks
    // for none until it has work.
    if (arena_ == nullptr) {
      auto arena = std::make_unique<tbb::task_arena>(target_ - 1 + kSeats, static_cast<unsigned>(kSeats));
      arena->initialize();
      arena_ = arena.release();
    }
    // No worker may be asked for until they are started one by one. The
    // limit is stored where the leak checker sees it held.
    if (limit_ == nullptr) limit_ = make_limit(1);
    std::exception_ptr refused;
    bool asked = false;
    // Counts this attempt's holding workers only: the tasks of an attempt
    // that failed before asking for a thread were run here, and held nothing.
    held_.store(0);
    released_.store(false);
    arena_->execute([&] {
      auto holding = std::make_unique<detail::OwnedGroup>();
      try {
        for (int worker = 1; worker < target_; ++worker) holding->group.run([this] { hold(); });
      } catch (...) {
        refused = std::current_exception();
        detail::abandon(std::move(holding));
      }
      if (holding) {
        try {
          for (int worker = 1; worker < target_; ++worker) {
            tbb::global_control* raised = make_limit(static_cast<std::size_t>(worker) + 1);
            asked = true;
            try {
              lift(limit_);
            } catch (...) {
              limit_ = raised;
              throw;
            }
            limit_ = raised;
            if (!until_held(++started_)) break;
          }
        } catch (...) {
          refused = std::current_exception();
        }
      }
      released_.store(true);
      released_.notify_all();
      if (holding) holding->group.wait();
    });
    if (asked || !refused) {
      pool_ = detail::Pool{started_ > 0 ? arena_ : nullptr, 1 + started_};
      done_.store(true, std::memory_order_release);
    }
    if (refused) std::rethrow_exception(refused);
  }

  // Keeps the worker that takes it at work until the pool has started. The
  // worker's first allocation gives it a malloc arena of its own (glibc
  // reserves one per thread, up to its limit): reserved now, while the pool
  // starts, not the first time the worker allocates in a call, perhaps under
  // a limit on the address space that the caller set after the start.
  void hold() {
    void* volatile block = std::malloc(64);
    std::free(block);
    held_.fetch_add(1);
    released_.wait(false);
  }

  // Whether `count` workers hold before the bound.
  bool until_held(int count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (held_.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  ForkSafeMutex lock_{fork_gate::LockUse::AcrossWork};
  std::atomic<bool> done_{false};
  std::atomic<bool> touched_{false};
  detail::Pool pool_;
  int target_ = 0;
  int started_ = 0;
  tbb::task_arena* arena_ = nullptr;
  tbb::global_control* limit_ = nullptr;
  // Shared with the holding tasks, which may run after a start that failed.
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
};

// Kept for the life of the process, like the threads it starts. Made when the
// library loads: a first use under way in another thread at a fork would leave
// the child's fork handler waiting for it for good.
PoolStart* const the_pool_start = new PoolStart;

PoolStart& pool_start() { return *the_pool_start; }

// Registered when the library loads, so that every fork is seen.
[[maybe_unused]] const int watching_forks = pthread_atfork(nullptr, nullptr, [] { pool_start().in_child(); });

}  // namespace

const detail::Pool& start_pool() { return pool_start().get(); }

namespace detail {

void end_cancelled_region() {
  tbb::task_group_context* enclosing = tbb::task::current_context();
  if (enclosing != nullptr && enclosing->is_group_execution_cancelled()) throw Cancelled{};
  throw std::bad_alloc();
}

void abandon(std::unique_ptr<OwnedGroup> group) noexcept {
  OwnedGroup* kept = group.release();
  kept->next_abandoned = abandoned_groups.load(std::memory_order_relaxed);
  while (!abandoned_groups.compare_exchange_weak(kept->next_abandoned, kept, std::memory_order_release)) {
  }
}

namespace {

// Up to `kSeats` calling threads at a time work in the pool's arena itself,
// those that hold a seat, and share its workers as oneTBB balances them. The
// arena keeps a slot for each, which no worker may take, so a seated caller
// always enters and runs its body on its own thread (when an arena has no free
// slot, oneTBB hands the body to a thread inside instead, and the caller only
// waits). Other callers get pools of their own, lent a share of the workers.
std::atomic<int> seats_taken{0};

class Seat {
 public:
  Seat() noexcept {
    int taken = seats_taken.load(std::memory_order_relaxed);
    while (taken < kSeats && !seats_taken.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire)) {
    }
    held_ = taken < kSeats;
  }
  ~Seat() {
    if (held_) seats_taken.fetch_sub(1, std::memory_order_release);
  }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  bool held() const noexcept { return held_; }

 private:
  bool held_ = false;
};

// What a call's pool shares with the tasks that lend it threads. A lending
// task that runs after the call has ended finds it over and touches nothing
// else; the call waits only for lent threads that came in.
struct Lending {
  std::mutex lock;
  std::condition_variable all_left;
  bool over = false;
  int inside = 0;
  tbb::task_arena* call = nullptr;
  tbb::task_group* body = nullptr;

  // A pool thread joins the call's arena and takes part in its work until the
  // body's task is over: it waits for it, and a thread waiting in an arena
  // runs the arena's tasks. (The calling thread and the lent ones wait on the
  // one group at once, and each resets its context when the wait ends: that
  // is harmless only while nothing cancels the context nor leaves an error in
  // it, and nothing does: it is isolated, and the body never throws.)
  void lend() {
    {
      const std::lock_guard held(lock);
      if (over) return;
      ++inside;
    }
    try {
      call->execute([this] { body->wait(); });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A thread that could not join leaves the work to the others.
    }
    const std::lock_guard held(lock);
    if (--inside == 0 && over) all_left.notify_all();
  }

  void end() {
    std::unique_lock held(lock);
    over = true;
    all_left.wait(held, [this] { return inside == 0; });
  }
};

}  // namespace

void run_in_call_pool(int threads, Callback body) {
  tbb::task_arena& pool = *start_pool().arena;
  // No more slots than threads can come. All are reserved for threads that
  // join: the arena asks oneTBB for no worker.
  threads = std::min(threads, start_pool().threads);
  tbb::task_arena call(threads, static_cast<unsigned>(threads));
  call.initialize();
  tbb::task_group_context body_context(tbb::task_group_context::isolated);
  tbb::task_group body_group(body_context);
  const auto lending = std::make_shared<Lending>();
  lending->call = &call;
  lending->body = &body_group;
  // Before the arena and the group go, however this ends: the lent threads
  // that came in have left.
  const struct EndLending {
    Lending& lending;
    ~EndLending() { lending.end(); }
  } end_lending{*lending};
  // The body's task lives on this stack (nothing for oneTBB to allocate) and
  // counts as under way from the moment it runs, before the lending tasks are
  // queued: a lent thread that comes waits for it.
  call.execute([&] {
    body_group.run_and_wait([&] {
      try {
        for (int k = 1; k < threads; ++k) pool.enqueue([lending] { lending->lend(); });
      } catch (...) {
        // Fewer lent threads: the body runs all the same.
      }
      const InsideScope inside;
      body();
    });
  });
}

void run_in_pool(Callback body) {
  const Pool& pool = start_pool();
  const Seat seat;
  if (!seat.held()) {
    // As many threads as a seated caller has when all seats are taken.
    run_in_call_pool(1 + std::max(1, (pool.threads - 1) / kSeats), body);
    return;
  }
  pool.arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      const InsideScope inside;
      body();
    });
  });
}

}  // namespace detail

}  // namespace lorvane::parallel
