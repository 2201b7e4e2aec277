// `SharedCell<T>`: a value derived from a model, built on first use and then
// shared read-only, that the model drops when what it was derived from
// changes. Being resettable, it is a mutex-guarded pointer rather than a
// `std::call_once`.
//
// Life cycle:
//   1. Empty. Any number of threads may ask for the value at once
//      (`get_or_build`): the first builds it while the others wait.
//   2. Built: the value is immutable and shared by reference count, read
//      without the lock (every prediction asks for it). A copied cell shares
//      it (no rebuild); a holder keeps it valid past a reset.
//   3. `reset` and assignment (by the owner, with exclusive access to the cell
//      and to what the value was derived from) drop this cell's reference; the
//      next request rebuilds.
// A caller holding the Python GIL must release it before `get_or_build`.
// The lock is fork-safe (fork_gate.h): a fork waits for a build under way, so
// a child never finds the cell locked by a thread it does not have.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "fork_gate.h"
#include "parallel.h"

namespace lorvane::model {

template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  SharedCell(const SharedCell& other) { set(other.peek()); }
  SharedCell(SharedCell&& other) noexcept { set(other.take()); }

  SharedCell& operator=(const SharedCell& other) {
    if (this == &other) return *this;
    std::shared_ptr<const T> value = other.peek();
    std::lock_guard lock(mutex_);
    set(std::move(value));
    return *this;
  }

  SharedCell& operator=(SharedCell&& other) noexcept {
    if (this == &other) return *this;
    std::shared_ptr<const T> value = other.take();
    std::lock_guard lock(mutex_);
    set(std::move(value));
    return *this;
  }

  // The value, made by `build()` (returning a T) for the first caller while
  // later callers wait. A build that throws leaves the cell empty.
  template <class Build>
  std::shared_ptr<const T> get_or_build(Build&& build) const {
    // Once built, the value changes only with exclusive access to the cell.
    if (built_.load(std::memory_order_acquire)) return value_;
    std::lock_guard lock(mutex_);
    if (value_) return value_;
    // Isolated, so that a thread waiting inside the build cannot pick up another
    // task that asks this cell again and blocks on the mutex it already holds.
    parallel::isolated([&] { set(std::make_shared<const T>(build())); });
    return value_;
  }

  // The built value, or null.
  std::shared_ptr<const T> peek() const {
    if (built_.load(std::memory_order_acquire)) return value_;
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Drops the built value, if any; the next `get_or_build` rebuilds.
  void reset() noexcept {
    std::lock_guard lock(mutex_);
    set(nullptr);
  }

 private:
  std::shared_ptr<const T> take() noexcept {
    std::lock_guard lock(mutex_);
    std::shared_ptr<const T> value = std::exchange(value_, nullptr);
    built_.store(false, std::memory_order_relaxed);
    return value;
  }

  // Under the lock, or with the cell not yet shared.
  void set(std::shared_ptr<const T> value) const noexcept {
    value_ = std::move(value);
    built_.store(value_ != nullptr, std::memory_order_release);
  }

  mutable ForkSafeMutex mutex_{fork_gate::LockUse::AcrossWork};
  mutable std::shared_ptr<const T> value_;
  // Whether `value_` holds a value; set once it does.
  mutable std::atomic<bool> built_{false};
};

}  // namespace lorvane::model
