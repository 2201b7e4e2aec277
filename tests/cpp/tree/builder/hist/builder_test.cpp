#include "tree/builder/hist/builder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "tree/builder/data/xgboost_reference.h"
#include "tree/builder/growth_fixture.h"

namespace lorvane::tree::builder {
namespace {

using testing::all_rows;
using testing::Binned;
using testing::grow;

void expect_close(double actual, double expected, const std::string& what) {
  EXPECT_LE(std::fabs(actual - expected), 1e-5 * std::max(1.0, std::fabs(expected)))
      << what << ": " << actual << " vs " << expected;
}

// Trees grown by XGBoost's hist method (the generator script's `xgboost.train`
// call) on the same data and cuts: same structure and node numbering, split
// features, thresholds and missing-value sides, gains, hessian sums and leaf
// values.
TEST(HistTreeBuilder, MatchesXgboostHist) {
  namespace ref = testing::xgboost_reference;
  data::DMatrix matrix = data::DMatrix::from_dense_vec(ref::features, ref::kRows, ref::kFeatures);
  // Our sketch finds XGBoost's cuts, except that it forms each feature's final
  // cut (above every value) in 32-bit floats where XGBoost adds 1e-5 in 64
  // bits, which can move it by one ulp; the trees are grown on XGBoost's cuts.
  data::HistCuts cuts = data::HistCuts::from_dmatrix(matrix, 256);
  ASSERT_EQ(cuts.ptrs, ref::cut_ptrs);
  for (std::size_t f = 0; f < ref::kFeatures; ++f) {
    for (std::size_t b = cuts.ptrs[f]; b + 1 < cuts.ptrs[f + 1]; ++b) ASSERT_EQ(cuts.values[b], ref::cut_values[b]);
  }
  cuts.values = ref::cut_values;
  const Binned data{std::move(matrix), {}};
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data.matrix, std::move(cuts));
  const std::vector<std::uint32_t> rows = all_rows(ref::kRows);

  for (const ref::Tree& expected : ref::trees) {
    const std::string objective = expected.objective;
    SCOPED_TRACE(objective + " depth " + std::to_string(expected.max_depth) + " leaves " +
                 std::to_string(expected.max_leaves));
    // Gradients at base_score 0.5: margin 0.5 under squared error, 0 (p = 0.5)
    // under the logistic loss.
    const bool logistic = objective == "binary:logistic";
    const std::vector<float>& labels = logistic ? ref::label_binary : ref::label_regression;
    std::vector<objective::GradPair> pairs(ref::kRows);
    for (std::size_t r = 0; r < ref::kRows; ++r) pairs[r] = {0.5f - labels[r], logistic ? 0.25f : 1.0f};

    config::TrainingParams params;
    params.max_depth = expected.max_depth;
    params.max_leaves = expected.max_leaves;
    params.grow_policy = expected.max_leaves != 0 ? config::GrowPolicy::Lossguide : config::GrowPolicy::Depthwise;
    for (const int threads : {1, 4}) {
      const RegTree tree =
          parallel::with_threads(threads, [&] { return grow(params, index, pairs, rows).first; });
      ASSERT_EQ(tree.nodes.size(), expected.left.size());
      for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        const Node& node = tree.nodes[i];
        EXPECT_EQ(node.left, expected.left[i]);
        EXPECT_EQ(node.right, expected.right[i]);
        expect_close(node.sum_hess, expected.sum_hessian[i], "sum_hess");
        if (node.is_leaf()) {
          expect_close(node.leaf_value, expected.split_condition[i], "leaf value");
          continue;
        }
        EXPECT_EQ(node.split_feature, expected.split_index[i]);
        EXPECT_EQ(node.split_cond, expected.split_condition[i]);
        EXPECT_EQ(node.default_left, expected.default_left[i] != 0);
        expect_close(node.split_gain, expected.loss_change[i], "gain");
      }
    }
  }
}


config::TrainingParams policy_params(config::GrowPolicy policy, std::uint64_t max_depth, std::uint64_t max_leaves = 0) {
  config::TrainingParams params;
  params.grow_policy = policy;
  params.max_depth = max_depth;
  params.max_leaves = max_leaves;
  return params;
}

