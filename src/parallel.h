// Deterministic data parallelism on the oneTBB work-stealing pool.
//
// Results never depend on the number of threads: loops split their range into
// chunks of a fixed grain (never a size derived from the thread count), each
// chunk's partial result is kept apart, and partial results are merged in chunk
// order by the caller. Exceptions thrown by a chunk propagate to the caller.
//
// Training calls run inside `with_threads(nthread, ...)`, so `max_threads()`
// reads the pool of the current call, not the process-wide one.
//
// Where the work runs. oneTBB starts a worker thread whenever the threads it
// is asked for outnumber those it has, and starts it on whatever thread asks,
// a worker included: there a thread the system refuses (no address space left
// for its stack) ends the process. Each arena tells oneTBB how many workers it
// wants as its work comes and goes, and oneTBB applies the changes of
// different arenas in no fixed order: the end of one arena's work can reach it
// after the start of another's, so that it counts both at once, wants more
// threads than it has and starts new ones in the middle of a call. So every
// loop of every call runs in arenas that keep this from happening:
//   1. The process-wide pool's arena is the only one that asks oneTBB for
//      workers. Its changes reach oneTBB in order, so it never wants more
//      workers than its size, and all of them are started once, from the
//      calling thread, before any work (parallel.cpp, `start_pool`).
//   2. A call made outside our arenas (a prediction on a Python thread, a
//      training call with `nthread` 0) runs its loops in that arena, isolated:
//      the thread waiting for them runs no other call's tasks meanwhile. Four
//      callers at a time work there; while they do, another gets a pool of
//      its own as in 3, lent a share of the pool's threads.
//   3. A call with `nthread` above 1 runs in an arena of its own with that
//      many slots, all reserved, so it asks oneTBB for nothing; pool threads
//      join it, lent by tasks queued in the pool's arena, until its body
//      returns. The body and its callbacks always run on the calling thread.
//
// A loop given a `Cancellation` can be abandoned between its chunks: once the
// cancellation is requested, chunks not yet started are skipped and the loop
// throws `Cancelled` at its end. A chunk that has started runs to its end, so
// what a chunk computes never depends on the flag.
//
// Every loop also stops once every call is abandoned (`abandon_all`, at the
// process's exit): each chunk throws `Cancelled` before it starts, and the
// loop rethrows it once its running chunks end. This is the check that reaches
// inside a round (a node's histogram, a partition, a prediction), so work in
// flight at exit stops within one chunk.
//
// A loop never returns with work skipped. When a task of an enclosing loop
// throws, oneTBB cancels the whole task tree below that loop: a loop running in
// a sibling task then stops starting chunks, and oneTBB returns from it as if
// it had finished. Every loop here runs under a context of its own and throws
// `Cancelled` when that context ended cancelled, so the code after it never
// reads a half-filled result; the enclosing loop rethrows the first error.
//
// A chunk's error never passes through oneTBB: the loop keeps the first one
// itself and cancels its context. oneTBB would carry it in a holder that it
// allocates, and ends the process when that allocation fails, which is exactly
// when memory has run out and the error is `std::bad_alloc`.
//
// Where the pool cannot be used, every helper runs its work on the calling
// thread, in chunk order, without touching oneTBB (see `pool_usable`); the
// results are the same.
//
// Memory. oneTBB's scalable allocator (libtbbmalloc, which oneTBB loads for
// its own objects) takes locks of its own and has no fork handler: a lock of
// it that a parent thread held at a fork stays held in the child, whose first
// allocation there waits for good. oneTBB's tasks, arenas and contexts come
// from it, but only in a process whose pool has started (the start marks the
// process first), and a child of such a process never touches oneTBB; a
// process whose pool never started has not entered the allocator, so its
// child may start a pool of its own. Nothing else of the library allocates
// there: no oneTBB container or per-thread storage (the concurrent
// containers, `cache_aligned_allocator`, `enumerable_thread_specific`, which
// takes part of its memory there whatever allocator it is given), all of
// which allocate on any thread, pool or not. Scratch that a task reuses from
// item to item is made once per task range (`for_chunks_with_scratch`), from
// the C++ allocator.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "cancellation.h"

