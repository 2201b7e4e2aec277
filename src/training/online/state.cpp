#include "training/online/state.h"

#include <pthread.h>

namespace lorvane::training::online {

constinit std::atomic<std::uint32_t> StateWord::generation_{0};

// Runs in the child, still alone there, so a plain store does (and it is
// async-signal-safe, as a handler in the child of a threaded parent must be).
void StateWord::enter_child() noexcept {
  generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Registered when the library loads, before any thread can hold a share.
const int StateWord::watching_forks_ = pthread_atfork(nullptr, nullptr, enter_child);

}  // namespace lorvane::training::online