// -G / (H + lambda) of a list of rows, as `finalize_leaf_values` rounds it.
float newton_value(std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows, double lambda) {
  const GradStats sums = sum_rows(pairs, rows);
  return static_cast<float>(-sums.grad / (sums.hess + lambda));
}

// The depth of every node (children always follow their parent).
std::vector<std::size_t> node_depths(const RegTree& tree) {
  std::vector<std::size_t> depths(tree.nodes.size(), 0);
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const Node& node = tree.nodes[i];
    if (node.is_leaf()) continue;
    depths[static_cast<std::size_t>(node.left)] = depths[i] + 1;
    depths[static_cast<std::size_t>(node.right)] = depths[i] + 1;
  }
  return depths;
}

TEST(HistTreeBuilder, EmptyRowsGiveOneLeafOfValueZero) {
  const Binned data = testing::random_dense(50, 3, 1);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 1);
  for (const config::GrowPolicy policy :
       {config::GrowPolicy::Depthwise, config::GrowPolicy::Lossguide, config::GrowPolicy::Symmetric}) {
    const auto [tree, leaves] = grow(policy_params(policy, 4), data.index, pairs, {}, true);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].leaf_value, 0.0f);
    EXPECT_EQ(tree.nodes[0].sum_hess, 0.0f);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_TRUE(leaves[0].rows.empty());
  }
}

TEST(HistTreeBuilder, GammaAboveEveryGainLeavesTheRegularisedRootWeight) {
  const Binned data = testing::random_dense(200, 3, 2);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 2);
  const std::vector<std::uint32_t> rows = all_rows(200);
  config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 6);
  params.gamma = 1e9;
  params.lambda = 3.0;
  const RegTree tree = grow(params, data.index, pairs, rows).first;
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(tree.nodes[0].leaf_value, newton_value(pairs, rows, 3.0));
  // `min_child_weight` applies to the root leaf's value as to any leaf.
  params.min_child_weight = 1000.0;
  EXPECT_EQ(grow(params, data.index, pairs, rows).first.nodes[0].leaf_value, 0.0f);
}

// Depth 1: the root's children are leaf-only; without leaf rows they are never
// partitioned, yet both get their values from their sums.
TEST(HistTreeBuilder, DepthOneChildrenTakeValuesFromTheirSums) {
  const Binned data = testing::random_dense(300, 4, 3, 0.1);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 3);
  const std::vector<std::uint32_t> rows = all_rows(300);
  const config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 1, 0);
  const auto [plain, no_leaves] = grow(params, data.index, pairs, rows, false);
  const auto [tree, leaves] = grow(params, data.index, pairs, rows, true);
  EXPECT_EQ(plain, tree);
  EXPECT_TRUE(no_leaves.empty());
  ASSERT_EQ(tree.nodes.size(), 3u);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0].node, 1u);
  EXPECT_EQ(leaves[1].node, 2u);
  EXPECT_EQ(leaves[0].rows.size() + leaves[1].rows.size(), 300u);
  for (const LeafRows& leaf : leaves) {
    EXPECT_EQ(tree.nodes[leaf.node].leaf_value, newton_value(pairs, leaf.rows, 1.0));
    for (const std::uint32_t r : leaf.rows) EXPECT_EQ(testing::leaf_of(tree, data.matrix, r), leaf.node);
  }
}

TEST(HistTreeBuilder, LossguideLimits) {
  const Binned data = testing::random_dense(2000, 5, 4);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 4);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  for (const int threads : {1, 4}) {
    parallel::with_threads(threads, [&] {
      // Two leaves: one split, although every open node would pass the test.
      const auto [two, two_leaves] =
          grow(policy_params(config::GrowPolicy::Lossguide, 0, 2), data.index, pairs, rows, true);
      EXPECT_EQ(two.nodes.size(), 3u);
      EXPECT_EQ(two_leaves.size(), 2u);
      // Depth 2: no node at depth 2 is split, whatever its gain.
      const RegTree shallow = grow(policy_params(config::GrowPolicy::Lossguide, 2, 0), data.index, pairs, rows).first;
      EXPECT_EQ(shallow.nodes.size(), 7u);
      const std::vector<std::size_t> depths = node_depths(shallow);
      for (std::size_t i = 0; i < shallow.nodes.size(); ++i) {
        if (!shallow.nodes[i].is_leaf()) {
          EXPECT_LT(depths[i], 2u);
        }
      }
    });
  }
}

