// The state word of a shared online model: one holder at a time, never a
// wait, and a poisoned word stays poisoned.
#include "training/online/state.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::training::online {
namespace {

using Try = StateWord::Try;

TEST(StateWord, AdmitsOneHolderAtATimeAndNeverWaits) {
  StateWord word;
  long guarded = 0;  // written only by the holder: a data race if two held it
  std::atomic<long> acquired{0};
  std::atomic<long> busy{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (word.try_hold() == Try::Acquired) {
          ++guarded;
          EXPECT_EQ(word.try_hold(), Try::Busy);  // also from the holding thread
          word.release(false);
          ++acquired;
        } else {
          ++busy;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(guarded, acquired.load());
  EXPECT_EQ(acquired + busy, 80000);
}

TEST(StateWord, PoisonIsForGood) {
  StateWord word;
  ASSERT_EQ(word.try_hold(), Try::Acquired);
  word.release(true);
  EXPECT_EQ(word.try_hold(), Try::Poisoned);
  EXPECT_EQ(word.try_hold(), Try::Poisoned);
}

}  // namespace
}  // namespace lorvane::training::online
