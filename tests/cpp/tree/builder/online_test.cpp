// The candidate ranking of a node's current split: forward and backward
// scans, validity, and the place of the current split among the candidates.
#include "tree/builder/online.h"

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

}  // namespace
}  // namespace lorvane::tree::builder