// The acceptance test: a child hessian sum equal to `min_child_weight` and a
// gain equal to `gamma` are accepted; just above them the root stays a leaf.
TEST(HistTreeBuilder, AcceptanceBoundaries) {
  const Binned data = testing::dense({0.0f, 0.0f, 1.0f, 1.0f}, 4, 1);
  const std::vector<objective::GradPair> pairs{{-1.0f, 1.0f}, {-1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}};
  const std::vector<std::uint32_t> rows = all_rows(4);
  config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 3);
  params.min_child_weight = 2.0;
  const RegTree split = grow(params, data.index, pairs, rows).first;
  ASSERT_EQ(split.nodes.size(), 3u);
  const float gain = split.nodes[0].split_gain;
  EXPECT_FLOAT_EQ(gain, 8.0f / 3.0f);
  params.min_child_weight = 2.0001;
  EXPECT_EQ(grow(params, data.index, pairs, rows).first.nodes.size(), 1u);
  params.min_child_weight = 0.0;
  params.gamma = gain;
  EXPECT_EQ(grow(params, data.index, pairs, rows).first.nodes.size(), 3u);
  params.gamma = std::nextafter(static_cast<double>(gain), INFINITY);
  EXPECT_EQ(grow(params, data.index, pairs, rows).first.nodes.size(), 1u);
}

struct PolicyCase {
  config::GrowPolicy policy;
  std::uint64_t max_depth;
  std::uint64_t max_leaves;
  const char* name;
};

const PolicyCase kPolicies[] = {{config::GrowPolicy::Depthwise, 6, 0, "depthwise"},
                                {config::GrowPolicy::Lossguide, 0, 40, "lossguide"},
                                {config::GrowPolicy::Symmetric, 6, 0, "symmetric"}};

// Monotone constraints hold on predictions over a grid: rising in feature 0,
// falling in feature 1, for every growth policy, on data that is not monotone.
TEST(HistTreeBuilder, MonotoneConstraintsHoldOnAGrid) {
  const std::size_t n = 3000;
  Binned data = testing::random_dense(n, 3, 5, 0.05);
  std::vector<objective::GradPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    const float x0 = data.matrix.get(r, 0).value_or(0.5f);
    const float x1 = data.matrix.get(r, 1).value_or(0.5f);
    const float x2 = data.matrix.get(r, 2).value_or(0.5f);
    const double y = x0 + std::sin(12.0 * x0) - x1 - std::sin(12.0 * x1) + x2;
    pairs[r] = {static_cast<float>(-y), 1.0f};
  }
  const std::vector<std::uint32_t> rows = all_rows(n);
  std::vector<float> grid;
  for (int i = 0; i <= 40; ++i) grid.push_back(static_cast<float>(i) / 40.0f);

  // Whether every walk along `feature` (others fixed, missing included) moves
  // in `direction`.
  auto monotone_along = [&](const RegTree& tree, std::uint32_t feature, int direction) {
    const std::optional<float> others[] = {std::nullopt, 0.1f, 0.5f, 0.9f};
    for (const auto& a : others) {
      for (const auto& b : others) {
        float previous = direction > 0 ? -INFINITY : INFINITY;
        for (const float x : grid) {
          const float value = tree.predict_cells([&](std::uint32_t f) -> std::optional<float> {
            if (f == feature) return x;
            return f == (feature == 0 ? 1u : 0u) ? a : b;
          });
          if (direction > 0 ? value < previous : value > previous) return false;
          previous = value;
        }
      }
    }
    return true;
  };

  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(c.name);
    config::TrainingParams params = policy_params(c.policy, c.max_depth, c.max_leaves);
    params.min_child_weight = 0.0;
    params.lambda = 0.1;
    const RegTree free_tree = grow(params, data.index, pairs, rows).first;
    EXPECT_FALSE(monotone_along(free_tree, 0, 1) && monotone_along(free_tree, 1, -1));
    params.monotone_constraints = {config::Monotone::Increasing, config::Monotone::Decreasing};
    for (const int threads : {1, 4}) {
      const RegTree tree = parallel::with_threads(threads, [&] { return grow(params, data.index, pairs, rows).first; });
      EXPECT_GT(tree.nodes.size(), 15u);
      EXPECT_TRUE(monotone_along(tree, 0, 1));
      EXPECT_TRUE(monotone_along(tree, 1, -1));
    }
  }
}

