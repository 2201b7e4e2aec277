// Orderings shared by the ranking losses and the ranking and curve metrics: rows
// by descending score, query groups as row ranges, and the deterministic stable
// sort behind both.
//
// Every ordering here is a stable sort by a total key, so it is unique: the
// parallel form (more than 32,767 elements on a pool of 2 or more threads, chunks
// of 2,000 sorted in parallel then merged pairwise) gives exactly the sequential
// result, whatever the thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/meta.h"
#include "parallel.h"

namespace lorvane::metric {

// Above this many elements a stable sort may run on the pool.
inline constexpr std::size_t kParallelSortThreshold = 32767;
inline constexpr std::size_t kParallelSortChunk = 2000;

// Sorts `items` stably by `less`: sequentially up to 32,767 elements or on a pool
// of one thread, otherwise as a parallel merge sort with the same result.
template <class T, class Less>
void stable_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n <= kParallelSortThreshold || parallel::max_threads() < 2) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  parallel::for_chunks(n, kParallelSortChunk, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::stable_sort(items.begin() + begin, items.begin() + end, less);
  });
  // Merge neighbouring runs, doubling the run length each pass; std::merge keeps
  // the left run's element first among equals, which preserves stability.
  std::vector<T> buffer(n);
  T* source = items.data();
  T* target = buffer.data();
  for (std::size_t run = kParallelSortChunk; run < n; run *= 2) {
    parallel::for_chunks(n, 2 * run, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      const std::size_t middle = std::min(begin + run, end);
      std::merge(source + begin, source + middle, source + middle, source + end, target + begin, less);
    });
    std::swap(source, target);
  }
  if (source != items.data()) items.swap(buffer);
}

// The IEEE-754 total-order key of a 32-bit float as a signed integer: negative
// NaNs < -inf < ... < -0 < +0 < ... < +inf < positive NaNs.
std::int32_t total_order_key(float value);

// Row indices by descending score, stable. Equal scores (-0 and +0 included) keep
// ascending index order; NaNs compare by their total-order key, so a NaN with a
// clear sign bit ranks before every number and one with the sign bit set after.
std::vector<std::size_t> argsort_desc(std::span<const float> scores);

// Half-open row ranges of the query groups, ascending, empty groups skipped. An
// absent or unusable offset table (empty, not starting at 0, not ending at
// n_rows, or decreasing) gives the single range (0, n_rows), or none for no rows.
std::vector<data::GroupRange> group_ranges(std::size_t n_rows, const data::GroupInfo* groups);

}  // namespace lorvane::metric
