/*
 * Records the path walk_reverse takes from the highest noise level down to level 1 and compares it
 * with level lists built by hand. The walk is driven through two callbacks, one for steps and one
 * for jumps back, and both check the counter they receive against the number of steps recorded so
 * far.
 */
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "diffusion/forest/sample.h"

namespace lorvane::diffusion::forest {
namespace {

struct Walk {
  std::vector<std::size_t> levels;  // the level of every step, in order
  std::vector<std::size_t> jumps;   // the step count before every jump back
  std::vector<double> spans;
  std::uint64_t counter = 0;
};

Walk walk(std::size_t n_t, std::uint64_t resample, std::size_t block) {
  Walk out;
  const NoiseLevels levels{n_t};
  out.counter = walk_reverse(
      levels, resample, block,
      [&](std::size_t level, std::uint64_t counter) {
        // Checked before the push, so the first step must see 0.
        EXPECT_EQ(counter, out.levels.size());
        out.levels.push_back(level);
      },
      [&](std::size_t level, double span, std::uint64_t counter) {
        EXPECT_EQ(counter, out.levels.size());
        // Stores the level passed to the jump callback, which is the last level of the block just
        // run.
        out.jumps.push_back(level);
        out.spans.push_back(span);
      });
  return out;
}

// Both ends are included. The end must be at least 1: the index is unsigned, so with an end of 0
// the condition would hold forever.
std::vector<std::size_t> range_down(std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t l = from; l >= to; --l) out.push_back(l);
  return out;
}

std::vector<std::size_t> concat(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ForestRepaint, BothBlocksOfElevenLevelsRunThreeTimes) {
  const Walk w = walk(11, 3, 5);
  const auto first = range_down(10, 6);
  const auto second = range_down(5, 1);
  EXPECT_EQ(w.levels, concat({first, first, first, second, second, second}));
  EXPECT_EQ(w.jumps, (std::vector<std::size_t>{6, 6, 1, 1}));
  // Two blocks of 5 steps, run 3 times each.
  EXPECT_EQ(w.counter, 30U);
  const NoiseLevels levels{11};
  // The step at level 6 arrives at level 5, so returning to level 10 spans time(10) - time(5).
  EXPECT_NEAR(w.spans[0], levels.time(10) - levels.time(5), 1e-15);
}

TEST(ForestRepaint, TenLevelsRepeatTheFirstBlockAndRunThePartialOnce) {
  // Nine steps split into a block of 5 and a remainder of 4. Three runs of the block need two
  // jumps.
  const Walk w = walk(10, 3, 5);
  const auto first = range_down(9, 5);
  EXPECT_EQ(w.levels, concat({first, first, first, range_down(4, 1)}));
  EXPECT_EQ(w.jumps.size(), 2U);
}

TEST(ForestRepaint, PlainWalksAndSingleStepBlocks) {
  // Jump 1.0 gives a block of n_t steps, more than the n_t - 1 there are.
  EXPECT_EQ(walk(10, 3, 10).levels, range_down(9, 1));
  EXPECT_EQ(walk(10, 1, 5).levels, range_down(9, 1));
  EXPECT_EQ(walk(2, 1, 2).levels, (std::vector<std::size_t>{1}));
  const Walk each_twice = walk(4, 2, 1);
  EXPECT_EQ(each_twice.levels, (std::vector<std::size_t>{3, 3, 2, 2, 1, 1}));
  EXPECT_EQ(each_twice.jumps, (std::vector<std::size_t>{3, 2, 1}));
}

}  // namespace
}  // namespace lorvane::diffusion::forest