// Interaction constraints hold on every root-to-leaf path: the path's features
// lie in one group, or the path uses only a feature of no group.
TEST(HistTreeBuilder, InteractionConstraintsHoldOnEveryPath) {
  const Binned data = testing::random_dense(3000, 5, 6, 0.05);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 6);
  const std::vector<std::uint32_t> rows = all_rows(3000);
  const std::vector<std::set<std::uint32_t>> groups{{0, 1}, {2, 3}};
  for (const PolicyCase& c : kPolicies) {
    SCOPED_TRACE(c.name);
    config::TrainingParams params = policy_params(c.policy, c.max_depth, c.max_leaves);
    params.interaction_constraints = {{1, 0}, {3, 2, 2}};
    const RegTree tree = grow(params, data.index, pairs, rows).first;
    std::set<std::uint32_t> used;
    for (const std::set<std::uint32_t>& path : testing::path_features(tree)) {
      used.insert(path.begin(), path.end());
      const bool in_group = std::any_of(groups.begin(), groups.end(), [&](const std::set<std::uint32_t>& g) {
        return std::includes(g.begin(), g.end(), path.begin(), path.end());
      });
      EXPECT_TRUE(in_group || path == std::set<std::uint32_t>{4}) << "a path mixes groups";
    }
    EXPECT_GE(used.size(), 2u);
  }
}

struct ThreadCase {
  const char* name;
  config::GrowPolicy policy;
  std::uint64_t max_depth;
  std::uint64_t max_leaves;
  bool quantized;
  double colsample_bynode;
  const Binned* data;
};

// The same data and seed grown with 1 thread and with 8 give identical trees and
// leaf rows (look-ahead, chunked partitions and parallel levels included), and
// every leaf's rows are the rows that reach it.
TEST(HistTreeBuilder, ResultsDoNotDependOnTheThreadCount) {
  const std::size_t n = 40000;
  const Binned marked = testing::random_dense(n, 6, 7, 0.1, 200);
  const Binned full = testing::random_dense(n, 6, 8, 0.0, 200);
  // Bins enough for several feature groups, so that small nodes are built group
  // by group on many threads.
  const Binned wide = testing::random_dense(n, 14, 10, 0.0, 200);
  Binned sparse = testing::as_sparse(testing::random_dense(n, 6, 9, 0.7, 200));
  ASSERT_FALSE(sparse.index.feature_major.has_value());
  const ThreadCase cases[] = {
      {"depthwise, missing values", config::GrowPolicy::Depthwise, 7, 0, false, 1.0, &marked},
      {"depthwise, dense", config::GrowPolicy::Depthwise, 7, 0, false, 1.0, &full},
      {"depthwise, row-major only", config::GrowPolicy::Depthwise, 6, 0, false, 1.0, &sparse},
      {"depthwise, node sampling", config::GrowPolicy::Depthwise, 6, 0, false, 0.5, &marked},
      {"lossguide with look-ahead", config::GrowPolicy::Lossguide, 0, 64, false, 1.0, &marked},
      {"lossguide, node sampling", config::GrowPolicy::Lossguide, 12, 0, false, 0.5, &full},
      {"lossguide with look-ahead, feature groups", config::GrowPolicy::Lossguide, 0, 96, false, 1.0, &wide},
      {"depthwise, feature groups, node sampling", config::GrowPolicy::Depthwise, 7, 0, false, 0.5, &wide},
      {"quantized", config::GrowPolicy::Depthwise, 6, 0, true, 1.0, &marked},
      {"symmetric", config::GrowPolicy::Symmetric, 7, 0, false, 1.0, &marked},
  };
  const std::vector<objective::GradPair> pairs = testing::target_pairs(marked.matrix, 10, 2.0);
  std::vector<std::uint32_t> rows = all_rows(n);
  Rng(3).shuffle(std::span(rows));
  rows.resize(n - 1000);
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::TrainingParams params = policy_params(c.policy, c.max_depth, c.max_leaves);
    params.colsample_bynode = c.colsample_bynode;
    if (c.quantized) params.use_quantized_grad = config::QuantizedGrad{};
    auto grown = [&] { return grow(params, c.data->index, pairs, rows, true, 17); };
    const GrownTree one = parallel::with_threads(1, grown);
    const GrownTree many = parallel::with_threads(8, grown);
    EXPECT_GT(one.first.nodes.size(), 20u);
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(one.second, many.second);
    std::size_t covered = 0;
    for (const LeafRows& leaf : one.second) {
      EXPECT_TRUE(one.first.nodes[leaf.node].is_leaf());
      covered += leaf.rows.size();
      for (const std::uint32_t r : leaf.rows) ASSERT_EQ(testing::leaf_of(one.first, c.data->matrix, r), leaf.node);
    }
    EXPECT_EQ(covered, rows.size());
    // Asking for leaf rows changes nothing in the tree.
    EXPECT_EQ(grow(params, c.data->index, pairs, rows, false, 17).first, one.first);
  }
}