namespace lorvane::parallel {

namespace detail {
// Set in a child process forked after the pool started; never reset.
inline std::atomic<bool> pool_left_behind{false};
// Depth of `Serial` scopes on this thread.
inline thread_local int serial_depth = 0;
}  // namespace detail

// Whether the calling thread's loops may use the pool. Not in a process forked
// after the pool started: the child has none of the pool's threads, which
// oneTBB counts as there, so no thread would ever come to help; and forked
// while a call of the parent was running, oneTBB's shared state is as those
// threads left it mid-task (waiters that will never be woken, slots that are
// never freed), so any use of it can crash or hang. Nor on a thread inside a
// `Serial` scope.
inline bool pool_usable() noexcept {
  return detail::serial_depth == 0 && !detail::pool_left_behind.load(std::memory_order_relaxed);
}

// In a child process forked after the pool started: every later loop of the
// process runs on its calling thread. Async-signal-safe (a store), for a fork
// handler.
inline void leave_pool_behind() noexcept { detail::pool_left_behind.store(true, std::memory_order_relaxed); }

// While alive, the loops of the calling thread run on it, one chunk after the
// other, and never enter the pool; for work whose every step must stay on
// this thread.
class Serial {
 public:
  Serial() noexcept { ++detail::serial_depth; }
  ~Serial() { --detail::serial_depth; }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;
};

namespace detail {
// Depth of our arenas' work on this thread: a loop body, a call's body, a
// region entered from outside. Loops started at depth 0 enter the pool's arena.
inline thread_local int inside_depth = 0;

class InsideScope {
 public:
  InsideScope() noexcept { ++inside_depth; }
  ~InsideScope() { --inside_depth; }
  InsideScope(const InsideScope&) = delete;
  InsideScope& operator=(const InsideScope&) = delete;
};

// The process-wide pool once started: its arena (null when it has a single
// thread and all work runs on the calling thread) and its threads, the calling
// thread counted.
struct Pool {
  tbb::task_arena* arena = nullptr;
  int threads = 1;
};
}  // namespace detail

// Starts the process-wide pool, once, and gives it (see parallel.cpp); cheap
// after the first call. When the system refuses one of its threads the first
// caller sees the error, and the pool keeps the threads it has.
const detail::Pool& start_pool();

// Threads available to the current call (the arena it runs in); 1 where the
// pool cannot be used. Outside our arenas, the pool's threads, which a loop
// started there may use: the pool starts here if it has not yet.
inline int max_threads() {
  if (!pool_usable()) return 1;
  if (detail::inside_depth == 0) return start_pool().threads;
  // The pool's arena has more slots than threads (those kept for callers).
  return std::min(tbb::this_task_arena::max_concurrency(), start_pool().threads);
}

inline std::size_t chunk_count(std::size_t n, std::size_t grain) { return n == 0 ? 0 : (n - 1) / grain + 1; }

namespace detail {

// The first error of the tasks of one parallel region (see the top).
class FirstError {
 public:
  explicit FirstError(tbb::task_group_context& context) : context_(context) {}

  // Runs task(); an error it throws is kept when it is the region's first,
  // and stops the region's tasks that have not started.
  template <class Task>
  void run(Task&& task) {
    try {
      const InsideScope inside;
      task();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended: not an error to keep
    } catch (...) {
      if (!taken_.exchange(true, std::memory_order_acq_rel)) error_ = std::current_exception();
      context_.cancel_group_execution();
    }
  }

