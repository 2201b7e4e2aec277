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
              ForkSafeMutex lock(fork_gate::LockUse::AcrossWork);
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
              ForkSafeMutex outer(fork_gate::LockUse::AcrossWork);
              ForkSafeMutex inner(fork_gate::LockUse::Brief);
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
              using fork_gate::LockUse;
              ForkSafeMutex locks[] = {ForkSafeMutex(LockUse::Brief), ForkSafeMutex(LockUse::Brief),
                                       ForkSafeMutex(LockUse::AcrossWork), ForkSafeMutex(LockUse::AcrossWork)};
              std::atomic<bool> stop{false};
              std::vector<std::thread> takers;
              for (std::size_t t = 0; t < 4; ++t) {
                takers.emplace_back([&, t] {
                  for (std::size_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
                    const std::lock_guard held(locks[(k + t) % 4]);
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

// Two threads build one cache after the other without a pause, each build
// longer than a brief lock's give-way and each begun while the other's runs
// (fresh models explained one after the other): the fork waits for the builds
// under way, and no new one begins meanwhile.
TEST(ForkGate, AForkEndsAmidLongHoldsThatOverlapWithoutEnd) {
  EXPECT_EQ(run_isolated([] {
              using fork_gate::LockUse;
              ForkSafeMutex caches[] = {ForkSafeMutex(LockUse::AcrossWork), ForkSafeMutex(LockUse::AcrossWork)};
              std::atomic<bool> stop{false};
              std::atomic<int> started{0};
              auto build_again_and_again = [&](std::size_t t) {
                if (t == 1) std::this_thread::sleep_for(30ms);  // starts while the other builds
                while (!stop.load()) {
                  const std::lock_guard held(caches[t]);
                  started.fetch_add(1);
                  std::this_thread::sleep_for(60ms);
                }
              };
              std::thread first(build_again_and_again, 0);
              std::thread second(build_again_and_again, 1);
              while (started.load() < 3) std::this_thread::yield();
              const pid_t child = fork();
              if (child == 0) _exit(caches[0].try_lock() && caches[1].try_lock() ? 0 : 2);
              stop.store(true);
              first.join();
              second.join();
              return wait_for_process(child, 10s) == "exit 0" ? 0 : 1;
            }),
            "exit 0");
}

}  // namespace
}  // namespace lorvane