// A backend that counts its builds and otherwise is the processor's.
class CountingBackend final : public hist::HistogramBackend {
 public:
  void build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
             std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const override {
    ++builds;
    cpu.build(index, rows, gpairs, hist);
  }
  void build_onto_zeros(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                        std::span<const objective::GradPair> gpairs, std::span<GradStats> hist) const override {
    ++builds;
    cpu.build_onto_zeros(index, rows, gpairs, hist);
  }
  bool sums_in_list_order(const data::GHistIndex& index) const override { return cpu.sums_in_list_order(index); }
  void prepare(const data::GHistIndex&, std::span<const objective::GradPair>) override {}

  hist::CpuBackend cpu;
  mutable std::atomic<int> builds{0};
};

// Equal trees whose float fields also agree bit for bit (-0.0 against +0.0
// passes `==`).
void expect_same_bits(const RegTree& got, const RegTree& want) {
  ASSERT_EQ(got, want);
  for (std::size_t i = 0; i < got.nodes.size(); ++i) {
    const Node& a = got.nodes[i];
    const Node& b = want.nodes[i];
    for (const auto& [x, y] : {std::pair{a.leaf_value, b.leaf_value}, std::pair{a.split_cond, b.split_cond},
                              std::pair{a.sum_hess, b.sum_hess}, std::pair{a.split_gain, b.split_gain}}) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y)) << "node " << i;
    }
  }
}

struct OneFeatureCase {
  const char* name;
  config::TrainingParams params;
  const Binned* data;
  bool infinite_pair;  // one row's gradient is +inf
  bool by_bins;        // the rowless build applies: the backend builds the root only
};

