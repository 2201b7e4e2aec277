/*
 * Checks how feature columns are sampled per tree, per level and per node, mostly by replaying
 * each draw on a second generator with the same seed. The static draw is compared with an
 * independent reference, both in the ids it returns and in how far it moves the generator. The
 * sampler tests then cover the nesting: the tree set is drawn at construction, level sets come
 * from it on first request, and node sets come from the level's set. Since these draws share one
 * generator, the order of requests decides the results, and a replay must follow the same order.
 */
#include "tree/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"

namespace lorvane::tree {
namespace {

std::vector<std::uint32_t> ids(std::span<const std::uint32_t> set) { return {set.begin(), set.end()}; }

std::vector<std::uint32_t> iota_ids(std::uint32_t n) {
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  return all;
}

// The draws written out from the definition, on the same generator.
std::vector<std::uint32_t> reference_draw(Rng& rng, const std::vector<float>* weights,
                                          std::vector<std::uint32_t> candidates, std::size_t k) {
  // Without weights the whole list is shuffled from the back even when k is small, so the
  // generator use depends on the candidate count and not on k. Five candidates take four calls to
  // below, for i = 4 down to 1.
  if (weights == nullptr) {
    for (std::size_t i = candidates.size(); i-- > 1;) std::swap(candidates[i], candidates[rng.below(i + 1)]);
    candidates.resize(k);
  } else {
    std::vector<std::pair<float, std::uint32_t>> keyed;
    for (const std::uint32_t c : candidates) {
      // NaN needs its own test because std::max returns its first argument when the comparison is
      // false, which would let a NaN through. Weights are looked up by feature id, not by position
      // among the candidates.
      const float w = std::isnan((*weights)[c]) ? 1e-6f : std::max((*weights)[c], 1e-6f);
      // The logarithm of a number below 1 is negative, and a larger weight pulls the key towards 0
      // and so towards the front. For a draw of 0.5, weight 2 gives about -0.35 and weight 0.5
      // about -1.39.
      keyed.push_back({std::log(rng.next_f32()) / w, c});
    }
    // Keys are never NaN here, so the total order is the usual one (and -0 < +0).
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      // In this descending order +0 comes before -0; fully equal keys keep the order of the
      // candidates, as the sort is stable.
      if (a.first == b.first) return std::signbit(b.first) && !std::signbit(a.first);
      return a.first > b.first;
    });
    candidates.clear();
    for (std::size_t i = 0; i < k; ++i) candidates.push_back(keyed[i].second);
  }
  // The picks are in shuffle or key order here, while a drawn set is expected in ascending id
  // order.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

TEST(ColumnSamplerDraw, FollowsTheDefinition) {
  const std::vector<float> weights{0.5f, 2.0f, 1.0f, 0.1f, 3.0f, 1.0f, 0.0f, 7.0f, 1.0f, 1.0f, 0.2f};
  struct Case {
    std::uint32_t n;
    float fraction;
    std::size_t kept;
  };
  // The kept count is the product rounded down, but at least one: 5 * 0.5 = 2.5 keeps 2, 11 * 0.8
  // = 8.8 keeps 8, and 11 * 0.01 = 0.11 still keeps 1.
  for (const Case c : {Case{3, 0.3f, 1}, Case{5, 0.5f, 2}, Case{11, 0.8f, 8}, Case{11, 0.01f, 1}}) {
    for (const bool weighted : {false, true}) {
      SCOPED_TRACE(std::to_string(c.n) + (weighted ? " weighted" : " unweighted"));
      const std::optional<std::vector<float>> w = weighted ? std::optional(weights) : std::nullopt;
      Rng rng(99);
      Rng mirror(99);
      const std::optional<FeatureList> drawn = ColumnSampler::draw(rng, w, iota_ids(c.n), c.fraction);
      ASSERT_TRUE(drawn.has_value());
      EXPECT_EQ(drawn->size(), c.kept);
      EXPECT_TRUE(std::is_sorted(drawn->begin(), drawn->end()));
      EXPECT_EQ(*drawn, reference_draw(mirror, weighted ? &weights : nullptr, iota_ids(c.n), c.kept));
      EXPECT_EQ(rng.next_u64(), mirror.next_u64()) << "the same number of outputs is consumed";
    }
  }
}

TEST(ColumnSamplerDraw, NothingForFullFractionsOrNoCandidates) {
  Rng rng(1);
  const Rng before = rng;
  EXPECT_FALSE(ColumnSampler::draw(rng, std::nullopt, iota_ids(4), 1.0f).has_value());
  EXPECT_FALSE(ColumnSampler::draw(rng, std::nullopt, {}, 0.5f).has_value());
  EXPECT_EQ(rng.next_u64(), Rng(before).next_u64());
}

// Weights of 0, below 0 and NaN all count as 1e-6; a weighted draw consumes one
// output per candidate, so equal weights and no weights give different streams.
TEST(ColumnSamplerDraw, SmallAndInvalidWeightsCountAsTheFloor) {
  const std::vector<float> odd{0.0f, -3.0f, NAN, 1e-6f, 5.0f};
  const std::vector<float> floor{1e-6f, 1e-6f, 1e-6f, 1e-6f, 5.0f};
  Rng a(7);
  Rng b(7);
  // Three of five features are kept, so at least two of those at the floor weight are in the
  // result and their relative order matters.
  EXPECT_EQ(ColumnSampler::draw(a, odd, iota_ids(5), 0.6f), ColumnSampler::draw(b, floor, iota_ids(5), 0.6f));

  Rng weighted(8);
  Rng plain(8);
  (void)ColumnSampler::draw(weighted, std::vector<float>(5, 1.0f), iota_ids(5), 0.6f);
  (void)ColumnSampler::draw(plain, std::nullopt, iota_ids(5), 0.6f);
  Rng advanced(8);
  for (int i = 0; i < 5; ++i) (void)advanced.next_u64();
  EXPECT_EQ(weighted.next_u64(), advanced.next_u64());
  // The unweighted shuffle makes four calls to below instead of computing five keys, which leaves
  // its generator elsewhere.
  EXPECT_NE(plain.next_u64(), Rng(advanced).next_u64());
}

TEST(ColumnSampler, TreeSetIsDrawnAtConstruction) {
  // The last three arguments are the tree, level and node fractions, in that order.
  const ColumnSampler sampler(10, std::nullopt, 42, 0.5, 1.0, 1.0);
  Rng rng(42);
  EXPECT_EQ(*sampler.tree_features(), *ColumnSampler::draw(rng, std::nullopt, iota_ids(10), 0.5f));
  EXPECT_EQ(sampler.seed(), 42u);
  EXPECT_EQ(*ColumnSampler(10, std::nullopt, 42, 1.0, 1.0, 1.0).tree_features(), iota_ids(10));
}

TEST(ColumnSampler, NoFeaturesGiveEmptySets) {
  // The minimum of one kept feature does not apply when there is nothing to choose from.
  ColumnSampler sampler(0, std::nullopt, 1, 0.5, 0.5, 0.5);
  EXPECT_TRUE(sampler.tree_features()->empty());
  EXPECT_TRUE(sampler.sample(0).empty());
  EXPECT_TRUE(sampler.sample(3).empty());
}

// Fractions of 1 hand out the tree set itself and draw nothing.
TEST(ColumnSampler, FullFractionsShareTheTreeSet) {
  ColumnSampler sampler(6, std::nullopt, 3, 0.5, 1.0, 1.0);
  const FeatureSet set = sampler.sample(2);
  EXPECT_TRUE(set.is_shared());
  // Comparing addresses shows that the storage is shared, which equal contents would not.
  EXPECT_EQ(set.features().data(), sampler.tree_features()->data());
}

// Level sets are drawn at a depth's first request and kept for every later
// node of that depth, in any order of depths; node sets are drawn from them.
TEST(ColumnSampler, LevelSetsAreCachedPerDepth) {
  ColumnSampler sampler(20, std::nullopt, 5, 1.0, 0.5, 1.0);
  const FeatureSet depth2 = sampler.sample(2);
  const FeatureSet depth0 = sampler.sample(0);
  EXPECT_TRUE(depth2.is_shared());
  EXPECT_EQ(depth2.size(), 10u);
  EXPECT_EQ(sampler.sample(2).features().data(), depth2.features().data());
  EXPECT_EQ(sampler.sample(0).features().data(), depth0.features().data());

  // The level draws follow one generator: the tree set takes nothing (fraction
  // 1), then depth 2, then depth 0.
  Rng rng(5);
  EXPECT_EQ(ids(depth2.features()), *ColumnSampler::draw(rng, std::nullopt, iota_ids(20), 0.5f));
  EXPECT_EQ(ids(depth0.features()), *ColumnSampler::draw(rng, std::nullopt, iota_ids(20), 0.5f));

  // Both fractions apply in turn: 20 features give a level set of 10, and each node draws 5 of
  // those into a list of its own.
  ColumnSampler by_node(20, std::nullopt, 5, 1.0, 0.5, 0.5);
  const FeatureSet level = by_node.sample(1);
  EXPECT_FALSE(level.is_shared());
  EXPECT_EQ(level.size(), 5u);
}

TEST(ColumnSampler, NodeSetsDrawFromTheTreeSetWhenLevelsAreFull) {
  ColumnSampler sampler(8, std::nullopt, 11, 0.5, 1.0, 0.5);
  const std::vector<std::uint32_t> tree = *sampler.tree_features();
  for (int node = 0; node < 5; ++node) {
    const FeatureSet set = sampler.sample(1);
    EXPECT_FALSE(set.is_shared());
    EXPECT_EQ(set.size(), 2u);
    // std::includes needs both ranges sorted, which drawn sets are. The tree set holds 4 of 8
    // features and each node takes 2 of them.
    EXPECT_TRUE(std::includes(tree.begin(), tree.end(), set.features().begin(), set.features().end()));
  }
}

TEST(ColumnSampler, WeightsMustMatchTheFeatures) {
  try {
    ColumnSampler(3, std::vector<float>{1.0f, 1.0f}, 0, 0.5, 1.0, 1.0);
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("one feature weight per feature"), std::string::npos);
  }
}

TEST(ColumnSampler, FixedTreeSetServesEveryNode) {
  ColumnSampler sampler = ColumnSampler::with_tree_set({2, 5}, 9);
  EXPECT_EQ(ids(sampler.sample(0).features()), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(ids(sampler.sample(4).features()), (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(sampler.seed(), 9u);
}

}  // namespace
}  // namespace lorvane::tree
