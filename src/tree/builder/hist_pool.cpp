/*
 * Recycles histogram buffers and row-id lists between callers, under one mutex that guards three
 * lists. Buffers given back plain and buffers known to be all zeros are kept apart, so that a
 * caller needing zeros can often skip the clearing. Vectors move in and out whole, and whoever
 * took one owns it until it is given back. Resizing and clearing happen on local vectors outside
 * the lock, which is held only for work on the lists.
 */
#include "tree/builder/hist_pool.h"

#include <bit>
#include <utility>

#include "error.h"

namespace lorvane::tree::builder {

namespace {

// The caller holds `mutex_` and has checked that `list` is not empty, since `back` on an empty
// vector is undefined.
std::vector<GradStats> pop(std::vector<std::vector<GradStats>>& list) {
  std::vector<GradStats> hist = std::move(list.back());
  list.pop_back();
  return hist;
}

}  // namespace

std::vector<GradStats> HistogramPool::take(std::size_t n_bins) {
  std::vector<GradStats> hist;
  {
    const std::lock_guard lock(mutex_);
    // Zeroed buffers are worth more to `take_zeroed`.
    if (!free_.empty()) {
      hist = pop(free_);
    } else if (!zeroed_.empty()) {
      hist = pop(zeroed_);
    }
  }
  hist.resize(n_bins);
  return hist;
}

std::vector<GradStats> HistogramPool::take_zeroed(std::size_t n_bins, bool& zeroed) {
  std::vector<GradStats> hist;
  zeroed = true;
  {
    const std::lock_guard lock(mutex_);
    if (!zeroed_.empty()) {
      hist = pop(zeroed_);
    } else if (!free_.empty()) {
      hist = pop(free_);
      zeroed = false;
    }
  }
  // Growing a buffer adds +0.0 entries; shrinking a zeroed one keeps it so.
  hist.resize(n_bins);
  return hist;
}

void HistogramPool::give(std::vector<GradStats>&& hist) {
  if (hist.capacity() == 0) return;
  std::vector<GradStats> kept = std::move(hist);
  const std::lock_guard lock(mutex_);
  free_.push_back(std::move(kept));
}

void HistogramPool::give(std::vector<GradStats>&& hist, std::span<const std::uint64_t> support) {
  if (support.empty()) {
    give(std::move(hist));
    return;
  }
  if (hist.capacity() == 0) return;
  std::vector<GradStats> kept = std::move(hist);
  const std::size_t n = kept.size();
  LORVANE_ENSURE(support.size() * 64 >= n, "histogram support shorter than the histogram");
  for (std::size_t word = 0; word < support.size(); ++word) {
    for (std::uint64_t bits = support[word]; bits != 0; bits &= bits - 1) {
      // Bit 3 of word 1 is bin 1 * 64 + 3 = 67; `bits &= bits - 1` then drops the lowest set bit,
      // so the loop runs once per set bit.
      const std::size_t bin = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      // The last word may cover positions past the end of the histogram, so such bits are skipped.
      if (bin < n) kept[bin] = GradStats{};
    }
  }
  // Entries beyond the size are not part of the buffer: a later resize
  // value-initialises them.
  const std::lock_guard lock(mutex_);
  zeroed_.push_back(std::move(kept));
}

std::vector<std::uint32_t> HistogramPool::take_rows(std::size_t n) {
  std::vector<std::uint32_t> rows;
  {
    const std::lock_guard lock(mutex_);
    std::size_t chosen = row_lists_.size();
    std::size_t largest = row_lists_.size();
    for (std::size_t i = 0; i < row_lists_.size(); ++i) {
      const std::size_t size = row_lists_[i].size();
      // Best fit, with `row_lists_.size()` as the mark for none yet. For `n` = 50 and kept sizes
      // 40, 100 and 60 this chooses 60; for `n` = 200 nothing fits, and the list of 100 is grown.
      if (size >= n && (chosen == row_lists_.size() || size < row_lists_[chosen].size())) chosen = i;
      if (largest == row_lists_.size() || size > row_lists_[largest].size()) largest = i;
    }
    if (chosen == row_lists_.size()) chosen = largest;
    if (chosen != row_lists_.size()) {
      rows = std::move(row_lists_[chosen]);
      row_lists_.erase(row_lists_.begin() + static_cast<std::ptrdiff_t>(chosen));
    }
  }
  // Lists are kept at their full size, so only a list too short is written here.
  if (rows.size() < n) rows.resize(n);
  return rows;
}

void HistogramPool::give_rows(std::vector<std::uint32_t>&& rows) noexcept {
  std::vector<std::uint32_t> kept = std::move(rows);
  if (kept.empty()) return;
  try {
    const std::lock_guard lock(mutex_);
    row_lists_.push_back(std::move(kept));
  } catch (...) {
    // Not kept: freed on return.
  }
}

std::size_t HistogramPool::kept() const {
  const std::lock_guard lock(mutex_);
  return free_.size() + zeroed_.size();
}

}  // namespace lorvane::tree::builder
