/*
 * Checks the linear models fitted to the leaves of a regression tree. The path to a leaf yields
 * its numeric split features, a weighted ridge system over the leaf's rows yields an intercept and
 * coefficients, and the results for the whole tree are stored in it as flat arrays indexed by
 * node. Small systems with known solutions test a single leaf, and a five-node tree then tests
 * that rows routed through the splits and rows listed by a builder lead to the same leaves. A leaf
 * without a usable system falls back to its constant value.
 */
#include "tree/linear_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "error.h"

namespace lorvane::tree {
namespace {

using objective::GradPair;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

data::DMatrix dense(std::vector<float> values, std::size_t n_cols) {
  // The size is read before values is moved from. Its length must be a multiple of n_cols, since
  // the division drops a remainder.
  const std::size_t n_rows = values.size() / n_cols;
  return data::DMatrix::from_dense_vec(std::move(values), n_rows, n_cols);
}

std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

TEST(PathFeatures, SortedDistinctNumericSplitsOfEachLeaf) {
  // 0: f7 -> (1: f3 -> (3: f7 -> 7, 8; 4: categorical f1 -> 9, 10); 2: f9, typed categorical -> 5, 6)
  RegTree tree;
  // Each expansion appends two children, so the call order fixes the ids: node 0 gets 1 and 2,
  // node 1 gets 3 and 4, node 2 gets 5 and 6.
  tree.expand(0, SplitSpec::numeric(7, true, 0.5f), 0, 1, 0, 1);
  tree.expand(1, SplitSpec::numeric(3, true, 0.5f), 0, 1, 0, 1);
  tree.expand(2, SplitSpec::numeric(9, true, 0.5f), 0, 1, 0, 1);
  tree.expand(3, SplitSpec::numeric(7, true, 0.25f), 0, 1, 0, 1);
  const std::vector<std::uint32_t> left_ids{2};
  tree.expand(4, SplitSpec::categorical(1, true, left_ids), 0, 1, 0, 1);
  // Two ways to be left out are covered: f9 has a numeric split but is typed categorical here,
  // while f1 is typed numeric but has a categorical split. f7 occurs twice above leaves 7 and 8
  // and is listed once.
  const std::vector<std::uint8_t> types{0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<std::vector<std::uint32_t>> expected{{}, {}, {}, {}, {}, {7}, {7},
                                                         {3, 7}, {3, 7}, {3, 7}, {3, 7}};
  EXPECT_EQ(path_features(tree.nodes, types), expected);
  // A feature beyond the type list counts as numeric.
  EXPECT_EQ(path_features(tree.nodes, std::vector<std::uint8_t>{})[5], (std::vector<std::uint32_t>{7, 9}));
}

TEST(FitLeaf, RecoversAnExactLinearStep) {
  // With unit hessians and g = -(2x + 1) the step is θ = (2, 1).
  const data::DMatrix m = dense({0, 1, 2, 3}, 1);
  // The sums are Σx² = 14, Σx = 6, n = 4, -Σgx = 34 and -Σg = 16, so the system is 14a + 6b = 34
  // and 6a + 4b = 16, solved by a = 2, b = 1.
  const std::vector<GradPair> pairs{{-1, 1}, {-3, 1}, {-5, 1}, {-7, 1}};
  const std::vector<std::uint32_t> features{0};
  const auto fit = fit_leaf(features, all_rows(4), m, 0.0, pairs);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->intercept, 1.0, 1e-12);
  ASSERT_EQ(fit->terms.size(), 1u);
  EXPECT_EQ(fit->terms[0].first, 0u);
  EXPECT_NEAR(fit->terms[0].second, 2.0, 1e-12);
}

// The normal equations are those of weighted ridge regression of -g/h on x
// with weights h and an unpenalised intercept. Reference: scikit-learn 1.9.1,
// Ridge(alpha=λ, fit_intercept=True, solver="cholesky").fit(X, -g/h,
// sample_weight=h) on the same 32-bit values.
TEST(FitLeaf, MatchesWeightedRidgeRegression) {
  const std::size_t n = 50;
  std::vector<float> values;
  std::vector<GradPair> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(static_cast<float>((i * 37) % 101) / 10.0f);
    values.push_back(static_cast<float>((i * 53) % 97) / 7.0f);
    // Hessians run from 0.5 to 4.5 and never reach zero, so the reference target -g/h is defined
    // for each row. Gradients lie between -5 and 5.
    pairs.push_back({static_cast<float>((i * 29) % 31) / 3.0f - 5.0f, 0.5f + static_cast<float>((i * 13) % 17) / 4.0f});
  }
  const data::DMatrix m = dense(values, 2);
  const std::vector<std::uint32_t> features{0, 1};
  struct Reference {
    double lambda, intercept, c0, c1;
  };
  for (const Reference r : {Reference{0.0, 0.2334858806819231, -0.031303616572181274, -0.02114129764013941},
                            Reference{0.7, 0.2333447915921265, -0.03128398688941775, -0.02113502530785467}}) {
    const auto fit = fit_leaf(features, all_rows(n), m, r.lambda, pairs);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->intercept, r.intercept, 1e-12);
    ASSERT_EQ(fit->terms.size(), 2u);
    EXPECT_NEAR(fit->terms[0].second, r.c0, 1e-12);
    EXPECT_NEAR(fit->terms[1].second, r.c1, 1e-12);
  }
}

