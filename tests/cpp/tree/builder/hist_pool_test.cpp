#include "tree/builder/hist_pool.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::tree::builder {
namespace {

// Row scratch: the smallest kept list that is long enough, else the longest
// one grown (its entries kept), else a new one; lists come back at their full
// size, so a shorter request never shrinks one.
TEST(HistogramPoolRows, TakesTheSmallestListLongEnough) {
  HistogramPool pool;
  for (const std::size_t size : {std::size_t{100}, std::size_t{10}, std::size_t{1000}}) {
    pool.give_rows(std::vector<std::uint32_t>(size, static_cast<std::uint32_t>(size)));
  }
  pool.give_rows({});  // nothing to keep
  struct Case {
    std::size_t asked;
    std::size_t size;    // of the list taken
    std::uint32_t mark;  // what its first entry holds
  };
  const Case cases[] = {{50, 100, 100}, {5, 10, 10}, {2000, 2000, 1000}, {1500, 2000, 1000}, {1, 10, 10}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> rows = pool.take_rows(c.asked);
    EXPECT_EQ(rows.size(), c.size) << c.asked;
    EXPECT_EQ(rows.front(), c.mark) << c.asked;
    pool.give_rows(std::move(rows));
  }
  // Every list taken at once, then one more: a new list.
  std::vector<std::vector<std::uint32_t>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.take_rows(1));
  EXPECT_EQ(pool.take_rows(7).size(), 7u);
}

}  // namespace
}  // namespace lorvane::tree::builder
