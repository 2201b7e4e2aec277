/*
 * Tests the rank selection behind conformal corrections: with k = floor(alpha * (n + 1)), the
 * result is the score of rank n + 1 - k, or +inf when k is 0. A table fixes known ranks, a bitwise
 * test fixes the order of signed zeros and infinities, and random vectors are compared with a full
 * sort. The function reorders the vector it is given, so the tests pass in mutable vectors.
 */
#include "conformal/quantile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::conformal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The scores 1..n in a shuffled order.
std::vector<double> shuffled_ranks(std::size_t n, unsigned seed) {
  // Each score equals its own rank, so the returned value directly shows which rank was selected.
  std::vector<double> scores(n);
  std::iota(scores.begin(), scores.end(), 1.0);
  std::shuffle(scores.begin(), scores.end(), std::mt19937(seed));
  return scores;
}

TEST(ConformalQuantile, RankTable) {
  struct Case {
    std::size_t n;
    double alpha;
    double expected;  // the rank among 1..n, or +inf
  };
  // For n = 99 and alpha 0.05, k = floor(5.0) = 5 and the rank is 95. For n = 500 and alpha 0.2, k
  // = floor(100.2) = 100 and the rank is 401.
  const Case cases[] = {
      {0, 0.5, kInf},  {1, 0.4, kInf},  {1, 0.5, 1.0},   {8, 0.1, kInf},   {8, 0.05, kInf},
      {9, 0.1, 9.0},   {9, 0.05, kInf}, {19, 0.1, 18.0}, {19, 0.05, 19.0}, {99, 0.1, 90.0},
      {99, 0.05, 95.0}, {500, 0.2, 401.0}, {500, 0.1, 451.0},
  };
  for (const Case& c : cases) {
    std::vector<double> scores = shuffled_ranks(c.n, static_cast<unsigned>(c.n));
    EXPECT_EQ(conformal_quantile(scores, c.alpha), c.expected) << "n " << c.n << " alpha " << c.alpha;
    std::vector<double> sorted = shuffled_ranks(c.n, 0);
    std::sort(sorted.begin(), sorted.end());
    // Sorting after the call shows that no score was lost, duplicated or overwritten.
    std::sort(scores.begin(), scores.end());
    EXPECT_EQ(scores, sorted) << "the scores are only reordered";
  }
}

// Signed zeros and infinities follow totalOrder: -inf < -0 < +0 < +inf.
TEST(ConformalQuantile, SignedZerosAndInfinities) {
  struct Case {
    std::vector<double> scores;
    double alpha;
    std::uint64_t expected_bits;
  };
  // Compared as bits because == treats -0 and +0 as equal. In the first case k = floor(0.34 * 3) =
  // 1, so rank 2 of (-0, +0) is +0.
  const Case cases[] = {
      {{+0.0, -0.0}, 0.34, std::bit_cast<std::uint64_t>(+0.0)},
      {{-0.0, +0.0, -kInf}, 0.5, std::bit_cast<std::uint64_t>(-0.0)},
      {{+0.0, -0.0, -kInf}, 0.5, std::bit_cast<std::uint64_t>(-0.0)},
      {{-0.0, -kInf}, 0.34, std::bit_cast<std::uint64_t>(-0.0)},
      {{kInf, 1.0, 2.0}, 0.25, std::bit_cast<std::uint64_t>(kInf)},
      {{kInf, -kInf, 2.0}, 0.5, std::bit_cast<std::uint64_t>(2.0)},
      {{kInf, -kInf, -kInf}, 0.5, std::bit_cast<std::uint64_t>(-kInf)},
  };
  for (const Case& c : cases) {
    std::vector<double> scores = c.scores;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(conformal_quantile(scores, c.alpha)), c.expected_bits);
  }
}

TEST(ConformalQuantile, AgreesWithSortOnRandomVectors) {
  std::mt19937_64 random(23);
  std::uniform_int_distribution<int> length(0, 80), value(-6, 6), coin(0, 1);
  std::uniform_real_distribution<double> level(0.001, 0.999), spread(-1e3, 1e3);
  for (int trial = 0; trial < 1000; ++trial) {
    const std::size_t n = static_cast<std::size_t>(length(random));
    std::vector<double> scores(n);
    // Half the vectors hold many ties and signed zeros, half spread values.
    for (double& score : scores)
      score = trial % 2 == 0 ? (coin(random) ? 1.0 : -1.0) * static_cast<double>(value(random)) : spread(random);
    const double alpha = level(random);
    std::vector<double> sorted = scores;
    std::sort(sorted.begin(), sorted.end());
    // Alpha stays below 1, so k is at most n and the index n - k is valid: n = 80 at 0.999 gives
    // floor(80.919) = 80. An empty vector gives k = 0 and takes the +inf branch.
    const auto k = static_cast<std::size_t>(std::floor(alpha * (static_cast<double>(n) + 1.0)));
    const double got = conformal_quantile(scores, alpha);
    if (k == 0) {
      EXPECT_EQ(got, kInf);
    } else {
      // Equal under ==, so -0 and +0 both match a zero of the sorted copy.
      EXPECT_EQ(got, sorted[n - k]) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace lorvane::conformal