TEST(FitLeaf, RowsMissingAPathFeatureAreLeftOut) {
  const data::DMatrix with_missing = dense({0, 5, 1, kNaN, 2, 6, 3, 7, 4, 8}, 2);
  const data::DMatrix complete = dense({0, 5, 2, 6, 3, 7, 4, 8}, 2);
  // Row 1 lacks its second value, and its large pair {9, 4} would visibly shift the fit if it were
  // counted.
  const std::vector<GradPair> pairs{{-1, 1}, {9, 4}, {-2, 1}, {-4, 2}, {-3, 1}};
  const std::vector<GradPair> complete_pairs{{-1, 1}, {-2, 1}, {-4, 2}, {-3, 1}};
  const std::vector<std::uint32_t> features{0, 1};
  const auto fit = fit_leaf(features, all_rows(5), with_missing, 0.5, pairs);
  ASSERT_TRUE(fit.has_value());
  // The remaining rows keep their order, so both calls add the same numbers in the same sequence
  // and the results can be compared exactly.
  EXPECT_EQ(fit, fit_leaf(features, all_rows(4), complete, 0.5, complete_pairs));
}

TEST(FitLeaf, FallsBackWithoutAUsableSystem) {
  const std::vector<std::uint32_t> two{0, 1};
  const std::vector<std::uint32_t> one{0};
  const std::vector<std::uint32_t> none;
  const data::DMatrix m = dense({1, 2, 3, 5, 4, 1}, 2);
  const std::vector<GradPair> pairs{{1, 1}, {2, 1}, {3, 2}};
  // Two complete rows for two features: not more rows than features.
  EXPECT_FALSE(fit_leaf(two, std::vector<std::uint32_t>{0, 2}, m, 1.0, pairs).has_value());
  // No rows for no features fails the same test, as 0 is not more than 0; the hessian sum to
  // divide by would be zero as well.
  EXPECT_FALSE(fit_leaf(none, {}, m, 1.0, pairs).has_value());
  // Zero hessians make the whole system zero.
  const std::vector<GradPair> flat{{1, 0}, {2, 0}, {3, 0}};
  EXPECT_FALSE(fit_leaf(one, all_rows(3), m, 0.0, flat).has_value());
  // A feature that is 0 in every row leaves a zero row unless λ fills it.
  const data::DMatrix zeros = dense({0, 0, 0}, 1);
  EXPECT_FALSE(fit_leaf(one, all_rows(3), zeros, 0.0, pairs).has_value());
  // With λ = 1 the diagonal entry of the feature is 1 and its right side 0, so the coefficient is
  // 0 and the intercept is -(1 + 2 + 3) / (1 + 1 + 2) = -1.5.
  const auto ridge = fit_leaf(one, all_rows(3), zeros, 1.0, pairs);
  ASSERT_TRUE(ridge.has_value());
  EXPECT_TRUE(ridge->terms.empty());  // its coefficient 0 is dropped
  EXPECT_EQ(ridge->intercept, -6.0 / 4.0);
}

TEST(FitLeaf, WithoutPathFeaturesTheInterceptIsTheUnpenalisedNewtonStep) {
  const data::DMatrix m = dense({1, 2, 3}, 1);
  const std::vector<GradPair> pairs{{1, 1}, {2, 1}, {3, 2}};
  // The large λ would pull the result far below 1.5 in magnitude if it were applied to the
  // intercept.
  const auto fit = fit_leaf({}, all_rows(3), m, 100.0, pairs);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->intercept, -6.0 / 4.0);
  EXPECT_TRUE(fit->terms.empty());
}

TEST(FitLeaf, DropsNegligibleCoefficients) {
  // g = -c x with unit hessians: the coefficient solves to about c.
  const data::DMatrix m = dense({1, 2, 3, 4}, 1);
  const std::vector<std::uint32_t> one{0};
  // The two values lie on either side of the cutoff for dropping a term. As a float 1e-40 is
  // subnormal and holds fewer digits, so the intercept is only required to be small relative to c.
  for (const double c : {1e-40, 1e-30}) {
    std::vector<GradPair> pairs;
    for (const double x : {1.0, 2.0, 3.0, 4.0}) pairs.push_back({static_cast<float>(-c * x), 1.0f});
    const auto fit = fit_leaf(one, all_rows(4), m, 0.0, pairs);
    ASSERT_TRUE(fit.has_value());
    EXPECT_LT(std::fabs(fit->intercept), c * 1e-3);
    EXPECT_EQ(fit->terms.size(), c < 1e-35 ? 0u : 1u) << c;
  }
}

