#include "model/shared_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "forked.h"

namespace lorvane::model {
namespace {

using namespace std::chrono_literals;
using testing::run_isolated;
using testing::wait_for_process;

// Another thread is building the cell's value when this thread forks (a
// model's explanation data, built on first use): the fork waits for the
// build, so the child neither waits for a builder it does not have nor builds
// again, and the parent's builder is undisturbed.
TEST(SharedCell, AChildForkedWhileAnotherThreadBuildsGetsTheBuiltValue) {
  EXPECT_EQ(run_isolated([] {
              const SharedCell<int> cell;
              std::atomic<bool> building{false};
              std::thread builder([&] {
                cell.get_or_build([&] {
                  building.store(true);
                  std::this_thread::sleep_for(100ms);
                  return 7;
                });
              });
              while (!building.load()) std::this_thread::yield();
              const pid_t child = fork();
              if (child == 0) _exit(*cell.get_or_build([] { return 8; }) == 7 ? 0 : 2);
              builder.join();
              const bool parent_right = *cell.get_or_build([] { return 9; }) == 7;
              return wait_for_process(child, 10s) == "exit 0" && parent_right ? 0 : 1;
            }),
            "exit 0");
}

}  // namespace
}  // namespace lorvane::model
