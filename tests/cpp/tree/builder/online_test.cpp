// The candidate ranking of a node's current split: forward and backward
// scans, validity, and the place of the current split among the candidates.
#include "tree/builder/online.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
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

TEST(RankCurrentSplit, CountsAsTheScorerDoesOnExtremeHistograms) {
  // Candidates are counted without scoring them when a bound shows them below
  // the current split: the counts must equal those of scoring every candidate,
  // also with near ties, tiny or huge sums, lambda 0, a cap and alpha.
  data::HistCuts c;
  c.n_features = 3;
  c.ptrs = {0, 16, 32, 48};
  for (std::uint32_t f = 0; f < c.n_features; ++f)
    for (int j = 1; j <= 16; ++j) c.values.push_back(static_cast<float>(j));
  c.categorical.assign(c.n_features, 0);
  std::uint64_t state = 99;
  auto draw = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 40) / static_cast<double>(1ULL << 24);
  };
  const std::vector<SplitRegularisers> settings{
      {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}, {1.0, 0.0, 0.5, 1e-3}, {1.0, 0.3, 0.0, 0.0}};
  for (const double scale : {1e-30, 1e-6, 1.0, 1e8, 1e20}) {
    for (const SplitRegularisers& reg : settings) {
      // Feature 1 copies feature 0 (ties with the current split); feature 2 is noise.
      std::vector<GradStats> hist(48);
      for (std::size_t b = 0; b < 16; ++b) hist[b] = {(draw() * 2 - 1 + (b < 8 ? -0.7 : 0.7)) * scale, draw() * scale};
      for (std::size_t b = 0; b < 16; ++b) hist[16 + b] = hist[b];
      for (std::size_t b = 32; b < 48; ++b) hist[b] = {(draw() * 2 - 1) * scale, draw() * scale};
      GradStats sum;
      for (std::size_t b = 0; b < 16; ++b) sum += hist[b];
      for (std::uint32_t j = 0; j < 16; ++j) {
        const CurrentSplit current{0, c.values[j], false};
        const SplitRanking ranking = rank_current_split(c, hist, sum, reg, true, current);
        // Every candidate scored.
        const double inf = std::numeric_limits<double>::infinity();
        const SplitScorer scorer{&reg, -inf, inf, node_gain(reg, sum.grad, sum.hess, -inf, inf), 0};
        std::optional<float> own;
        std::vector<float> gains;
        for (std::uint32_t f = 0; f < c.n_features; ++f) {
          GradStats left;
          for (std::uint32_t b = c.ptrs[f]; b < c.ptrs[f + 1]; ++b) {
            left += hist[b];
            const std::optional<SplitScore> score =
                scorer.loss_chg(left.grad, left.hess, sum.grad - left.grad, sum.hess - left.hess);
            if (!score || !std::isfinite(score->gain)) continue;
            gains.push_back(score->gain);
            if (f == 0 && b == j) own = score->gain;
          }
        }
        ASSERT_EQ(ranking.current_gain, own);
        if (!own) continue;
        EXPECT_EQ(ranking.candidates, gains.size()) << scale << " " << j;
        EXPECT_EQ(ranking.better, static_cast<std::size_t>(std::count_if(
                                      gains.begin(), gains.end(), [&](float g) { return g > *own; })))
            << scale << " " << j;
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::tree::builder
