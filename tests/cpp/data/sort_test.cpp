#include "data/sort.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"

namespace lorvane::data {
namespace {

// Keys with many ties, tagged with their input position so stability shows.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tagged_keys(std::size_t n, std::uint32_t distinct) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items(n);
  for (std::size_t i = 0; i < n; ++i)
    items[i] = {static_cast<std::uint32_t>(splitmix_at(7, i) % distinct), static_cast<std::uint32_t>(i)};
  return items;
}

TEST(StableSort, ParallelMergeEqualsSequentialStableSort) {
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Around the threshold, partial last chunks and run counts that are not powers of two.
  for (std::size_t n : {std::size_t{10}, std::size_t{32767}, std::size_t{32768}, std::size_t{100003}}) {
    auto expected = tagged_keys(n, 97);
    std::stable_sort(expected.begin(), expected.end(), by_key);
    for (int threads : {1, 2, 5}) {
      auto items = tagged_keys(n, 97);
      parallel::with_threads(threads, [&] { stable_sort(items, by_key); });
      EXPECT_EQ(items, expected) << n << " items on " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace lorvane::data