// root: x0 < 2 -> (1: leaf, 2: x1 < 10 -> (3: leaf, 4: leaf))
struct Fixture {
  RegTree tree;
  // Rows are (x0, x1) pairs. Five reach leaf 1, six leaf 3 and five leaf 4, more than the one or
  // two path features of each, so all three leaves can be fitted.
  data::DMatrix matrix = dense({0, 1,  1, 4,  2, 5,  3, 20, 4, 30, 5, 11, 6, 15, 7, 12,
                                1, 2,  3, 1,  5, 3,  7, 2,  0, 3,  4, 5,  6, 6,  1, 7},
                               2);
  std::vector<GradPair> pairs;
  Fixture() {
    tree.expand(0, SplitSpec::numeric(0, true, 2.0f), -0.5f, 1, 0.25f, 1);
    tree.expand(2, SplitSpec::numeric(1, true, 10.0f), 0.75f, 1, -0.125f, 1);
    for (std::size_t i = 0; i < matrix.n_rows(); ++i)
      pairs.push_back({static_cast<float>(i % 5) - 2.0f, 1.0f + static_cast<float>(i % 3)});
  }
};

TEST(FitLinearLeaves, RoutedRowsAndBuilderRowsGiveTheSameLeaves) {
  Fixture f;
  const std::vector<std::uint32_t> rows = all_rows(f.matrix.n_rows());
  // With nullopt in place of row lists, the rows have to be sent through the tree's splits to find
  // their leaves.
  const LinearLeaves routed = fit_linear_leaves(f.tree, f.matrix, f.pairs, rows, std::nullopt, 0.3);

  // The builder's lists in its own order; the leaf order of rows is kept.
  std::vector<std::vector<std::uint32_t>> lists(5);
  for (const std::uint32_t row : rows) {
    const float x0 = *f.matrix.get(row, 0);
    const float x1 = *f.matrix.get(row, 1);
    // Repeats the fixture's two splits by hand. Rows are visited in ascending order, so each list
    // matches the order of routed rows and the floating-point sums can agree exactly.
    lists[x0 < 2.0f ? 1 : (x1 < 10.0f ? 3 : 4)].push_back(row);
  }
  struct Record {
    std::vector<std::uint32_t> rows;
    std::size_t node;
  };
  // The leaves are listed out of node order, so the result must be placed by node id and not by
  // position in the list.
  const std::vector<Record> records{{lists[4], 4}, {lists[1], 1}, {lists[3], 3}};
  RegTree copy = f.tree.clone();
  const std::vector<NodeRows> views = node_rows_of(records);
  EXPECT_EQ(fit_linear_leaves(copy, f.matrix, f.pairs, rows, std::span<const NodeRows>(views), 0.3), routed);
  EXPECT_EQ(f.tree.linear, routed);

  // Five nodes need six offsets: the terms of node i lie from offsets[i] up to offsets[i + 1], so
  // equal neighbours mean that a node has none.
  ASSERT_EQ(routed.offsets.size(), 6u);
  EXPECT_EQ(routed.offsets[0], 0u);
  for (const std::size_t internal : {0, 2}) {
    EXPECT_EQ(routed.intercepts[internal], 0.0);
    EXPECT_EQ(routed.offsets[internal], routed.offsets[internal + 1]);
  }
  // Leaf 1 has path {0}, leaves 3 and 4 have {0, 1}.
  const auto fit3 = fit_leaf(std::vector<std::uint32_t>{0, 1}, lists[3], f.matrix, 0.3, f.pairs);
  ASSERT_TRUE(fit3.has_value());
  EXPECT_EQ(routed.intercepts[3], fit3->intercept);
  EXPECT_EQ(routed.offsets[4] - routed.offsets[3], fit3->terms.size());
  EXPECT_TRUE(f.tree.is_valid_for_features(2));
}

TEST(FitLinearLeaves, LeavesWithoutAFitKeepTheirValue) {
  Fixture f;
  // Only leaf 3 gets rows from the builder, too few for its two features.
  const std::vector<std::uint32_t> few{2, 5};
  // Two rows for two features is one too few, and leaves 1 and 4 get no list at all. All three
  // therefore take the values given to expand as intercepts, with no terms, while internal nodes
  // stay at 0.
  const std::vector<NodeRows> views{{3, few}};
  const LinearLeaves& leaves = fit_linear_leaves(f.tree, f.matrix, f.pairs, all_rows(f.matrix.n_rows()),
                                                 std::span<const NodeRows>(views), 0.3);
  EXPECT_EQ(leaves.intercepts, (std::vector<double>{0.0, -0.5, 0.0, 0.75, -0.125}));
  EXPECT_EQ(leaves.offsets, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(leaves.features.empty());

  // The tree has nodes 0 to 4, so 5 is the first id that must be refused.
  const std::vector<NodeRows> outside{{5, few}};
  EXPECT_THROW(fit_linear_leaves(f.tree, f.matrix, f.pairs, {}, std::span<const NodeRows>(outside), 0.3),
               InternalError);
}

}  // namespace
}  // namespace lorvane::tree
