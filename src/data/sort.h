// Deterministic stable sorting on the thread pool.
//
// `stable_sort` sorts sequentially up to 32,767 elements or on a single-thread
// pool; above that it sorts fixed chunks of 2,000 elements in parallel and merges
// neighbouring runs level by level. A stable order under a strict weak ordering
// is unique, so both paths give the same result whatever the thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "parallel.h"

namespace lorvane::data {

inline constexpr std::size_t kParallelSortThreshold = 32767;  // sequential up to this many elements
inline constexpr std::size_t kParallelSortChunk = 2000;

namespace detail {

// Merges neighbouring sorted runs of `width` elements from `from` into `into`,
// the pairs of runs in parallel.
template <class T, class Compare>
void merge_runs(std::span<T> from, std::span<T> into, std::size_t width, Compare& comp) {
  parallel::for_chunks(from.size(), 2 * width, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    const std::size_t middle = std::min(begin + width, end);
    // std::merge takes from the first run on ties, which keeps the sort stable.
    std::merge(std::make_move_iterator(from.begin() + begin), std::make_move_iterator(from.begin() + middle),
               std::make_move_iterator(from.begin() + middle), std::make_move_iterator(from.begin() + end),
               into.begin() + begin, comp);
  });
}

}  // namespace detail

template <class T, class Compare>
void stable_sort(std::span<T> items, Compare comp) {
  const std::size_t n = items.size();
  if (n <= kParallelSortThreshold || parallel::max_threads() < 2) {
    std::stable_sort(items.begin(), items.end(), comp);
    return;
  }
  parallel::for_chunks(n, kParallelSortChunk, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::stable_sort(items.begin() + begin, items.begin() + end, comp);
  });
  std::vector<T> buffer(n);
  std::span<T> from = items;
  std::span<T> into = buffer;
  for (std::size_t width = kParallelSortChunk; width < n; width *= 2) {
    detail::merge_runs(from, into, width, comp);
    std::swap(from, into);
  }
  if (from.data() != items.data()) std::move(from.begin(), from.end(), items.begin());
}

template <class T, class Compare>
void stable_sort(std::vector<T>& items, Compare comp) {
  stable_sort(std::span<T>(items), comp);
}

}  // namespace lorvane::data
