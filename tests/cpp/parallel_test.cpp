// The deferred computation: its result whoever runs it, its error where it is
// taken, and no computation outliving its object.
#include "parallel.h"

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

}  // namespace
}  // namespace lorvane::parallel
