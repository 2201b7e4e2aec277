#include "fork_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "forked.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using testing::run_isolated;
using testing::wait_for_process;

// Another thread holds the lock when this thread forks: the fork waits until
// it lets go, so the child finds the lock free and what the holder wrote
// under it.
TEST(ForkGate, AChildFindsALockThatAnotherThreadHeldAtTheForkFreeWithWhatTheHolderWrote) {
  EXPECT_EQ(run_isolated([] {
              ForkSafeMutex lock;
              int value = 0;
              std::atomic<bool> holding{false};
              std::thread holder([&] {
                const std::lock_guard held(lock);
                holding.store(true);
                std::this_thread::sleep_for(100ms);
                value = 42;
              });
              while (!holding.load()) std::this_thread::yield();
              const pid_t child = fork();
              if (child == 0) {
                if (!lock.try_lock()) _exit(3);
                const int seen = value;
                lock.unlock();
                _exit(seen == 42 && fork_gate::sections() == 0 ? 0 : 2);
              }
              holder.join();
              return wait_for_process(child, 10s) == "exit 0" && fork_gate::sections() == 0 ? 0 : 1;
            }),
            "exit 0");
}

// The holder of one lock needs another thread to take another lock before it
// lets go (a cache built by a parallel loop whose tasks take pooled buffers),
// and that thread comes only once the fork waits: the gate must let it in.
TEST(ForkGate, AForkWaitingForAHolderLetsInTheLocksTheHolderWaitsFor) {
  EXPECT_EQ(run_isolated([] {
              ForkSafeMutex outer;
              ForkSafeMutex inner;
              std::atomic<bool> holding{false};
              std::thread holder([&] {
                const std::lock_guard held(outer);
                holding.store(true);
                while (!fork_gate::fork_waiting()) std::this_thread::yield();
                std::thread helper([&] { const std::lock_guard taken(inner); });
                helper.join();
              });
              while (!holding.load()) std::this_thread::yield();
              const pid_t child = fork();
              if (child == 0) {
                const bool both = outer.try_lock() && inner.try_lock();
                _exit(both ? 0 : 2);
              }
              holder.join();
              return wait_for_process(child, 10s) == "exit 0" ? 0 : 1;
            }),
            "exit 0");
}

// Threads take and release locks all the time while another forks again and
// again: every fork ends, and every child finds every lock free.
TEST(ForkGate, ForksAmidLocksTakenAllTheTimeEndAndTheirChildrenFindTheLocksFree) {
  EXPECT_EQ(run_isolated([] {
              std::vector<ForkSafeMutex> locks(4);
              std::atomic<bool> stop{false};
              std::vector<std::thread> takers;
              for (int t = 0; t < 4; ++t) {
                takers.emplace_back([&, t] {
                  for (std::size_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                    const std::lock_guard held(locks[(k + static_cast<std::size_t>(t)) % locks.size()]);
                    if (k % 64 == 0) std::this_thread::sleep_for(50us);
                  }
                });
              }
              int failures = 0;
              for (int round = 0; round < 40; ++round) {
                const pid_t child = fork();
                if (child == 0) {
                  for (ForkSafeMutex& lock : locks) {
                    if (!lock.try_lock()) _exit(2);
                  }
                  _exit(0);
                }
                if (wait_for_process(child, 10s) != "exit 0") ++failures;
              }
              stop.store(true);
              for (std::thread& taker : takers) taker.join();
              return failures == 0 ? 0 : 1;
            }),
            "exit 0");
}

}  // namespace
}  // namespace lorvane