  // Once the region's tasks are over: rethrows the kept error, if any.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  tbb::task_group_context& context_;
  std::atomic<bool> taken_{false};
  std::exception_ptr error_;
};

// For a region whose context ended cancelled with no error of its tasks to
// rethrow: `Cancelled` when an enclosing region was cancelled (it reports its
// own error); otherwise oneTBB cancelled it for an error of its own machinery
// that it could not carry, which only memory running out causes:
// `std::bad_alloc`.
[[noreturn]] void end_cancelled_region();

// What a function run where oneTBB calls it answered: its value or its error,
// carried out past oneTBB, which would otherwise keep the error in a holder it
// allocates (see the top).
template <class R>
class Outcome {
 public:
  template <class Fn>
  void capture(Fn& fn) {
    try {
      value_.emplace(fn());
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended: not an answer
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::optional<R> value_;
  std::exception_ptr error_;
};

template <>
class Outcome<void> {
 public:
  template <class Fn>
  void capture(Fn& fn) {
    try {
      fn();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void take() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

// A callable borrowed for one call.
class Callback {
 public:
  template <class Fn>
  explicit Callback(Fn& fn) noexcept
      : object_(&fn), call_([](void* object) { (*static_cast<Fn*>(object))(); }) {}
  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};

// Runs body() on the calling thread in an arena of `threads` slots joined by
// up to threads - 1 lent threads of the pool (see the top). The body must not
// throw. Called outside our arenas, with a pool of two threads or more.
void run_in_call_pool(int threads, Callback body);

// Runs body() on the calling thread in the pool's arena, isolated; when that
// arena already has all the callers it takes, in an arena of its own as
// `run_in_call_pool` does, with a share of the pool's threads. The same
// conditions.
void run_in_pool(Callback body);

// Runs fn on the calling thread in the pool (`run_in_pool`); where the thread
// is inside one of our arenas already, or the pool has a single thread, just
// runs it.
template <class Fn>
decltype(auto) in_pool(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<Result>, "the answer is carried out by value");
  if (inside_depth > 0 || start_pool().arena == nullptr) return fn();
  Outcome<Result> outcome;
  auto body = [&] { outcome.capture(fn); };
  run_in_pool(Callback(body));
  return outcome.take();
}

}  // namespace detail

// Runs `algorithm(context, first)`, which runs oneTBB work under `context`
// with every task inside `first.run`, then rethrows the first error of the
// tasks, or throws when the context ended cancelled without one: the work was
// stopped from outside, with parts of it never run (see the top). The new
// context is bound to the task that runs this, so an enclosing loop's
// cancellation reaches it.
template <class Algorithm>
void run_whole(Algorithm&& algorithm) {
  tbb::task_group_context context;
  detail::FirstError first(context);
  algorithm(context, first);
  first.rethrow();
  if (context.is_group_execution_cancelled()) detail::end_cancelled_region();
}

// Runs body(begin, end) over the ranges of [0, n) that `partitioner` cuts, on
// the pool, as one whole (see `run_whole`).
template <class Partitioner, class Body>
void pool_for(std::size_t n, const Partitioner& partitioner, Body&& body) {
  detail::in_pool([&] {
    run_whole([&](tbb::task_group_context& context, detail::FirstError& first) {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            first.run([&] { body(range.begin(), range.end()); });
          },
          partitioner, context);
    });
  });
}

// Calls body(chunk_index, begin, end) for every chunk [k·grain, min((k+1)·grain, n)).
// Chunks run concurrently only when `parallel` holds and there are two or more.
template <class Body>
void for_chunks(std::size_t n, std::size_t grain, bool parallel, Body&& body) {
  const std::size_t chunks = chunk_count(n, grain);
  auto run = [&](std::size_t k) {
    check_abandoned();
    body(k, k * grain, std::min(n, (k + 1) * grain));
  };
  if (!parallel || chunks < 2 || max_threads() < 2) {
    for (std::size_t k = 0; k < chunks; ++k) run(k);
    return;
  }
  pool_for(chunks, tbb::simple_partitioner(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k != end; ++k) run(k);
  });
}

// Calls body(begin, end) over ranges that cover [0, n) once, cut by the pool
// as it balances the load (on the calling thread, as one range, unless
// `parallel` holds, there are two items or more and two threads). For
// independent items whose cost varies, or whose task builds scratch once for
// its whole range: the cut must not change any item's result. Each range
// starts with the abandon check; a body whose range can run long checks
// `check_abandoned()` between its items.
template <class Body>
void for_ranges(std::size_t n, bool parallel, Body&& body) {
  if (n == 0) return;
  check_abandoned();
  if (!parallel || n < 2 || max_threads() < 2) {
    body(std::size_t{0}, n);
    return;
  }
  pool_for(n, tbb::auto_partitioner(), [&](std::size_t begin, std::size_t end) {
    check_abandoned();
    body(begin, end);
  });
}

// Calls body(scratch, chunk_index, begin, end) for every chunk [k·grain,
// min((k+1)·grain, n)), as `for_chunks` does, where the pool's task ranges
// each make their scratch once (make_scratch()) and run their chunks in order
// with it: scratch made per chunk of a fine-grained loop can cost more than
// the chunk's work. Every chunk starts with the abandon check. Chunk
// boundaries are fixed, so the ranges' cut and the thread count change no
// result so long as a chunk's result does not depend on what the scratch held
// before it.
template <class MakeScratch, class Body>
void for_chunks_with_scratch(std::size_t n, std::size_t grain, bool parallel, MakeScratch&& make_scratch,
                             Body&& body) {
  for_ranges(chunk_count(n, grain), parallel, [&](std::size_t begin, std::size_t end) {
    auto scratch = make_scratch();
    for (std::size_t k = begin; k < end; ++k) {
      check_abandoned();
      body(scratch, k, k * grain, std::min(n, (k + 1) * grain));
    }
  });
}

// `for_chunks_with_scratch` that stops early once `cancel` is requested (see
// the top).
template <class MakeScratch, class Body>
void for_chunks_with_scratch(std::size_t n, std::size_t grain, bool parallel, const Cancellation& cancel,
                             MakeScratch&& make_scratch, Body&& body) {
  for_chunks_with_scratch(n, grain, parallel, make_scratch,
                          [&](auto& scratch, std::size_t k, std::size_t begin, std::size_t end) {
                            if (!cancel.requested()) body(scratch, k, begin, end);
                          });
  cancel.check();
}

// Sorts [first, last) by `less`, a strict weak order under which equal
// elements are interchangeable (the order among them may vary from run to
// run), on the pool when `parallel` holds.
template <class Iterator, class Less = std::less<>>
void sort(Iterator first, Iterator last, bool parallel, Less less = {}) {
  check_abandoned();
  if (!parallel || max_threads() < 2) {
    std::sort(first, last, less);
    return;
  }
  // The sort takes no context: its loops run under the task group's, whose
  // wait tells whether it was cancelled (and resets it, so `run_whole`'s check
  // would come too late).
  detail::in_pool([&] {
    tbb::task_group group;
    if (group.run_and_wait([&] { tbb::parallel_sort(first, last, less); }) == tbb::task_group_status::canceled)
      detail::end_cancelled_region();
  });
}

// Calls body(i) for every i in [0, n); independent items only.
template <class Body>
void for_each_index(std::size_t n, std::size_t grain, bool parallel, Body&& body) {
  for_chunks(n, grain, parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// The first item in index order whose body failed, and its error.
struct ItemFailure {
  std::size_t index = 0;  // the item count when none failed
  std::exception_ptr error;

  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// `for_each_index` over items each of which may fail, reporting the failure of
// the lowest-numbered item that fails, whichever failed first in time, so that
// the failure does not depend on the schedule. Items after a failed one are
// skipped: every item before the reported one has run. Only that one error is
// kept: out of memory every item fails at once, and an error kept per item
// would hold as many exception objects alive, which then come from the C++
// runtime's small reserve for them; once that is used up, the next throw ends
// the process.
template <class Body>
ItemFailure for_each_index_to_first_failure(std::size_t n, std::size_t grain, bool parallel, Body&& body) {
  std::mutex lock;
  std::atomic<std::size_t> first{n};
  ItemFailure failure{n, nullptr};
  for_each_index(n, grain, parallel, [&](std::size_t i) {
    if (i > first.load(std::memory_order_relaxed)) return;
    try {
      body(i);
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended: not an item's failure
    } catch (...) {
      const std::lock_guard held(lock);
      if (i < failure.index) {
        failure = ItemFailure{i, std::current_exception()};
        first.store(i, std::memory_order_relaxed);
      }
    }
  });
  return failure;
}

// `for_chunks` that stops early once `cancel` is requested (see the top).
template <class Body>
void for_chunks(std::size_t n, std::size_t grain, bool parallel, const Cancellation& cancel, Body&& body) {
  for_chunks(n, grain, parallel, [&](std::size_t k, std::size_t begin, std::size_t end) {
    if (!cancel.requested()) body(k, begin, end);
  });
  cancel.check();
}

// `for_each_index` that stops early once `cancel` is requested, checked
// between chunks of `grain` items.
template <class Body>
void for_each_index(std::size_t n, std::size_t grain, bool parallel, const Cancellation& cancel, Body&& body) {
  for_chunks(n, grain, parallel, cancel, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// One result per chunk, in chunk order: map(begin, end) -> T. Merge the returned
// vector front to back for a reduction that is independent of scheduling.
template <class Map>
auto map_chunks(std::size_t n, std::size_t grain, bool parallel, Map&& map) {
  using T = std::invoke_result_t<Map&, std::size_t, std::size_t>;
  std::vector<T> partials(chunk_count(n, grain));
  for_chunks(n, grain, parallel,
             [&](std::size_t k, std::size_t begin, std::size_t end) { partials[k] = map(begin, end); });
  return partials;
}

// Runs `a` and `b`, as a fork-join pair when `parallel`, else `a` first. The
// two must write disjoint state, so the order never shows in the result.
template <class A, class B>
void both(bool parallel, A&& a, B&& b) {
  if (parallel && max_threads() >= 2) {
    detail::in_pool([&] {
      run_whole([&](tbb::task_group_context& context, detail::FirstError& first) {
        tbb::parallel_invoke([&] { first.run(a); }, [&] { first.run(b); }, context);
      });
    });
  } else {
    a();
    b();
  }
}

// Runs fn so that, while it waits for its own parallel work, the calling thread
// runs none of the pool's other tasks (a long unrelated task would hold it up).
template <class Fn>
decltype(auto) isolated(Fn&& fn) {
  // Outside our arenas the thread has no other task to pick up.
  if (!pool_usable() || detail::inside_depth == 0) return fn();
  return tbb::this_task_arena::isolate(std::forward<Fn>(fn));
}

namespace detail {

// A task group on the heap, which `abandon` can keep for good. Its context is
// isolated: oneTBB lists a bound context with its thread, pointing at the
// context it was made in, and a group kept for good would keep pointing there
// after that context has ended (oneTBB follows those pointers whenever a group
// is cancelled). So a deferred computation under way when the loop around it
// is cancelled runs to its end, which its owner's destructor waits for.
struct OwnedGroup {
  tbb::task_group_context context{tbb::task_group_context::isolated, tbb::task_group_context::default_traits |
                                                                         tbb::task_group_context::concurrent_wait};
  tbb::task_group group{context};
  OwnedGroup* next_abandoned = nullptr;
};

// Keeps `group` for the rest of the process, never waited for: a task that
// could not be allocated for it left it counting that task as under way, so
// its wait (and its destructor's) would never end.
void abandon(std::unique_ptr<OwnedGroup> group) noexcept;

}  // namespace detail

// A computation handed to the pool now and collected later, for work whose
// result may or may not be wanted (speculation). The pool runs it when a thread
// is free; `take` runs it on the calling thread when no pool thread has started
// it yet, and otherwise waits for it. The computation must not depend on what
// the caller does meanwhile, so its result is the same whoever runs it and
// whenever. Its own parallel work waits in isolation: a thread waiting inside
// it never picks up another deferred computation. Not movable: the task refers
// to the object.
//
//   1. construct it with the computation (once the pool has two threads);
//   2. `ready` tells, without waiting, whether the result is there;
//   3. `take` gives the result once, or rethrows the computation's error;
//   4. the destructor waits until the pool is done with the task, so keep the
//      object until the pool has had time to run it (it runs at once when
//      taken early, and the pool's copy then does nothing).
template <class T>
class Deferred {
 public:
  template <class Fn>
  explicit Deferred(Fn&& fn) : fn_(std::make_unique<Holder<std::decay_t<Fn>>>(std::forward<Fn>(fn))) {
    // Without the pool, or made outside our arenas (where its task would have
    // no arena to go to), the computation waits for `take`.
    if (!pool_usable() || detail::inside_depth == 0 || max_threads() < 2) return;
    auto group = std::make_unique<detail::OwnedGroup>();
    try {
      group->group.run([this] {
        const detail::InsideScope inside;
        run();
      });
    } catch (...) {
      detail::abandon(std::move(group));
      throw;
    }
    group_ = std::move(group);
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (group_) group_->group.wait();
  }

  bool ready() const { return state_.load(std::memory_order_acquire) == kDone; }

  T take() {
    run();
    // Not ready: the pool's copy claimed it and is running it.
    if (!ready()) isolated([&] { group_->group.wait(); });
    return outcome_.take();
  }

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kRunning = 1;
  static constexpr int kDone = 2;

  // Runs the computation unless another thread has claimed it.
  void run() {
    int expected = kWaiting;
    if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
    auto computation = [this] { return fn_->call(); };
    isolated([&] { outcome_.capture(computation); });
    state_.store(kDone, std::memory_order_release);
  }

  // The computation, which may hold move-only state.
  struct Callable {
    virtual ~Callable() = default;
    virtual T call() = 0;
  };
  template <class Fn>
  struct Holder final : Callable {
    explicit Holder(Fn&& f) : fn(std::move(f)) {}
    explicit Holder(const Fn& f) : fn(f) {}
    T call() override { return fn(); }
    Fn fn;
  };

  std::unique_ptr<Callable> fn_;
  detail::Outcome<T> outcome_;
  std::atomic<int> state_{kWaiting};
  std::unique_ptr<detail::OwnedGroup> group_;
};

// Runs fn inside a pool of `nthread` threads, or in the process-wide pool when
// `nthread` is 0, on the calling thread. A pool of one thread is the calling
// thread alone, wherever the call is made: it never starts the pool. Any other
// call made inside one of our arenas (a training inside a driver's call) runs
// in the pool of the call around it.
template <class Fn>
decltype(auto) with_threads(int nthread, Fn&& fn) {
  if (nthread == 1) {
    const Serial one_thread;
    return fn();
  }
  if (!pool_usable() || detail::inside_depth > 0) return fn();
  if (nthread <= 0) return detail::in_pool(fn);
  if (start_pool().threads < 2) return fn();
  using Result = std::invoke_result_t<Fn&>;
  static_assert(!std::is_reference_v<Result>, "the answer is carried out by value");
  detail::Outcome<Result> outcome;
  auto body = [&] { outcome.capture(fn); };
  detail::run_in_call_pool(nthread, detail::Callback(body));
  return outcome.take();
}

}  // namespace lorvane::parallel