// Trees of an index of one feature grow without rows when nobody asks for leaf
// rows: the children's histograms are cut from their parent's by bins, so the
// backend builds the root's alone, and the tree is the one the row path grows
// (leaf rows asked for), bit for bit, at any thread count and for any row order.
// Indices of two features, and a root histogram that is not finite, keep the
// row path.
TEST(HistTreeBuilder, OneFeatureTreesGrowWithoutRowsAsWithThem) {
  const std::size_t n = 12000;
  const Binned numeric = testing::random_dense(n, 1, 51, 0.0, 200);
  const Binned two = testing::random_dense(n, 2, 52, 0.0, 200);
  // Categories drawn from 0 .. count - 1: three are split one-hot, twelve by
  // a sorted sweep.
  auto categorical = [n](std::uint64_t count, std::uint64_t seed) {
    std::vector<float> values(n);
    Rng draw(seed);
    for (float& v : values) v = static_cast<float>(draw.below(count));
    const std::uint8_t types[] = {1};
    return testing::bin(data::DMatrix::from_dense_vec(std::move(values), n, 1).with_feature_types(types));
  };
  const Binned sorted_categories = categorical(12, 53);
  const Binned few_categories = categorical(3, 56);
  ASSERT_TRUE(hist::CpuBackend().sums_in_list_order(numeric.index));

  auto with = [](config::TrainingParams params, auto&& change) {
    change(params);
    return params;
  };
  const config::TrainingParams depthwise = policy_params(config::GrowPolicy::Depthwise, 6);
  const config::TrainingParams three_leaves = policy_params(config::GrowPolicy::Lossguide, 0, 3);
  const config::TrainingParams many_leaves = policy_params(config::GrowPolicy::Lossguide, 0, 40);
  const OneFeatureCase cases[] = {
      {"depthwise", depthwise, &numeric, false, true},
      {"three leaves", three_leaves, &numeric, false, true},
      {"forty leaves, look-ahead", many_leaves, &numeric, false, true},
      {"monotone", with(depthwise, [](auto& p) { p.monotone_constraints = {config::Monotone::Increasing}; }),
       &numeric, false, true},
      {"extra trees", with(depthwise, [](auto& p) { p.extra_trees = 9; }), &numeric, false, true},
      {"categorical, sorted", with(many_leaves, [](auto& p) { p.max_leaves = 8; }), &sorted_categories, false,
       true},
      {"categorical, one-hot", depthwise, &few_categories, false, true},
      {"path smoothing needs row counts", with(depthwise, [](auto& p) { p.path_smooth = 2.0; }), &numeric, false,
       false},
      {"two features", depthwise, &two, false, false},
      {"an infinite gradient", depthwise, &numeric, true, false},
  };
  const std::vector<std::uint32_t> run = all_rows(n);
  std::vector<std::uint32_t> shuffled = run;
  Rng(54).shuffle(std::span(shuffled));
  shuffled.resize(n - 500);
  const std::vector<std::uint32_t>* const row_lists[] = {&run, &shuffled};
  for (const OneFeatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<objective::GradPair> pairs = testing::target_pairs(c.data->matrix, 55, 2.0);
    if (c.infinite_pair) pairs[17].grad = std::numeric_limits<float>::infinity();
    for (const std::vector<std::uint32_t>* rows : row_lists) {
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        auto grown = [&](bool keep_leaf_rows, int& builds) {
          auto backend = std::make_shared<CountingBackend>();
          HistTreeBuilder builder(c.params, backend, nullptr, 0);
          ColumnSampler sampler(c.data->index.n_features, std::nullopt, 3, 1.0f, 1.0f, 1.0f);
          GrownTree tree = parallel::with_threads(threads, [&] {
            return builder.build_inner(c.data->index, pairs, *rows, sampler, keep_leaf_rows);
          });
          builds = backend->builds;
          return std::move(tree.first);
        };
        int rowless_builds = 0;
        int row_builds = 0;
        const RegTree rowless = grown(false, rowless_builds);
        const RegTree with_rows = grown(true, row_builds);
        expect_same_bits(rowless, with_rows);
        // An infinite gradient makes every gain NaN: a single leaf either way.
        EXPECT_EQ(with_rows.nodes.size() == 1, c.infinite_pair);
        if (c.by_bins) {
          EXPECT_EQ(rowless_builds, 1);
        } else {
          EXPECT_EQ(rowless_builds, row_builds);
        }
      }
    }
  }
}

