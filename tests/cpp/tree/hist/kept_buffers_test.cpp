#include "tree/hist/kept_buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "forked.h"

namespace lorvane::tree::hist {
namespace {

using namespace std::chrono_literals;
using testing::run_isolated;
using testing::wait_for_process;

// A buffer that says its size slowly the second time it is asked (`give`
// asks first, then `take`, under the lock): the thread taking it holds the
// lock meanwhile.
struct SlowBuffer {
  std::size_t size = 0;
  std::atomic<int>* asked = nullptr;
  std::size_t bytes() const {
    if (asked != nullptr && asked->fetch_add(1) == 1) std::this_thread::sleep_for(100ms);
    return size;
  }
};

// The walks of other threads take and give buffers all the time; a child
// forked while one of them holds the lock takes and gives its own.
TEST(KeptBuffers, AChildForkedWhileAnotherThreadTakesABufferUsesTheBuffersFreely) {
  EXPECT_EQ(run_isolated([] {
              KeptBuffers<SlowBuffer> kept(1 << 20);
              std::atomic<int> asked{0};
              kept.give(SlowBuffer{64, nullptr});
              kept.give(SlowBuffer{64, nullptr});
              kept.give(SlowBuffer{64, &asked});
              std::thread taker([&] { kept.take(); });
              while (asked.load() < 2) std::this_thread::yield();
              const pid_t child = fork();
              if (child == 0) {
                // The taker had its buffer: two are left.
                const bool two = kept.take().size == 64 && kept.take().size == 64 && kept.take().size == 0;
                kept.give(SlowBuffer{32, nullptr});
                _exit(two && kept.take().size == 32 ? 0 : 2);
              }
              taker.join();
              return wait_for_process(child, 10s) == "exit 0" ? 0 : 1;
            }),
            "exit 0");
}

}  // namespace
}  // namespace lorvane::tree::hist
