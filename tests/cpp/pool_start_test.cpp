// The pool's threads are started by the thread that first needs the pool, one
// by one, and by nobody else: a thread the system refuses (no address space
// left for its stack) reaches that caller as an exception, never a worker of
// oneTBB, where it would end the process. Once started, no call makes oneTBB
// start a thread, however many run at once. A task oneTBB could not allocate
// ends its call in `std::bad_alloc` or leaves it fewer threads, never in a
// wait that does not end (oneTBB counts a task as under way before it
// allocates it).
//
// This binary replaces `pthread_create` for the whole process and counts the
// threads oneTBB asks for, refusing them from a given one on, or making each
// new one wait a while before it runs; and it plays oneTBB's allocator
// library, refusing a chosen thread's next task or one of its limits. Each
// test runs in a child process whose pool starts afresh; the parent never
// starts one.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/info.h>

#include "parallel.h"

namespace {

std::atomic<int> tbb_starts{0};            // threads oneTBB asked for
std::atomic<int> refused_from{INT_MAX};    // the first of them refused
std::atomic<int> started_elsewhere{0};     // asked for on another thread than `starter`
std::atomic<pid_t> starter{0};

std::atomic<bool> slow_starts{false};      // each new thread sleeps before it runs
std::atomic<int> threads_running{0};       // of those asked for, the ones that run
std::atomic<int> asked_before_running{0};  // asked for while an earlier one did not run yet

std::atomic<pid_t> refuse_next_task_of{0};  // the thread whose next task is refused
std::atomic<pid_t> refuse_limit_of{0};      // the thread one of whose limits is refused
std::atomic<int> limits_before_refusal{0};  // how many of its limits get through first

bool called_from_tbb(void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libtbb") != nullptr;
}

// A thread oneTBB asked for, started late.
struct SlowStart {
  void* (*start)(void*);
  void* argument;
};

void* start_slowly(void* slow) {
  const SlowStart start = *static_cast<SlowStart*>(slow);
  std::free(slow);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  threads_running.fetch_add(1);
  return start.start(start.argument);
}

}  // namespace

// Seen by the whole process, oneTBB included (the build hides symbols).
#define LORVANE_PROCESS_WIDE extern "C" __attribute__((visibility("default")))

LORVANE_PROCESS_WIDE int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                                        void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (called_from_tbb(__builtin_return_address(0))) {
    const int index = tbb_starts.fetch_add(1);
    if (gettid() != starter.load()) started_elsewhere.fetch_add(1);
    if (index >= refused_from.load()) return EAGAIN;
    if (slow_starts.load()) {
      if (threads_running.load() < index) asked_before_running.fetch_add(1);
      auto* slow = static_cast<SlowStart*>(std::malloc(sizeof(SlowStart)));
      if (slow == nullptr) return EAGAIN;
      *slow = SlowStart{start, argument};
      const int created = real(thread, attributes, start_slowly, slow);
      if (created != 0) std::free(slow);
      return created;
    }
  }
  return real(thread, attributes, start, argument);
}

// Whether a function of oneTBB whose name holds `what` is asking.
bool asked_by(const char* what) {
  void* frames[8];
  const int depth = backtrace(frames, 8);
  for (int k = 0; k < depth; ++k) {
    Dl_info info{};
    if (dladdr(frames[k], &info) != 0 && info.dli_sname != nullptr && std::strstr(info.dli_sname, what) != nullptr)
      return true;
  }
  return false;
}

// Whether oneTBB's pool of small objects, the memory of its tasks, is asking:
// it does while the thread has no freed task to reuse.
bool for_a_task() { return asked_by("small_object_pool"); }

// Whether oneTBB is recording a new limit (one of its `global_control`s).
bool for_a_limit() { return asked_by("global_control"); }

// oneTBB's allocator library, played by this binary: oneTBB loads it by name
// and takes these functions from it.
LORVANE_PROCESS_WIDE void* scalable_malloc(std::size_t size) {
  pid_t chosen = gettid();
  if (refuse_limit_of.load() == chosen && for_a_limit() && limits_before_refusal.fetch_sub(1) == 0 &&
      refuse_limit_of.compare_exchange_strong(chosen, 0))
    return nullptr;
  return std::malloc(size);
}
LORVANE_PROCESS_WIDE void scalable_free(void* pointer) { std::free(pointer); }
LORVANE_PROCESS_WIDE void* scalable_aligned_malloc(std::size_t size, std::size_t alignment) {
  pid_t chosen = gettid();
  if (refuse_next_task_of.load() == chosen && for_a_task() && refuse_next_task_of.compare_exchange_strong(chosen, 0))
    return nullptr;
  void* pointer = nullptr;
  return posix_memalign(&pointer, alignment, size) == 0 ? pointer : nullptr;
}
LORVANE_PROCESS_WIDE void scalable_aligned_free(void* pointer) { std::free(pointer); }
LORVANE_PROCESS_WIDE void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  // This program's own handle, whose global scope holds the functions above.
  if (file != nullptr && std::strstr(file, "libtbbmalloc") != nullptr) return real(nullptr, RTLD_NOW);
  return real(file, mode);
}