// Loss-guided growth over its histogram budget drops histograms built from their
// rows and builds them again when their nodes split: the trees and leaf rows are
// those of an unbounded build, bit for bit, with and without look-ahead, while
// fewer histograms are alive at once.
TEST(HistTreeBuilder, LossguideHistogramBudgetKeepsTheTree) {
  const std::size_t n = 20000;
  const Binned dense = testing::random_dense(n, 6, 21, 0.1, 200);
  const Binned sparse = testing::as_sparse(testing::random_dense(n, 6, 22, 0.7, 200));
  const std::vector<objective::GradPair> pairs = testing::target_pairs(dense.matrix, 23, 2.0);
  const std::vector<std::uint32_t> rows = all_rows(n);
  for (const Binned* data : {&dense, &sparse}) {
    const config::TrainingParams params = policy_params(config::GrowPolicy::Lossguide, 0, 96);
    const auto grown = [&](std::size_t budget, std::size_t* peak) {
      HistTreeBuilder builder(params, std::make_shared<hist::CpuBackend>(), nullptr, 0);
      builder.held_histogram_bytes = budget;
      ColumnSampler sampler(data->index.n_features, std::nullopt, 0, 1.0f, 1.0f, 1.0f);
      GrownTree tree = builder.build_inner(data->index, pairs, rows, sampler, true);
      // Every histogram is back in the pool after the build: the pool holds as
      // many buffers as were ever alive at once.
      if (peak != nullptr) *peak = builder.pool->kept();
      return tree;
    };
    for (const std::size_t threads : {1, 4}) {
      SCOPED_TRACE(threads);
      std::size_t unbounded_peak = 0;
      std::size_t bounded_peak = 0;
      const GrownTree unbounded =
          parallel::with_threads(threads, [&] { return grown(SIZE_MAX, &unbounded_peak); });
      const GrownTree bounded = parallel::with_threads(threads, [&] { return grown(0, &bounded_peak); });
      EXPECT_EQ(unbounded.first.nodes.size(), 2 * 96 - 1);
      EXPECT_EQ(bounded.first, unbounded.first);
      EXPECT_EQ(bounded.second, unbounded.second);
      EXPECT_LT(bounded_peak, unbounded_peak);
    }
  }
}

// Quantized training: leaf values come from the quantized sums, or with
// `quant_train_renew_leaf` from the exact sums of the leaf's rows; rows kept
// only for renewal are not returned.
TEST(HistTreeBuilder, QuantizedLeavesRenewFromExactSums) {
  const Binned data = testing::random_dense(5000, 4, 11);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 11);
  const std::vector<std::uint32_t> rows = all_rows(5000);
  config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 4);
  params.use_quantized_grad = config::QuantizedGrad{8, true, false};
  const auto [quantized, quantized_leaves] = grow(params, data.index, pairs, rows, true, 5);
  params.use_quantized_grad->quant_train_renew_leaf = true;
  const auto [renewed, renewed_leaves] = grow(params, data.index, pairs, rows, true, 5);
  EXPECT_TRUE(grow(params, data.index, pairs, rows, false, 5).second.empty());
  ASSERT_EQ(quantized_leaves, renewed_leaves);
  bool any_differs = false;
  for (const LeafRows& leaf : renewed_leaves) {
    EXPECT_EQ(renewed.nodes[leaf.node].leaf_value, newton_value(pairs, leaf.rows, 1.0));
    any_differs |= quantized.nodes[leaf.node].leaf_value != renewed.nodes[leaf.node].leaf_value;
  }
  EXPECT_TRUE(any_differs);
}

// A run's trees share one histogram pool. Quantized growth takes its nodes'
// float histograms from it and gives them back when they are split or retired,
// so the pool holds no more buffers after many trees than after the first, and
// never more than one tree has nodes.
TEST(HistTreeBuilder, QuantizedTreesReuseThePoolsHistograms) {
  const std::size_t n = 20000;
  const Binned dense = testing::random_dense(n, 6, 31, 0.1, 200);
  const Binned sparse = testing::as_sparse(testing::random_dense(n, 6, 32, 0.7, 200));
  const std::vector<objective::GradPair> pairs = testing::target_pairs(dense.matrix, 33, 2.0);
  const std::vector<std::uint32_t> rows = all_rows(n);
  struct Case {
    const char* name;
    const Binned* data;
    config::GrowPolicy policy;
    std::uint64_t max_depth;
    std::uint64_t max_leaves;
  };
  const Case cases[] = {
      {"depthwise, dense", &dense, config::GrowPolicy::Depthwise, 6, 0},
      {"depthwise, sparse", &sparse, config::GrowPolicy::Depthwise, 6, 0},
      {"lossguide, dense", &dense, config::GrowPolicy::Lossguide, 0, 48},
      {"lossguide, sparse", &sparse, config::GrowPolicy::Lossguide, 0, 48},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      config::TrainingParams params = policy_params(c.policy, c.max_depth, c.max_leaves);
      params.use_quantized_grad = config::QuantizedGrad{};
      HistTreeBuilder builder(params, std::make_shared<hist::CpuBackend>(), nullptr, 5);
      std::vector<std::size_t> kept;
      std::size_t nodes = 0;
      parallel::with_threads(threads, [&] {
        for (int tree = 0; tree < 5; ++tree) {
          ColumnSampler sampler(c.data->index.n_features, std::nullopt, 5, 1.0f, 1.0f, 1.0f);
          nodes = builder.build_inner(c.data->index, pairs, rows, sampler, false).first.nodes.size();
          kept.push_back(builder.pool->kept());
        }
      });
      EXPECT_GT(nodes, 40u);
      EXPECT_GT(kept.front(), 0u);
      EXPECT_LE(kept.back(), nodes);
      // On one thread every tree takes and gives in the same order.
      if (threads == 1) EXPECT_EQ(kept.back(), kept.front());
    }
  }
}

