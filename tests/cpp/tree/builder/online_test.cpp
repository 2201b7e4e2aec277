// The candidate ranking of a node's current split: forward and backward
// scans, validity, and the place of the current split among the candidates.
#include "tree/builder/online.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::tree::builder {
namespace {

// One feature with cuts 1, 2, 3, 4 (four bins) and a second with one bin.
data::HistCuts cuts() {
  data::HistCuts c;
  c.ptrs = {0, 4, 5};
  c.values = {1, 2, 3, 4, 10};
  c.categorical = {0, 0};
  c.n_features = 2;
  return c;
}

SplitRegularisers regularisers(double min_child_weight) { return {1.0, 0.0, 0.0, min_child_weight}; }

TEST(RankCurrentSplit, RanksTheCurrentSplitAmongTheForwardCandidates) {
  // Gradients -4, -3, 3, 4 with hessian 2 each: the split after bin 1 is best.
  const std::vector<GradStats> hist{{-4, 2}, {-3, 2}, {3, 2}, {4, 2}, {0, 8}};
  const GradStats sum{0, 8};
  const SplitRanking best = rank_current_split(cuts(), hist, sum, regularisers(1.0), true, {0, 2.0f, false});
  EXPECT_EQ(best.candidates, 3u);  // the last bin leaves the right side empty
  ASSERT_TRUE(best.current_gain);
  EXPECT_EQ(best.better, 0u);
  const SplitRanking worse = rank_current_split(cuts(), hist, sum, regularisers(1.0), true, {0, 1.0f, false});
  ASSERT_TRUE(worse.current_gain);
  EXPECT_EQ(worse.better, 1u);  // the split after bin 2 scores the same: not strictly better
  EXPECT_LT(*worse.current_gain, *best.current_gain);
  // Missing values go left: no backward scan without missing values, so the
  // current split is not a candidate.
  EXPECT_FALSE(rank_current_split(cuts(), hist, sum, regularisers(1.0), true, {0, 2.0f, true}).current_gain);
  // A child below min_child_weight makes the split invalid.
  EXPECT_FALSE(rank_current_split(cuts(), hist, sum, regularisers(5.0), true, {0, 1.0f, false}).current_gain);
}

TEST(RankCurrentSplit, ScansBackwardWhenRowsMissTheFeature) {
  // Two rows of the node miss feature 0: its bins sum to less than the node.
  const std::vector<GradStats> hist{{-4, 2}, {-3, 2}, {3, 2}, {4, 2}, {0, 10}};
  const GradStats sum{-2, 10};
  const SplitRanking ranking = rank_current_split(cuts(), hist, sum, regularisers(1.0), false, {0, 2.0f, true});
  EXPECT_EQ(ranking.candidates, 8u);
  EXPECT_TRUE(ranking.current_gain);
}

TEST(RankCurrentSplit, StopsEarlyOnlyWhenThePlaceIsCertain) {
  // Six features of eight bins, with and without missing values: for every
  // forward split of every feature and a range of tolerances, the early-stopping
  // scan answers as the full count does.
  data::HistCuts c;
  c.n_features = 6;
  for (std::uint32_t f = 0; f <= c.n_features; ++f) c.ptrs.push_back(8 * f);
  for (std::uint32_t f = 0; f < c.n_features; ++f)
    for (int j = 1; j <= 8; ++j) c.values.push_back(static_cast<float>(j));
  c.categorical.assign(c.n_features, 0);
  std::vector<GradStats> hist;
  std::uint64_t state = 12345;
  auto draw = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 40) / static_cast<double>(1ULL << 24);
  };
  for (std::size_t b = 0; b < c.values.size(); ++b) hist.push_back({draw() * 4 - 2 + (b % 8 < 4 ? -1 : 1), draw() + 0.5});
  for (const bool no_missing : {true, false}) {
    GradStats sum;
    for (std::size_t b = 0; b < 8; ++b) sum += hist[b];
    if (!no_missing) sum += GradStats{1.5, 2.0};  // rows missing every feature
    std::size_t checked = 0;
    for (std::uint32_t f = 0; f < c.n_features; ++f)
      for (std::uint32_t j = 0; j < 8; ++j) {
        const CurrentSplit current{f, c.values[8 * f + j], false};
        const SplitRanking full = rank_current_split(c, hist, sum, regularisers(0.5), no_missing, current);
        if (!full.current_gain) continue;
        ++checked;
        for (const double tolerance : {0.001, 0.05, 0.2, 0.5, 0.9, 1.0}) {
          const auto allowance = std::max<std::size_t>(
              1, static_cast<std::size_t>(std::floor(tolerance * static_cast<double>(full.candidates))));
          EXPECT_EQ(rank_current_split(c, hist, sum, regularisers(0.5), no_missing, current, tolerance).within,
                    full.better < allowance)
              << f << " " << j << " " << tolerance;
        }
      }
    EXPECT_GT(checked, 20u);
  }
}

}  // namespace
}  // namespace lorvane::tree::builder
