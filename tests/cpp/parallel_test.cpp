// The deferred computation: its result whoever runs it, its error where it is
// taken, and no computation outliving its object; loops abandoned between
// chunks once their cancellation is requested.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lorvane::parallel