// Path smoothing: leaves keep the weights their parent's split gave them, which
// lie between the leaf's own Newton weight and its parent's output; a tree that
// never splits gets the root weight.
TEST(HistTreeBuilder, PathSmoothingKeepsExpansionWeights) {
  const Binned data = testing::random_dense(400, 3, 12);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 12);
  const std::vector<std::uint32_t> rows = all_rows(400);
  config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 1);
  params.path_smooth = 50.0;
  params.min_child_weight = 5.0;  // no weight cut to 0 by `finalize_leaf_values`
  const auto [tree, leaves] = grow(params, data.index, pairs, rows, true);
  ASSERT_EQ(tree.nodes.size(), 3u);
  const double root = -sum_rows(pairs, rows).grad / (sum_rows(pairs, rows).hess + 1.0);
  for (const LeafRows& leaf : leaves) {
    const double own = newton_value(pairs, leaf.rows, 1.0);
    const double value = tree.nodes[leaf.node].leaf_value;
    EXPECT_GT(value, std::min(own, root) - 1e-6);
    EXPECT_LT(value, std::max(own, root) + 1e-6);
    EXPECT_GT(std::fabs(value - own), 1e-3);
  }
  params.gamma = 1e9;
  const RegTree single = grow(params, data.index, pairs, rows).first;
  ASSERT_EQ(single.nodes.size(), 1u);
  EXPECT_EQ(single.nodes[0].leaf_value, static_cast<float>(root));
}

// A reuse record steers splits to what the forest used before, and learns the
// tree's own splits as it grows.
TEST(HistTreeBuilder, ReuseRecordSteersAndLearnsSplits) {
  const Binned data = testing::random_dense(2000, 4, 13);
  const std::vector<objective::GradPair> pairs = testing::target_pairs(data.matrix, 13);
  const std::vector<std::uint32_t> rows = all_rows(2000);
  RegTree earlier;
  earlier.expand(0, SplitSpec::numeric(2, true, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);
  const std::optional<ReuseSet> set = ReuseSet::from_params(4, std::span(&earlier, 1), 1e6, 0.0);
  ASSERT_TRUE(set.has_value());
  const config::TrainingParams params = policy_params(config::GrowPolicy::Depthwise, 3);
  HistTreeBuilder builder(params, std::make_shared<hist::CpuBackend>(), HistReuse::derive(*set, data.index), 0);
  ColumnSampler sampler(4, std::nullopt, 0, 1.0, 1.0, 1.0);
  const RegTree tree = builder.build_inner(data.index, pairs, rows, sampler, false).first;
  EXPECT_GT(tree.nodes.size(), 3u);
  for (const Node& node : tree.nodes) {
    if (!node.is_leaf()) {
      EXPECT_EQ(node.split_feature, 2u);
    }
  }
  const ReusePenalties seen = builder.reuse->penalties();
  EXPECT_EQ(std::vector<std::uint8_t>(seen.used.begin(), seen.used.end()), (std::vector<std::uint8_t>{0, 0, 1, 0}));
  for (const Node& node : tree.nodes) {
    if (node.is_leaf()) continue;
    EXPECT_EQ(seen.bin_used[data.index.cuts.bin_of(2, node.split_cond) - 1], 1u);
  }
}

}  // namespace
}  // namespace lorvane::tree::builder