namespace lorvane::parallel {
namespace {

// Runs `test` in a child process; the child's exit status is what the test
// returns, 0 for success. A child that dies fails.
template <class Test>
void in_child(Test&& test) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 100;
    try {
      starter.store(gettid());
      status = test();
    } catch (...) {
      status = 101;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A sum whose every item takes a while, so that the pool's threads take part.
long busy_sum(std::size_t n) {
  std::vector<long> values(n);
  for_each_index(n, 1, true, [&](std::size_t i) {
    long value = 0;
    for (long k = 0; k < 20'000; ++k) value += static_cast<long>(i) * k % 7;
    values[i] = value;
  });
  return std::accumulate(values.begin(), values.end(), 0L);
}

// Calls of every kind at once, from several threads: loops, pairs, sorts and
// deferred work from plain threads (the pool's arena), calls with pools of
// their own. Whether each gave the right answer.
bool calls_at_once() {
  const long expected = busy_sum(64);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 6; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < 20; ++round) {
        const int nthread = caller % 3 == 0 ? 0 : 1 + caller % 3;
        with_threads(nthread, [&] {
          if (busy_sum(64) != expected) wrong.fetch_add(1);
          std::vector<int> values(50'000);
          for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 7919 % 50'000);
          sort(values.begin(), values.end(), true);
          if (!std::is_sorted(values.begin(), values.end())) wrong.fetch_add(1);
          long left = 0, right = 0;
          both(true, [&] { left = busy_sum(16); }, [&] { right = busy_sum(16); });
          if (left != right) wrong.fetch_add(1);
        });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  return wrong.load() == 0;
}

TEST(PoolStart, EveryThreadIsStartedByTheCallerAndCallsAtOnceStartNone) {
  const int hardware = tbb::info::default_concurrency();
  if (hardware < 2) GTEST_SKIP() << "a single CPU: no pool";
  in_child([&] {
    busy_sum(64);
    if (start_pool().threads != hardware) return 1;
    if (tbb_starts.load() != hardware - 1) return 2;
    if (started_elsewhere.load() != 0) return 3;
    // From now on every thread oneTBB asks for is refused, and none may be.
    refused_from.store(tbb_starts.load());
    if (!calls_at_once()) return 4;
    if (tbb_starts.load() != hardware - 1) return 5;
    return 0;
  });
}

TEST(PoolStart, ARefusedThreadReachesTheCallerAndThePoolKeepsTheOthers) {
  const int hardware = tbb::info::default_concurrency();
  if (hardware < 4) GTEST_SKIP() << "fewer than four CPUs";
  in_child([&] {
    // The third thread is refused.
    refused_from.store(2);
    try {
      busy_sum(64);
      return 1;
    } catch (const std::runtime_error& refusal) {
      if (std::strstr(refusal.what(), "pthread_create") == nullptr) return 2;
    }
    if (start_pool().threads != 3) return 3;
    if (started_elsewhere.load() != 0 || tbb_starts.load() != 3) return 4;
    // The pool of three serves every call after that, and starts nothing more.
    if (!calls_at_once()) return 5;
    if (tbb_starts.load() != 3) return 6;
    return 0;
  });
}

TEST(PoolStart, AStartThatFailsOutOfMemoryStillStartsEachThreadOnlyOnceTheOneBeforeRuns) {
  const int hardware = tbb::info::default_concurrency();
  if (hardware < 3) GTEST_SKIP() << "fewer than three CPUs";
  // Each of the start's first limits refused in turn: whether the start had
  // asked for threads yet or not, a start tried again asks for the next
  // thread only once the one before runs (else a starting thread may start
  // the next), on this thread alone.
  for (int refused = 0; refused < 4; ++refused) {
    SCOPED_TRACE(refused);
    in_child([&] {
      slow_starts.store(true);
      limits_before_refusal.store(refused);
      refuse_limit_of.store(gettid());
      int asked_at_failure = -1;
      try {
        start_pool();
      } catch (const std::bad_alloc&) {
        asked_at_failure = tbb_starts.load();
      }
      refuse_limit_of.store(0);
      const int threads = start_pool().threads;
      if (asked_at_failure > 0 ? threads != 1 + asked_at_failure : threads != hardware) return 1;
      if (started_elsewhere.load() != 0) return 2;
      if (asked_before_running.load() != 0) return 3;
      return 0;
    });
  }
}

// Runs `call` on a thread of its own, whose first task is refused; whether it
// ended, and how.
template <class Call>
int first_task_refused(Call&& call) {
  int ended = 0;
  std::thread caller([&] {
    refuse_next_task_of.store(gettid());
    try {
      call();
      ended = 1;
    } catch (const std::bad_alloc&) {
      ended = 2;
    } catch (...) {
      ended = 3;
    }
  });
  caller.join();
  return ended;
}

TEST(PoolStart, ATaskThatCouldNotBeAllocatedEndsItsCallOrLeavesItFewerThreads) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "a single CPU: no pool";
  in_child([] {
    // A wait that never ends fails the test in place of hanging it.
    alarm(10);
    // The start's first holding task: the start fails, and the next is whole.
    if (first_task_refused([] { start_pool(); }) != 2) return 1;
    if (start_pool().threads != tbb::info::default_concurrency()) return 2;
    // A call's first lending task: the call has a lent thread less.
    long sum = 0;
    if (first_task_refused([&] { with_threads(3, [&] { sum = busy_sum(64); }); }) != 1) return 3;
    if (sum != busy_sum(64)) return 4;
    // A deferred computation's task: its call ends out of memory.
    const auto deferred = [] {
      with_threads(0, [] {
        Deferred<long> total([] { return busy_sum(8); });
        if (total.take() != busy_sum(8)) _exit(5);
      });
    };
    if (first_task_refused(deferred) != 2) return 6;
    // And every call after these runs whole.
    return calls_at_once() ? 0 : 7;
  });
}

}  // namespace
}  // namespace lorvane::parallel
