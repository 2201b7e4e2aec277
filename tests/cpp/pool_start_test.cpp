// The pool's threads are started by the thread that first needs the pool, one
// by one, and by nobody else: a thread the system refuses (no address space
// left for its stack) reaches that caller as an exception, never a worker of
// oneTBB, where it would end the process. Once started, no call makes oneTBB
// start a thread, however many run at once.
//
// This binary replaces `pthread_create` for the whole process and counts the
// threads oneTBB asks for, refusing them from a given one on. Each test runs
// in a child process whose pool starts afresh; the parent never starts one.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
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

bool called_from_tbb(void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libtbb") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                    const pthread_attr_t* attributes,
                                                                    void* (*start)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (called_from_tbb(__builtin_return_address(0))) {
    const int index = tbb_starts.fetch_add(1);
    if (gettid() != starter.load()) started_elsewhere.fetch_add(1);
    if (index >= refused_from.load()) return EAGAIN;
  }
  return real(thread, attributes, start, argument);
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

}  // namespace
}  // namespace lorvane::parallel
