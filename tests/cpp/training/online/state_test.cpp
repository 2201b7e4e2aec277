// The state word of a shared online model: one writer at a time or readers
// together, never a wait, and a poisoned word stays poisoned.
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
  EXPECT_EQ(word.try_share(), Try::Poisoned);
}

TEST(StateWord, ReadersShareItAndNeverMeetAWriter) {
  StateWord word;
  // Readers alone never refuse each other, however they overlap.
  {
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          if (word.try_share() != Try::Acquired) {
            ++refused;
            continue;
          }
          EXPECT_EQ(word.try_share(), Try::Acquired);  // also twice on one thread
          word.release_shared();
          word.release_shared();
        }
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
  }
  // A writer excludes readers and readers exclude a writer, from any thread.
  ASSERT_EQ(word.try_hold(), Try::Acquired);
  EXPECT_EQ(word.try_share(), Try::Busy);
  word.release(false);
  ASSERT_EQ(word.try_share(), Try::Acquired);
  EXPECT_EQ(word.try_hold(), Try::Busy);
  word.release_shared();
  EXPECT_EQ(word.try_hold(), Try::Acquired);
  word.release(false);

  // Mixed: a writer never sees a reader inside, nor a reader a writer.
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<long> overlaps{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          if (word.try_hold() != Try::Acquired) continue;
          overlaps += writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0 ? 1 : 0;
          writers_inside.fetch_sub(1);
          word.release(false);
        } else {
          if (word.try_share() != Try::Acquired) continue;
          readers_inside.fetch_add(1);
          overlaps += writers_inside.load() != 0 ? 1 : 0;
          ++reads;
          readers_inside.fetch_sub(1);
          word.release_shared();
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(word.try_hold(), Try::Acquired);  // every share was given back
}

}  // namespace
}  // namespace lorvane::training::online
