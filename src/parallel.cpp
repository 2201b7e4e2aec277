#include "parallel.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <new>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task.h>

namespace lorvane::parallel {

namespace {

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

// Starts every worker thread of the process-wide pool and keeps the pool
// running for the rest of the process.
//
// oneTBB starts its workers lazily, a worker that starts also starts further
// ones, and when the system refuses a thread there (no address space left for
// its stack) oneTBB's exception cannot reach any caller and ends the process.
// The pool also stops whenever no thread holds it: each `train` runs on a
// thread of its own, whose end stopped the pool, so every call started all its
// threads again. An arena that is never released holds the pool; one task per
// thread, each waiting (at most a second) until all have started, starts the
// whole of it. After that no call makes oneTBB start a thread, and a call that
// runs out of memory fails with an error.
//
// Under a limit on the address space the pool gets only the threads that fit,
// so that starting it does not run into the limit.
void start_workers() {
  const int hardware = tbb::info::default_concurrency();
  const int threads = threads_that_fit(hardware);
  // The settings live as long as the pool: released at exit, the cap would
  // let oneTBB start threads while the process ends.
  if (threads < hardware) {
    // A volatile pointer is stored for certain, so the leak checker sees the
    // object held, not lost.
    static const tbb::global_control* volatile cap =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    (void)cap;
  }
  if (threads < 2) return;
  const detail::PoolWork in_flight;
  static tbb::task_arena* const pool = new tbb::task_arena(threads);
  std::atomic<int> started{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  pool->execute([&] {
    tbb::parallel_for(
        0, threads, 1,
        [&](int) {
          started.fetch_add(1);
          while (started.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
}

}  // namespace

namespace {

// In a child forked while work of the pool was under way, oneTBB's state is as
// the pool's threads left it, mid-task, and the child has none of them: the
// child's loops must never touch it (parallel.h, `pool_usable`).
void leave_busy_pool_behind() {
  if (detail::pool_work_in_flight.load(std::memory_order_relaxed) != 0) leave_pool_behind();
}

}  // namespace

namespace detail {

void end_cancelled_region() {
  tbb::task_group_context* enclosing = tbb::task::current_context();
  if (enclosing != nullptr && enclosing->is_group_execution_cancelled()) throw Cancelled{};
  throw std::bad_alloc();
}

}  // namespace detail

void configure_pool() {
  // Before the pool's first use, so that every fork after it is seen.
  static const bool watching_forks = (pthread_atfork(nullptr, nullptr, leave_busy_pool_behind), true);
  (void)watching_forks;
  // Kept for the life of the process, like the pool it sizes (a volatile
  // pointer, so that it is stored and the leak checker sees the object held).
  static const tbb::global_control* volatile stack_size =
      new tbb::global_control(tbb::global_control::thread_stack_size, kThreadStack);
  (void)stack_size;
}

void start_pool() {
  configure_pool();
  // A failed start (a thread refused to this thread, which sees the
  // exception) leaves the flag unset, and the next parallel region tries again.
  static const bool started = (start_workers(), true);
  (void)started;
}

}  // namespace lorvane::parallel
