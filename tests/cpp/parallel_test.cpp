// The deferred computation: its result whoever runs it, its error where it is
// taken, and no computation outliving its object; loops abandoned between
// chunks once their cancellation is requested; a loop stopped from outside
// ends by an exception, never as if complete; work without the pool; calls at
// once, whose arenas take no worker of oneTBB but the pool's.
#include "parallel.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_scheduler_observer.h>

namespace lorvane::parallel {
namespace {

TEST(Deferred, TakesTheResultWhoeverRunsIt) {
  with_threads(4, [] {
    // Many at once: some run on the pool before they are taken, some are
    // taken before any pool thread starts them and run on the caller.
    std::vector<std::unique_ptr<Deferred<std::vector<int>>>> jobs;
    for (int k = 0; k < 64; ++k) {
      jobs.push_back(std::make_unique<Deferred<std::vector<int>>>([k, owned = std::make_unique<int>(k)] {
        std::vector<int> out(static_cast<std::size_t>(k) + 1);
        for (int i = 0; i <= k; ++i) out[static_cast<std::size_t>(i)] = i * *owned;
        return out;
      }));
    }
    for (int k = 63; k >= 0; --k) {
      const std::vector<int> out = jobs[static_cast<std::size_t>(k)]->take();
      ASSERT_EQ(out.size(), static_cast<std::size_t>(k) + 1);
      EXPECT_EQ(out.back(), k * k);
    }
  });
}

TEST(Deferred, RethrowsTheErrorWhereTaken) {
  with_threads(2, [] {
    Deferred<int> failing([]() -> int { throw std::runtime_error("computation failed"); });
    try {
      (void)failing.take();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "computation failed");
    }
  });
}

TEST(Deferred, NeverOutlivesItsObject) {
  with_threads(4, [] {
    std::atomic<int> finished{0};
    for (int k = 0; k < 16; ++k) {
      Deferred<int> slow([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        finished.fetch_add(1);
        return 0;
      });
      while (!slow.ready()) std::this_thread::yield();
      EXPECT_EQ(finished.load(), k + 1);
    }
    // Dropped untaken: the destructor waits for a computation already started.
    {
      Deferred<int> untaken([&finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished.fetch_add(1);
        return 0;
      });
    }
    EXPECT_EQ(finished.load(), 17);
  });
}

TEST(ForChunks, ARequestedCancellationSkipsTheChunksNotStartedAndThrowsAtTheEnd) {
  constexpr std::size_t kChunks = 1000;
  for (const bool parallel : {false, true}) {
    with_threads(4, [&] {
      std::atomic<bool> flag{false};
      const Cancellation cancel(flag);
      std::vector<std::atomic<int>> runs(kChunks);
      // Idle: every chunk runs once, with the bounds the plain loop gives.
      for_chunks(3 * kChunks - 1, 3, parallel, cancel, [&](std::size_t k, std::size_t begin, std::size_t end) {
        EXPECT_EQ(begin, 3 * k);
        EXPECT_EQ(end, std::min(3 * k + 3, 3 * kChunks - 1));
        ++runs[k];
      });
      for (std::size_t k = 0; k < kChunks; ++k) EXPECT_EQ(runs[k].load(), 1) << k;

      // Requested by the first chunk to run: besides it, only chunks that had
      // already passed their check (one per other thread at most) run.
      std::atomic<std::size_t> started{0};
      EXPECT_THROW(for_each_index(kChunks, 1, parallel, cancel,
                                  [&](std::size_t) {
                                    if (started.fetch_add(1) == 0) flag.store(true);
                                  }),
                   Cancelled);
      EXPECT_LE(started.load(), parallel ? 4u : 1u) << parallel;

      // Requested before the loop: nothing runs.
      started = 0;
      EXPECT_THROW(for_chunks(kChunks, 1, parallel, cancel, [&](std::size_t, std::size_t, std::size_t) { ++started; }),
                   Cancelled);
      EXPECT_EQ(started.load(), 0u);
    });
  }
}

// A nested loop that runs long enough to be cut short: `start` is called once
// it is under way; true when its work is complete.
using NestedLoop = std::function<bool(const std::function<void()>& started)>;

// Spins for about `microseconds`, the cost of one item.
void busy(int microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

struct NestedCase {
  const char* name;
  NestedLoop loop;
};

std::vector<NestedCase> nested_cases() {
  constexpr std::size_t kItems = 4000;
  return {
      {"for_chunks",
       [](const std::function<void()>& started) {
         std::atomic<std::size_t> done{0};
         for_chunks(kItems, 1, true, [&](std::size_t, std::size_t begin, std::size_t end) {
           started();
           busy(200);
           done += end - begin;
         });
         return done.load() == kItems;
       }},
      {"for_ranges",
       [](const std::function<void()>& started) {
         std::atomic<std::size_t> done{0};
         for_ranges(kItems, true, [&](std::size_t begin, std::size_t end) {
           for (std::size_t i = begin; i < end; ++i) {
             started();
             busy(200);
             ++done;
           }
         });
         return done.load() == kItems;
       }},
      {"sort",
       [](const std::function<void()>& started) {
         std::vector<std::uint64_t> values(std::size_t{1} << 22);
         std::iota(values.rbegin(), values.rend(), std::uint64_t{0});
         sort(values.begin(), values.end(), true, [&](std::uint64_t a, std::uint64_t b) {
           started();
           return a < b;
         });
         return std::is_sorted(values.begin(), values.end());
       }},
  };
}

// Two tasks of one loop: the first throws once the second's nested loop is
// under way. oneTBB then cancels the nested loop too; it must throw (or
// finish), never return with part of its work skipped.
TEST(NestedLoops, ALoopStoppedByASiblingsErrorNeverReturnsAsIfComplete) {
  for (const NestedCase& nested : nested_cases()) {
    for (int run = 0; run < 5; ++run) {
      std::atomic<bool> nested_started{false};
      std::atomic<int> returned_incomplete{0};
      with_threads(4, [&] {
        const auto started = [&] { nested_started.store(true); };
        EXPECT_THROW(for_each_index(2, 1, true,
                                    [&](std::size_t item) {
                                      if (item == 0) {
                                        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                        while (!nested_started.load() && std::chrono::steady_clock::now() < deadline)
                                          std::this_thread::yield();
                                        throw std::runtime_error("a sibling failed");
                                      }
                                      if (!nested.loop(started)) ++returned_incomplete;
                                    }),
                     std::runtime_error)
            << nested.name;
      });
      EXPECT_TRUE(nested_started.load()) << nested.name;
      EXPECT_EQ(returned_incomplete.load(), 0) << nested.name << " returned with work skipped";
    }
  }
}

TEST(Serial, EveryLoopRunsOnTheCallingThreadWithTheSameResults) {
  with_threads(4, [] {
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> expected(1000);
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    const Serial serial;
    EXPECT_FALSE(pool_usable());
    EXPECT_EQ(max_threads(), 1);
    std::vector<std::size_t> seen;
    std::atomic<int> elsewhere{0};
    for_chunks(1000, 7, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      if (std::this_thread::get_id() != caller) ++elsewhere;
      for (std::size_t i = begin; i < end; ++i) seen.push_back(i);
    });
    EXPECT_EQ(seen, expected);  // in chunk order
    for_ranges(1000, true, [&](std::size_t, std::size_t) {
      if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    both(true, [&] { if (std::this_thread::get_id() != caller) ++elsewhere; },
         [&] { if (std::this_thread::get_id() != caller) ++elsewhere; });
    Deferred<int> deferred([&] { return std::this_thread::get_id() == caller ? 1 : 0; });
    EXPECT_EQ(deferred.take(), 1);
    EXPECT_EQ(elsewhere.load(), 0);
  });
  EXPECT_TRUE(pool_usable());
}

// A call with one thread runs on its calling thread alone wherever it is made,
// inside a call of more threads too (a fit whose parts ask for one thread).
TEST(WithThreads, OneThreadRunsOnTheCallingThreadInsideACallOfMore) {
  with_threads(4, [] {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    with_threads(1, [&] {
      EXPECT_EQ(max_threads(), 1);
      for_chunks(1000, 7, true, [&](std::size_t, std::size_t, std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
      });
    });
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_TRUE(pool_usable());
  });
}

// A child forked while another thread's loop keeps the pool busy has oneTBB's
// state as the pool's threads left it; its loops never touch it.
TEST(LeavePoolBehind, AChildForkedWhileThePoolWorksRunsItsLoopsAlone) {
  std::atomic<bool> stop{false};
  std::atomic<bool> busy_now{false};
  std::thread trainer([&] {
    with_threads(4, [&] {
      while (!stop.load()) {
        for_chunks(256, 1, true, [&](std::size_t, std::size_t, std::size_t) {
          busy_now.store(true);
          busy(50);
        });
      }
    });
  });
  while (!busy_now.load()) std::this_thread::yield();
  int failures = 0;
  for (int child = 0; child < 20; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (pool_usable()) _exit(4);
      std::vector<int> squares(5000);
      with_threads(4, [&] {
        for_each_index(squares.size(), 10, true, [&](std::size_t i) { squares[i] = static_cast<int>(i * i % 1000); });
      });
      std::vector<int> sorted = squares;
      sort(sorted.begin(), sorted.end(), true);
      Deferred<long> total([&] { return std::accumulate(squares.begin(), squares.end(), 0L); });
      const bool right = std::is_sorted(sorted.begin(), sorted.end()) && squares[4999] == 4999 * 4999 % 1000 &&
                         total.take() == std::accumulate(sorted.begin(), sorted.end(), 0L);
      _exit(right ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  stop.store(true);
  trainer.join();
  EXPECT_EQ(failures, 0);
}

// A child forked once the pool has started, with nothing under way, has none
// of its threads either (oneTBB counts them as there, so none would ever come):
// its loops run on its calling threads, and give the same results.
TEST(LeavePoolBehind, AChildForkedOnceThePoolHasStartedRunsItsLoopsAlone) {
  for_each_index(64, 1, true, [](std::size_t) {});
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (pool_usable()) _exit(4);
    std::vector<long> squares(5000);
    with_threads(4, [&] {
      for_each_index(squares.size(), 10, true, [&](std::size_t i) { squares[i] = static_cast<long>(i * i); });
    });
    _exit(squares[4999] == 4999L * 4999 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Counts the workers of oneTBB that come into the arena observed, once
// `watch` has started it (the thread that starts it is told of it too).
class WorkerEntries : public tbb::task_scheduler_observer {
 public:
  WorkerEntries() = default;
  void watch() {
    observe(true);
    watching_.store(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker && watching_.load()) entries.fetch_add(1);
  }
  std::atomic<int> entries{0};

 private:
  std::atomic<bool> watching_{false};
};

int process_threads() {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

// oneTBB applies the changes in the workers wanted by different arenas in no
// fixed order, and starts threads when they briefly add up to more than it
// has: only the pool's arena may want workers. Loops started on plain threads
// run there or in pools of their own, never in the threads' own arenas, while
// calls with pools of their own run at once; every body runs on its calling
// thread, every answer is right and the process ends with the threads it had.
TEST(Pool, CallsAtOnceTakeWorkersOnlyInThePoolsArenaAndStartNoThread) {
  if (max_threads() < 2) GTEST_SKIP() << "a single CPU: no pool";  // (the pool has started)
  const int threads_before = process_threads();
  std::vector<long> expected(64);
  for (std::size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<long>(k) * 3 + 1;
  std::atomic<int> worker_entries{0}, wrong{0};
  auto loop = [&] {
    std::vector<long> values(expected.size());
    for_chunks(values.size(), 1, true, [&](std::size_t k, std::size_t, std::size_t) {
      busy(20);
      values[k] = static_cast<long>(k) * 3 + 1;
    });
    if (values != expected) wrong.fetch_add(1);
  };
  std::vector<std::thread> callers;
  // More callers than the pool's arena seats: some get pools of their own.
  for (int caller = 0; caller < 9; ++caller) {
    callers.emplace_back([&, caller] {
      // The thread's own arena, where loops of a plain thread would otherwise run.
      WorkerEntries own;
      own.watch();
      const std::thread::id calling_thread = std::this_thread::get_id();
      for (int round = 0; round < 20; ++round) {
        if (caller % 3 == 0) {
          loop();
          continue;
        }
        // A call's body runs on its calling thread, in the pool's arena or in
        // a pool of its own.
        with_threads(caller % 3 == 1 ? 3 : 0, [&] {
          if (std::this_thread::get_id() != calling_thread) wrong.fetch_add(1);
          loop();
          loop();
        });
      }
      own.observe(false);
      worker_entries.fetch_add(own.entries.load());
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(worker_entries.load(), 0);
  EXPECT_EQ(process_threads(), threads_before);
}

}  // namespace
}  // namespace lorvane::parallel
