// `KeptBuffers`: large buffers kept between calls for reuse, shared by every
// thread of the process.
//
// A node histogram's partial sums fill buffers of several MiB; fresh ones come
// from zero-filled pages on every call, so the walks hand theirs back here and
// take them again. At most `keep_bytes` stay; a buffer beyond that is freed
// when handed back. `Buffer` is movable and says its size with `bytes()`.
//
// Its lock is fork-safe (fork_gate.h), and brief: the walks of other threads
// take and give buffers all the time, tasks of work under another lock among
// them, and a child forked meanwhile must find it free.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "fork_gate.h"

namespace lorvane::tree::hist {

template <class Buffer>
class KeptBuffers {
 public:
  constexpr explicit KeptBuffers(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}

  // A kept buffer, or an empty one when none is kept.
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    Buffer buffer = std::move(free_.back());
    free_.pop_back();
    kept_bytes_ -= buffer.bytes();
    return buffer;
  }

  // Keeps `buffer` when it holds something and fits under the cap.
  void give(Buffer&& buffer) {
    const std::size_t bytes = buffer.bytes();
    std::lock_guard lock(mutex_);
    if (bytes == 0 || kept_bytes_ + bytes > keep_bytes_) return;
    kept_bytes_ += bytes;
    free_.push_back(std::move(buffer));
  }

 private:
  ForkSafeMutex mutex_{fork_gate::LockUse::Brief};
  std::vector<Buffer> free_;
  std::size_t kept_bytes_ = 0;
  const std::size_t keep_bytes_;
};

}  // namespace lorvane::tree::hist
