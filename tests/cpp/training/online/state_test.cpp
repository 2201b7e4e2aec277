// The state word of a shared online model: one writer at a time or readers
// together, never a wait, and a poisoned word stays poisoned; in a child of a
// fork, the parent's readers are gone but its writer's hold and poison stay.
#include "training/online/state.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forked.h"

namespace lorvane::training::online {
namespace {

using namespace std::chrono_literals;
using lorvane::testing::run_isolated;
using lorvane::testing::wait_for_process;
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

// A thread that takes a share of the word and keeps it until the object ends:
// a reader inside its copy of the model when another thread forks.
class ReaderInside {
 public:
  explicit ReaderInside(StateWord& word)
      : thread_([this, &word] {
          taken_.store(word.try_share() == Try::Acquired);
          inside_.store(true);
          inside_.notify_one();
          done_.wait(false);
          if (taken_.load()) word.release_shared();
        }) {
    inside_.wait(false);
  }
  ReaderInside(const ReaderInside&) = delete;
  ReaderInside& operator=(const ReaderInside&) = delete;
  ~ReaderInside() {
    done_.store(true);
    done_.notify_one();
    thread_.join();
  }
  bool taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> inside_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Two readers keep their shares while the main thread forks. The child has
// neither reader: the word is free there, for a writer and for readers, and
// counts the child's own readers as before; a grandchild forked while a
// reader of the child is inside finds the word free in turn. The parent still
// counts its readers until they leave. Each scenario step that goes wrong
// ends its process with a status of its own.
TEST(StateWord, AChildCountsTheSharesOfThreadsItDoesNotHaveAsGivenBack) {
  const auto child = [](StateWord& word) {
    if (word.try_hold() != Try::Acquired) return 20;
    if (word.try_share() != Try::Busy) return 21;
    word.release(false);
    if (word.try_share() != Try::Acquired) return 22;
    if (word.try_hold() != Try::Busy) return 23;  // a reader of this process
    if (word.try_share() != Try::Acquired) return 24;
    word.release_shared();
    word.release_shared();
    if (word.try_hold() != Try::Acquired) return 25;
    word.release(false);
    {
      const ReaderInside reader(word);
      if (!reader.taken()) return 26;
      const pid_t grandchild = fork();
      if (grandchild == 0) _exit(word.try_hold() == Try::Acquired ? 0 : 27);
      if (word.try_hold() != Try::Busy) return 28;
      if (wait_for_process(grandchild, 10s) != "exit 0") return 29;
    }
    if (word.try_hold() != Try::Acquired) return 30;
    return 0;
  };
  EXPECT_EQ(run_isolated([&] {
              StateWord word;
              {
                const ReaderInside first(word);
                const ReaderInside second(word);
                if (!first.taken() || !second.taken()) return 10;
                const pid_t pid = fork();
                if (pid == 0) _exit(child(word));
                if (word.try_hold() != Try::Busy) return 11;
                const std::string child_end = wait_for_process(pid, 10s);
                if (child_end != "exit 0") return child_end.starts_with("exit ") ? std::stoi(child_end.substr(5)) : 12;
              }
              if (word.try_hold() != Try::Acquired) return 13;
              return 0;
            }),
            "exit 0");
}

// A writer that held the word at the fork may have left the model half
// changed, and a poisoned model is unknown: the child is refused as the parent
// is, by writers and readers alike.
TEST(StateWord, AChildKeepsTheWritersHoldAndThePoison) {
  struct Case {
    const char* state;
    std::function<void(StateWord&)> enter;  // run on a thread of its own
    Try expected;
  };
  const Case cases[] = {
      {"held by a writer", [](StateWord& word) { word.try_hold(); }, Try::Busy},
      {"held by a writer after readers left",
       [](StateWord& word) {
         word.try_share();
         word.release_shared();
         word.try_hold();
       },
       Try::Busy},
      {"poisoned",
       [](StateWord& word) {
         word.try_hold();
         word.release(true);
       },
       Try::Poisoned},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.state);
    EXPECT_EQ(run_isolated([&] {
                StateWord word;
                std::thread([&] { test.enter(word); }).join();
                const pid_t pid = fork();
                if (pid == 0) _exit(word.try_hold() == test.expected && word.try_share() == test.expected ? 0 : 1);
                return wait_for_process(pid, 10s) == "exit 0" ? 0 : 2;
              }),
              "exit 0");
  }
}

}  // namespace
}  // namespace lorvane::training::online
