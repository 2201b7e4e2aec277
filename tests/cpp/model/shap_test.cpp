/*
 * Tests SHAP contributions and interactions of boosted models against several independent sources
 * of truth. Small builders make a BoostedModel and a DMatrix, predict_contribs and
 * predict_interactions explain the rows, and the results are compared with stored XGBoost values,
 * with a brute-force sum over feature subsets, or with numbers worked out by hand. Other tests
 * demand identical bits however the rows are stored, grouped or threaded, and look directly at the
 * quadrature rule and the ShapForest beneath the predictions. Results are flat arrays ordered by
 * row, then output, then feature, with the bias as the last column; interactions add one more such
 * axis.
 */
#include "model/shap.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "model/data/shap_reference.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "model/shap_forest.h"
#include "objective/objective.h"
#include "parallel.h"
#include "rng.h"
#include "tree/random_trees.h"

namespace lorvane::model {
namespace {

using model::testing::error_text;
using tree::Node;
using tree::RegTree;
using tree::SplitSpec;
using tree::testing::kNaN;
namespace ref = model::testing::shap_reference;

// Comparing bit patterns tells -0.0f from 0.0f and lets a NaN match itself, neither of which ==
// does.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// A fatal ASSERT leaves only this helper, so the calling test carries on with its next check. The
// size check comes first because the loop indexes both spans.
void expect_same_bits(std::span<const float> got, std::span<const float> expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(bits(got[i]), bits(expected[i])) << what << " at " << i << ": " << got[i] << " vs " << expected[i];
  }
}

void expect_close(std::span<const float> got, std::span<const float> expected, double tolerance,
                  const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute for expected values up to 1 in magnitude and relative above that:
    // with 1e-6, an expected 50 allows 5e-5, while an expected 0.01 still allows 1e-6.
    const double scale = std::max(1.0, std::abs(static_cast<double>(expected[i])));
    ASSERT_NEAR(got[i], expected[i], tolerance * scale) << what << " at " << i;
  }
}

// The end is exclusive: 2 selects iterations 0 and 1, and 0 selects an empty range, which leaves
// only the bias to explain.
Iterations first_iterations(std::size_t end) {
  return Iterations::between(IterationBound::included(0), IterationBound::excluded(end));
}

// --- Models -------------------------------------------------------------------

RegTree from_reference(const ref::RefTree& source) {
  RegTree tree;
  tree.nodes.resize(source.left.size());
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    Node& node = tree.nodes[i];
    node.left = source.left[i];
    node.right = source.right[i];
    node.default_left = source.default_left[i] != 0;
    node.sum_hess = source.cover[i];
    // A left child of -1 marks a leaf. The reference keeps leaf values and split thresholds in the
    // same `condition` array, so this test decides which of the two an entry means.
    if (node.left == -1) {
      node.leaf_value = source.condition[i];
    } else {
      node.split_feature = source.feature[i];
      node.split_cond = source.condition[i];
    }
  }
  return tree;
}

BoostedModel reference_model(const ref::RefModel& source) {
  using objective::Objective;
  const bool multiclass = source.n_outputs > 1;
  BoostedModel model(multiclass ? ModelObjective::trained_with(Objective(Objective::Kind::MultiSoftprob,
                                                                         objective::Multiclass(source.n_outputs)))
                                : model::testing::squared_error());
  model.n_outputs = source.n_outputs;
  model.num_class = multiclass ? source.n_outputs : 0;
  model.n_features = ref::kFeatures;
  // The base score stays zero because reference_rows attaches the starting margins to the data.
  // Both helpers have to be used together for the margins to match.
  model.base_score.assign(source.n_outputs, 0.0f);
  std::vector<RegTree> trees;
  for (const ref::RefTree& tree : source.trees) trees.push_back(from_reference(tree));
  model.set_trees(std::move(trees));
  return model;
}

data::DMatrix reference_rows(const ref::RefModel& source) {
  return data::DMatrix::from_dense_vec(ref::rows, ref::kRows, ref::kFeatures).with_base_margin(source.base_margin);
}

// Covers of a proper tree: random leaf covers, each internal node the sum of
// its children (children come after their parent in `expand` order).
void assign_covers(Rng& rng, RegTree& tree) {
  // Walking the indices downwards sets both children before their parent reads them. A tree whose
  // children had lower indices than their parent would add up stale covers.
  for (std::size_t i = tree.nodes.size(); i-- > 0;) {
    Node& node = tree.nodes[i];
    node.sum_hess = node.is_leaf() ? 1.0f + static_cast<float>(rng.below(9))
                                   : tree.nodes[node.left].sum_hess + tree.nodes[node.right].sum_hess;
  }
}

// Random weighted trees: `per_output` trees per output (scalar leaves, grouped
// by `num_parallel_tree`) or vector leaves of `n_outputs` values.
BoostedModel random_model(Rng& rng, const tree::testing::Shape& shape, std::size_t n_outputs, std::size_t n_trees,
                          std::size_t num_parallel_tree = 1) {
  BoostedModel model(ModelObjective::named("test:margins"));
  model.n_outputs = n_outputs;
  model.n_features = shape.n_features;
  model.num_parallel_tree = num_parallel_tree;
  // All draws come from one generator in a fixed order: base scores first, then for each tree its
  // shape, covers and weight. Changing that order changes every model built afterwards from the
  // same seed.
  for (std::size_t o = 0; o < n_outputs; ++o) model.base_score.push_back(rng.next_f32() - 0.5f);
  std::vector<RegTree> trees;
  std::vector<float> weights;
  // `n_trees` is the total over all outputs. With 8 trees, 2 outputs and `num_parallel_tree` 2,
  // trees 0, 1, 4 and 5 go to output 0 and the others to output 1, four each.
  for (std::size_t t = 0; t < n_trees; ++t) {
    trees.push_back(tree::testing::random_tree(rng, shape));
    assign_covers(rng, trees.back());
    weights.push_back(0.5f + rng.next_f32());
  }
  model.set_trees(std::move(trees));
  model.tree_weights = TreeWeights::from_list(std::move(weights));
  return model;
}

// --- Exact path-dependent TreeSHAP by enumerating feature subsets -------------

// The tree's cover-weighted expectation for `row` when only the features in
// `known` (a bit mask) are known.
double conditional_value(const RegTree& tree, std::span<const float> row, unsigned known, std::size_t node,
                         std::size_t output) {
  // A known feature sends the row down one side; an unknown one averages both subtrees by cover.
  // With leaves -1 (cover 1) and 2 (cover 3), the unknown case gives (-1 × 1 + 2 × 3) / 4 = 1.25.
  // The mask bit belongs to the feature, not the split, so a feature used twice on a path is known
  // at both places or at neither.
  const Node& current = tree.nodes[node];
  if (current.is_leaf()) {
    // Vector leaves are stored as one flat array with a slot for every node, so the node index is
    // scaled by the vector length before the output is added.
    return tree.size_leaf_vector > 1 ? tree.leaf_vectors[node * tree.size_leaf_vector + output] : current.leaf_value;
  }
  const auto left = static_cast<std::size_t>(current.left);
  const auto right = static_cast<std::size_t>(current.right);
  if ((known >> current.split_feature) & 1u) {
    const float x = row[current.split_feature];
    // A missing value follows the default direction and must be caught first, before goes_left is
    // asked to compare it.
    const bool go_left = std::isnan(x) ? current.default_left : tree::goes_left(tree.categories, current, x);
    return conditional_value(tree, row, known, go_left ? left : right, output);
  }
  const double a = conditional_value(tree, row, known, left, output);
  const double b = conditional_value(tree, row, known, right, output);
  const double cover = current.sum_hess;
  // Without this branch a node of cover 0 would divide by zero. The plain average is the same
  // convention the forest test expects for such nodes.
  if (cover == 0.0) return (a + b) * 0.5;
  return (a * tree.nodes[left].sum_hess + b * tree.nodes[right].sum_hess) / cover;
}

// Computing in double avoids integer overflow, which a 32-bit product would reach at 13!.
double factorial(unsigned n) { return n < 2 ? 1.0 : n * factorial(n - 1); }

struct Exact {
  std::vector<double> contribs;      // n_outputs × (F + 1)
  std::vector<double> interactions;  // n_outputs × (F + 1)², off-diagonal feature pairs only
};

// Shapley values and Shapley interaction indices of v(S) = Σ weight × tree
// expectation, for one row (the bias column holds v(∅) plus the base score).
Exact exact_shap(const BoostedModel& model, std::span<const float> row) {
  const unsigned F = static_cast<unsigned>(model.n_features);
  const std::size_t W = F + 1;
  const std::size_t n_outputs = model.n_outputs;
  // Reading the first tree means the model must hold at least one, and its leaf kind is taken to
  // hold for the whole ensemble.
  const bool vector_leaves = model.trees().front().size_leaf_vector > 1;
  // Every subset of features gets its value once, up front, so the sums below are plain lookups.
  // The table doubles with each added feature: 5 features need 32 entries per output, which is why
  // the random shapes stay small.
  std::vector<double> value(n_outputs << F, 0.0);  // output o, subset S at o × 2^F + S
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    const RegTree& tree = model.trees()[t];
    const double weight = model.tree_weights.weight(t);
    for (std::size_t o = 0; o < n_outputs; ++o) {
      // A scalar tree feeds one output, chosen by its group of parallel trees: with groups of 2
      // and 2 outputs, tree 5 is in group 2 and so feeds output 0. A vector-leaf tree skips this
      // test and adds to every output.
      if (!vector_leaves && (t / model.num_parallel_tree) % n_outputs != o) continue;
      for (unsigned s = 0; s < (1u << F); ++s) value[(o << F) + s] += weight * conditional_value(tree, row, s, 0, o);
    }
  }
  Exact exact{std::vector<double>(n_outputs * W, 0.0), std::vector<double>(n_outputs * W * W, 0.0)};
  for (std::size_t o = 0; o < n_outputs; ++o) {
    const double* v = value.data() + (o << F);
    for (unsigned i = 0; i < F; ++i) {
      for (unsigned s = 0; s < (1u << F); ++s) {
        if ((s >> i) & 1u) continue;
        const unsigned size = static_cast<unsigned>(std::popcount(s));
        // The Shapley weight |S|! (F - |S| - 1)! / F! is the share of feature orderings in which
        // exactly S comes before feature i. For F = 5 and two features in S it is 2 × 2 / 120 =
        // 1/30. S excludes i, so `F - size - 1` cannot wrap below zero.
        const double share = factorial(size) * factorial(F - size - 1) / factorial(F);
        exact.contribs[o * W + i] += share * (v[s | (1u << i)] - v[s]);
        for (unsigned j = 0; j < F; ++j) {
          // Skipping subsets that contain j also bounds `size` by F - 2, so the unsigned `F - size
          // - 2` in the weight below cannot wrap.
          if (j == i || ((s >> j) & 1u)) continue;
          // This is the joint effect of i and j beyond the sum of their separate effects. The 2 in
          // the weight's divisor splits it evenly between the entries (i, j) and (j, i). For F = 5
          // and two features in S the weight is 2 × 1 / (2 × 24) = 1/24.
          const double pair = v[s | (1u << i) | (1u << j)] - v[s | (1u << i)] - v[s | (1u << j)] + v[s];
          exact.interactions[(o * W + i) * W + j] +=
              factorial(size) * factorial(F - size - 2) / (2.0 * factorial(F - 1)) * pair;
        }
      }
    }
    // The empty subset follows no split by the row's values, so the bias is the same for every
    // row.
    exact.contribs[o * W + F] = v[0] + model.base_score[o];
  }
  return exact;
}

// --- Quadrature rule ----------------------------------------------------------

TEST(QuadratureRule, IsTheEndpointRule) {
  const QuadratureRule& rule = quadrature_rule();
  // Equal addresses show that the rule is one shared object and not rebuilt on each call.
  EXPECT_EQ(&rule, &quadrature_rule());
  const float nodes[] = {3.942239e-4f, 1.033613e-2f, 0.05627988f, 0.1666947f,
                         0.3501294f,   0.5818123f,   0.8070026f,  0.9606841f};
  const float weights[] = {2.009900e-3f, 2.260876e-2f, 0.07442182f, 0.1480775f,
                           0.2146063f,   0.2392848f,   0.1997723f,  0.09921864f};
  double weight_sum = 0.0;
  double first_moment = 0.0;
  // Both expected arrays hold eight entries, so raising kQuadraturePoints without extending them
  // would read past their ends.
  for (std::size_t k = 0; k < kQuadraturePoints; ++k) {
    EXPECT_NEAR(rule.nodes[k], nodes[k], 5e-7 * nodes[k]) << k;
    EXPECT_NEAR(rule.weights[k], weights[k], 5e-7 * weights[k]) << k;
    if (k > 0) {
      EXPECT_LT(rule.nodes[k - 1], rule.nodes[k]);
    }
    weight_sum += rule.weights[k];
    first_moment += static_cast<double>(rule.weights[k]) * rule.nodes[k];
  }
  // The weights must integrate 1 and x over [0, 1] correctly, giving 1 and 1/2. This catches a
  // badly scaled rule independently of the digits listed above.
  EXPECT_NEAR(weight_sum, 1.0, 1e-6);
  EXPECT_NEAR(first_moment, 0.5, 1e-6);
  // The rule is built the same way every time.
  const QuadratureRule again = endpoint_quadrature();
  expect_same_bits(again.nodes, rule.nodes, "nodes");
  expect_same_bits(again.weights, rule.weights, "weights");
}

// --- Against XGBoost ----------------------------------------------------------

TEST(ShapContribs, MatchXgboost) {
  for (const ref::RefModel& source : {ref::regression(), ref::multiclass()}) {
    const BoostedModel model = reference_model(source);
    const data::DMatrix data = reference_rows(source);
    const std::string what = source.n_outputs == 1 ? "regression" : "multiclass";

    // The trees are XGBoost's: the margins agree before anything is explained.
    expect_close(predict_margin(model, data, Iterations::default_range()).values, source.margins, 1e-6,
                 what + " margins");

    const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
    EXPECT_EQ(contribs.n_rows, ref::kRows);
    EXPECT_EQ(contribs.n_outputs, source.n_outputs);
    EXPECT_EQ(contribs.row_width, ref::kFeatures + 1);
    // The expected numbers were stored with the reference model, so trees, rows, base margins and
    // results all have to come from the same `source`.
    expect_close(contribs.values, source.contribs, 1e-6, what + " contributions");

    const ShapValues interactions = predict_interactions(model, data, Iterations::default_range());
    EXPECT_EQ(interactions.row_width, ref::kFeatures + 1);
    expect_close(interactions.values, source.interactions, 1e-6, what + " interactions");
  }
}

// --- Exact values on random trees ---------------------------------------------

TEST(ShapContribs, RandomForestsMatchSubsetEnumeration) {
  struct Case {
    const char* name;
    std::size_t n_categorical;
    std::size_t leaf_width;
    std::size_t n_outputs;
    std::size_t n_trees;
    std::size_t num_parallel_tree;
  };
  const Case cases[] = {
      {"numeric, one output", 0, 0, 1, 4, 1},
      {"categorical, two outputs, parallel trees", 2, 0, 2, 8, 2},
      {"vector leaves", 2, 3, 3, 3, 1},
  };
  // One generator serves all the cases in turn, so adding or reordering a case changes the forests
  // of those after it.
  Rng rng(97);
  for (const Case& c : cases) {
    tree::testing::Shape shape;
    shape.n_features = 5;
    shape.n_categorical = c.n_categorical;
    shape.n_splits = 10;
    shape.leaf_width = c.leaf_width;
    const BoostedModel model = random_model(rng, shape, c.n_outputs, c.n_trees, c.num_parallel_tree);
    const std::size_t n_rows = 12;
    const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
    const data::DMatrix data = data::DMatrix::from_dense_vec(cells, n_rows, shape.n_features);
    const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
    const ShapValues interactions = predict_interactions(model, data, Iterations::default_range());
    const std::size_t W = shape.n_features + 1;
    for (std::size_t r = 0; r < n_rows; ++r) {
      // `W - 1` is the feature count: the row passed on has no bias cell, although the results do.
      const Exact exact = exact_shap(model, std::span<const float>(cells).subspan(r * shape.n_features, W - 1));
      for (std::size_t o = 0; o < c.n_outputs; ++o) {
        for (std::size_t j = 0; j < W; ++j) {
          // Row, output and column are flattened in that order. With 2 outputs and W = 6, row 1,
          // output 1, column 2 is (1 × 2 + 1) × 6 + 2 = 20. The tolerance allows for float results
          // compared with sums made in double.
          EXPECT_NEAR(contribs.values[(r * c.n_outputs + o) * W + j], exact.contribs[o * W + j], 2e-5)
              << c.name << " row " << r << " output " << o << " column " << j;
          for (std::size_t i = 0; i + 1 < W; ++i) {
            // Exact fills only pairs of two different features. The diagonal and the bias are left
            // at zero there, so comparing them would fail; other tests cover them through row sums
            // and known values.
            if (i == j || j + 1 == W) continue;
            EXPECT_NEAR(interactions.values[((r * c.n_outputs + o) * W + i) * W + j],
                        exact.interactions[(o * W + i) * W + j], 2e-5)
                << c.name << " row " << r << " output " << o << " pair " << i << ", " << j;
          }
        }
      }
    }
  }
}

// --- Small cases with known values --------------------------------------------

// A numeric stump on feature 1 with covers 4 → 1 (left), 3 (right).
BoostedModel stump_model(float left_value, float right_value) {
  // Missing values go left and the base score is 0.5. This is a different builder from
  // model::testing::stump_model, which the later tests call with other arguments.
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.5f};
  model.n_features = 3;
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(1, true, 0.0f), left_value, 1.0f, right_value, 3.0f);
  // `expand` is given covers for the two new children only, so the root's total is filled in by
  // hand. It must equal their sum, 1 + 3, for the fractions to come out as 1/4 and 3/4.
  tree.nodes[0].sum_hess = 4.0f;
  model.set_trees({std::move(tree)});
  return model;
}

TEST(ShapContribs, StumpGivesTheLeafMinusTheMean) {
  const BoostedModel model = stump_model(-1.0f, 2.0f);
  // Rows: left, right, missing (default left).
  const data::DMatrix data = data::DMatrix::from_dense_vec({7.0f, -1.0f, 7.0f, 7.0f, 1.0f, 7.0f, 7.0f, kNaN, 7.0f},
                                                           3, 3);
  const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
  // The mean is 1.25, so a row going left gets -1 - 1.25 = -2.25 for feature 1 and a bias of 1.25
  // + 0.5 = 1.75. Together they give -0.5, which is the leaf value plus the base score. Features 0
  // and 2 are not split on and stay at zero.
  const float mean = 0.25f * -1.0f + 0.75f * 2.0f;
  const float expected[] = {0.0f, -1.0f - mean, 0.0f, mean + 0.5f,  //
                            0.0f, 2.0f - mean,  0.0f, mean + 0.5f,  //
                            0.0f, -1.0f - mean, 0.0f, mean + 0.5f};
  expect_close(contribs.values, expected, 1e-6, "stump");
  const ShapValues interactions = predict_interactions(model, data, Iterations::default_range());
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t i = 0; i < 16; ++i) {
      const float value = interactions.values[r * 16 + i];
      // Each matrix is 4 × 4, so entry 5 is row 1, column 1 and entry 15 is the bias with itself.
      // With a single feature in the tree there is nothing to pair, and the rest must be exactly
      // zero.
      if (i == 5) {
        EXPECT_NEAR(value, expected[r * 4 + 1], 1e-6);  // feature 1's own part
      } else if (i == 15) {
        EXPECT_NEAR(value, mean + 0.5f, 1e-6);  // the bias
      } else {
        EXPECT_EQ(value, 0.0f) << "row " << r << " entry " << i;
      }
    }
  }
}

// A value below zero at a categorical split is no category: SHAP routes it
// to the right child with the unlisted categories, as prediction does, so the
// contributions still sum to the margin.
TEST(ShapContribs, NegativeCategoricalValuesGoRight) {
  // Only the base score and feature count of this stump are kept; its tree is replaced below.
  BoostedModel model = stump_model(0.0f, 0.0f);
  RegTree tree;
  const std::uint32_t ids[] = {0, 2};
  tree.expand(0, SplitSpec::categorical(1, false, ids), -1.0f, 1.0f, 2.0f, 3.0f);
  tree.nodes[0].sum_hess = 4.0f;
  model.set_trees({std::move(tree)});
  // Categories 0 and 2 go left to -1, the rest right to 2. -0.5 would truncate to the listed
  // category 0, yet it has to go right because it is negative. -0.0f still counts as category 0,
  // 2.9 truncates to 2, and 1 is simply not listed.
  const std::vector<float> values = {-1.0f, -0.5f, -0.0f, 2.9f, 1.0f};
  std::vector<float> cells;
  for (float v : values) cells.insert(cells.end(), {0.0f, v, 0.0f});
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, values.size(), 3);
  const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
  const std::vector<float> margins = predict_margin(model, data, Iterations::default_range()).values;
  const float leaf[] = {2.0f, 2.0f, -1.0f, -1.0f, 2.0f};
  for (std::size_t r = 0; r < values.size(); ++r) {
    EXPECT_EQ(margins[r], 0.5f + leaf[r]) << values[r];
    const float* row = contribs.values.data() + r * 4;
    EXPECT_NEAR(row[0] + row[1] + row[2] + row[3], margins[r], 1e-6) << values[r];
  }
}

TEST(ShapInteractions, RowsSumToContributionsAndAreSymmetric) {
  // Feature 0 at the root, feature 1 below on both sides, feature 0 again
  // below the left child: a feature twice on one path.
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.25f};
  model.n_features = 3;
  RegTree tree;
  // Each expand appends two nodes, so the calls must keep this order: node 0 gives 1 and 2, node 1
  // gives 3 and 4, node 2 gives 5 and 6, node 3 gives 7 and 8. The covers add up at every level: 1
  // + 3 = 4, 4 + 2 = 6 and 6 + 4 = 10.
  tree.expand(0, SplitSpec::numeric(0, false, 0.0f), 0.0f, 6.0f, 0.0f, 4.0f);
  tree.expand(1, SplitSpec::numeric(1, true, 0.5f), 0.0f, 4.0f, 3.0f, 2.0f);
  tree.expand(2, SplitSpec::numeric(1, false, -0.5f), -2.0f, 1.0f, 1.0f, 3.0f);
  tree.expand(3, SplitSpec::numeric(0, true, -1.0f), -4.0f, 1.0f, 0.5f, 3.0f);
  tree.nodes[0].sum_hess = 10.0f;
  model.set_trees({std::move(tree)});
  const data::DMatrix data = data::DMatrix::from_dense_vec(
      {-2.0f, 0.0f, 1.0f, -0.5f, 0.0f, 1.0f, -2.0f, 1.0f, 1.0f, 1.0f, -1.0f, 1.0f, kNaN, kNaN, 1.0f}, 5, 3);
  const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
  const ShapValues interactions = predict_interactions(model, data, Iterations::default_range());
  for (std::size_t r = 0; r < 5; ++r) {
    const float* matrix = interactions.values.data() + r * 16;
    for (std::size_t a = 0; a < 4; ++a) {
      double sum = 0.0;
      for (std::size_t b = 0; b < 4; ++b) {
        // Summing a matrix row must return that feature's contribution, so the diagonal carries
        // whatever the pairs leave over. Symmetry is checked by bits, which is stricter than two
        // sums that merely agree after rounding.
        sum += matrix[a * 4 + b];
        EXPECT_EQ(bits(matrix[a * 4 + b]), bits(matrix[b * 4 + a])) << "row " << r;
      }
      EXPECT_NEAR(sum, contribs.values[r * 4 + a], 1e-6) << "row " << r << " feature " << a;
    }
    // Feature 2 is never split on; the bias stands alone.
    for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(matrix[2 * 4 + b], 0.0f);
    for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(matrix[3 * 4 + b], 0.0f);
  }
  // Without this check, a result with all pairs at zero and everything on the diagonal would still
  // pass the sums and the symmetry test.
  EXPECT_NE(interactions.values[1], 0.0f);  // row 0 pairs features 0 and 1
}

TEST(ShapContribs, SingleLeafTreesOnlyMoveTheBias) {
  BoostedModel model(model::testing::squared_error());
  model.base_score = {1.0f};
  model.n_features = 2;
  RegTree leaf = model::testing::leaf(0.75f);
  leaf.nodes[0].sum_hess = -3.0f;  // never read for a single leaf
  model.set_trees({std::move(leaf)});
  model.tree_weights = TreeWeights::from_list({2.0f});
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 1, 2).with_base_margin(std::vector{0.5f});
  const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
  // The row's base margin of 0.5 takes the place of the base score 1.0 rather than adding to it,
  // so the bias is 2 × 0.75 + 0.5 = 2. The tree weight scales the leaf but not the margin.
  EXPECT_EQ(contribs.values, (std::vector<float>{0.0f, 0.0f, 2.0f * 0.75f + 0.5f}));
}

// --- Walk forms agree bit for bit ----------------------------------------------

TEST(ShapContribs, GroupedAndSingleRowWalksAgreeBitForBit) {
  Rng rng(5);
  tree::testing::Shape shape;
  shape.n_features = 6;
  shape.n_splits = 14;
  const BoostedModel model = random_model(rng, shape, 2, 6, 1);
  // Neither count is a multiple of eight, the group size given in the chain test below. After full
  // groups, 13 rows leave five over and 17 leave one, so both kinds of remainder are walked.
  for (const std::size_t n_rows : {13u, 17u}) {
    const std::vector<float> cells = tree::testing::random_cells(rng, shape, n_rows);
    std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, cells, n_rows, shape.n_features);
    // Form 0 is the yardstick: the other storage forms, the single rows and the one-thread run are
    // all compared with it.
    const ShapValues reference = predict_contribs(model, forms[0], Iterations::default_range());
    const ShapValues reference_interactions = predict_interactions(model, forms[0], Iterations::default_range());
    for (std::size_t f = 1; f < forms.size(); ++f) {
      expect_same_bits(predict_contribs(model, forms[f], Iterations::default_range()).values, reference.values,
                       "contributions of form " + std::to_string(f));
      expect_same_bits(predict_interactions(model, forms[f], Iterations::default_range()).values,
                       reference_interactions.values, "interactions of form " + std::to_string(f));
    }
    // Two outputs of seven columns each make 14 values per row.
    const std::size_t row_size = 2 * (shape.n_features + 1);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::vector<float> one(cells.begin() + static_cast<std::ptrdiff_t>(r * shape.n_features),
                                   cells.begin() + static_cast<std::ptrdiff_t>((r + 1) * shape.n_features));
      const ShapValues alone = predict_contribs(model, data::DMatrix::from_dense_vec(one, 1, shape.n_features),
                                                Iterations::default_range());
      expect_same_bits(alone.values, std::span<const float>(reference.values).subspan(r * row_size, row_size),
                       "row " + std::to_string(r) + " of " + std::to_string(n_rows));
    }
    const ShapValues serial = parallel::with_threads(
        1, [&] { return predict_contribs(model, forms[2], Iterations::default_range()); });
    expect_same_bits(serial.values, reference.values, "one thread");
  }
}

// A chain `depth` splits deep: split k on feature k % 3 sends a leaf left and
// the rest of the chain right; every 1,000th split lets rows with a value
// below 0.25 leave early.
RegTree chain(std::size_t depth) {
  RegTree tree;
  // Split k sits at index 2k, its leaf at 2k + 1 and the next split at 2k + 2, so the last leaf
  // lands at 2 × depth. Filling the nodes directly keeps this layout fixed.
  tree.nodes.resize(2 * depth + 1);
  for (std::size_t k = 0; k < depth; ++k) {
    Node& node = tree.nodes[2 * k];
    node.split_feature = static_cast<std::uint32_t>(k % 3);
    // Values in the test rows are all above -1, so ordinary splits pass them on to the right, as
    // they do missing values. Split 999 tests feature 0, 1,999 feature 1 and 2,999 feature 2, so a
    // 0.1 leaves at the first of these that looks at its feature.
    node.split_cond = k % 1000 == 999 ? 0.25f : -1.0f;
    node.default_left = false;
    node.left = static_cast<tree::NodeId>(2 * k + 1);
    node.right = static_cast<tree::NodeId>(2 * k + 2);
    // Covers stay consistent: split k holds 2 × depth - k, its leaf 1 and the next node one less.
    // At the bottom this leaves `depth` for the last leaf, as set after the loop.
    node.sum_hess = static_cast<float>(2 * depth - k);
    Node& leaf = tree.nodes[2 * k + 1];
    // The cast to int must come before the subtraction, because k % 5 is unsigned and 0 - 2 would
    // wrap to a huge number. The values cycle through -0.02 to 0.02.
    leaf.leaf_value = 0.01f * static_cast<float>(static_cast<int>(k % 5) - 2);
    leaf.sum_hess = 1.0f;
  }
  tree.nodes[2 * depth].leaf_value = 1.0f;
  tree.nodes[2 * depth].sum_hess = static_cast<float>(depth);
  return tree;
}

TEST(ShapContribs, HundredThousandDeepChain) {
  // A walk that made one nested call per level would need 100,000 stack frames here, so any change
  // to recursion in the SHAP code will show up in this test.
  constexpr std::size_t kDepth = 100000;
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.5f};
  model.n_features = 3;
  model.set_trees({chain(kDepth)});
  // Rows that run the whole chain, leave early, or miss a feature.
  const std::vector<float> cells = {0.5f, 0.5f, 0.5f, 0.1f, 0.5f, 0.5f, 0.5f, 0.1f, 0.5f, kNaN, 0.5f, 0.5f,
                                    0.5f, 0.5f, 0.1f, 0.5f, kNaN, 0.5f, 0.1f, 0.1f, 0.1f, 0.5f, 0.5f, kNaN,
                                    0.3f, 0.3f, 0.3f, 0.2f, 0.3f, 0.4f};
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 10, 3);
  const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
  const RegTree& tree = model.trees().front();
  for (std::size_t r = 0; r < 10; ++r) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      ASSERT_TRUE(std::isfinite(contribs.values[r * 4 + j])) << "row " << r;
      sum += contribs.values[r * 4 + j];
    }
    // The chain's cover fractions lie within 1e-5 of 1, where single(q) - 1
    // keeps only a few digits: the telescoping sums drift by a few 1e-4.
    EXPECT_NEAR(sum, 0.5 + tree.predict_row(data, r), 5e-3) << "row " << r;
  }
  // Rows 8 and 9 are walked alone, 0 .. 7 as a group: walking row 0 alone
  // gives the same bits.
  const ShapValues alone =
      predict_contribs(model, data::DMatrix::from_dense_vec({0.5f, 0.5f, 0.5f}, 1, 3), Iterations::default_range());
  expect_same_bits(alone.values, std::span<const float>(contribs.values).first(4), "row 0 alone");

  // These are rows 0 and 1 of `cells` again, so the row sums can be compared with the
  // contributions already computed.
  const data::DMatrix two = data::DMatrix::from_dense_vec({0.5f, 0.5f, 0.5f, 0.1f, 0.5f, 0.5f}, 2, 3);
  const ShapValues interactions = predict_interactions(model, two, Iterations::default_range());
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t a = 0; a < 4; ++a) {
      double sum = 0.0;
      for (std::size_t b = 0; b < 4; ++b) sum += interactions.values[r * 16 + a * 4 + b];
      EXPECT_NEAR(sum, contribs.values[r * 4 + a], 1e-4) << "row " << r << " feature " << a;
    }
  }
}

// --- The forest ----------------------------------------------------------------

TEST(ShapForest, OutputsCoversAndChildOrder) {
  // num_parallel_tree 2, 3 outputs: trees 0, 1 → output 0, 2, 3 → 1, 4, 5 → 2,
  // 6 → 0 again.
  BoostedModel model(ModelObjective::named("test:margins"));
  model.n_outputs = 3;
  model.num_parallel_tree = 2;
  model.n_features = 4;
  model.base_score = {0.0f, 0.0f, 0.0f};
  std::vector<RegTree> trees;
  for (std::size_t t = 0; t < 7; ++t) trees.push_back(model::testing::leaf(static_cast<float>(t)));
  // Tree 1: a categorical root whose right child has cover 0; its right child
  // splits with cover 0 itself.
  RegTree& categorical = trees[1];
  const std::uint32_t ids[] = {2};
  categorical.expand(0, SplitSpec::categorical(3, true, ids), 1.0f, 4.0f, 0.0f, 0.0f);
  categorical.expand(2, SplitSpec::numeric(1, true, 0.0f), 2.0f, 5.0f, 6.0f, 5.0f);
  categorical.nodes[0].sum_hess = 4.0f;
  model.set_trees(std::move(trees));
  model.tree_weights = TreeWeights::from_list({1.0f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f, 2.0f});

  const ShapForest forest = shap_forest(model, model.trees(), 3);
  ASSERT_EQ(forest.trees.size(), 7u);
  EXPECT_EQ(forest.trees_by_output[0], (std::vector<std::size_t>{0, 1, 6}));
  EXPECT_EQ(forest.trees_by_output[1], (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(forest.trees_by_output[2], (std::vector<std::size_t>{4, 5}));
  EXPECT_EQ(forest.weights[1], 0.5f);

  const ShapTree& tree = *forest.trees[1];
  // Features are listed sorted and without repeats, not in the order the tree splits on them: the
  // root splits on 3, node 2 on 1.
  EXPECT_EQ(tree.features, (std::vector<std::uint32_t>{1, 3}));
  const ShapNode& root = tree.nodes[0];
  EXPECT_EQ(root.first_child, 2);  // the right child of a categorical node
  EXPECT_EQ(root.second_child, 1);
  // The true fraction is 0 / 4. It is raised to a tiny positive number, while the sibling keeps
  // its full 4 / 4.
  EXPECT_EQ(root.first_fraction, 1e-12f);  // cover 0 under a positive parent
  EXPECT_EQ(root.second_fraction, 1.0f);
  // The children's covers of 5 and 5 cannot be divided by the node's own cover of 0, so each side
  // gets one half.
  EXPECT_EQ(tree.nodes[2].first_fraction, 0.5f);  // a node of cover 0
  EXPECT_EQ(tree.nodes[2].second_fraction, 0.5f);
  EXPECT_EQ(tree.nodes[2].first_child, 3);  // numeric: the left child first
  EXPECT_EQ(tree.nodes[1].leaf_value, 1.0f);
  EXPECT_EQ(root.leaf_value, 0.0f);

  // Node 2's mean is the plain average (2 + 6) / 2 = 4; the root's mean is the
  // left child's alone, (1 × 4 + 4 × 0) / 4.
  EXPECT_EQ(root_mean_value(model.trees()[1], 2), 4.0);
  // The mean uses the real covers and not the raised fraction, which is why it is exactly 1.
  EXPECT_EQ(root_mean_value(model.trees()[1], 0), 1.0);
  // Output 0 adds its trees' means by weight: 1 × 0 + 0.5 × 1 + 2 × 6 = 12.5. Base scores are zero
  // here and play no part.
  EXPECT_EQ(forest.expected, (std::vector<float>{0.0f + 0.5f * 1.0f + 2.0f * 6.0f, 2.0f + 3.0f, 4.0f + 5.0f}));
}

TEST(ShapForest, VectorLeavesGiveOneTreePerOutput) {
  BoostedModel model(ModelObjective::named("test:margins"));
  model.n_outputs = 3;
  model.n_features = 2;
  model.base_score = {0.0f, 0.0f, 0.0f};
  RegTree tree = model::testing::vector_stump(3);
  tree.nodes[0].sum_hess = 4.0f;
  tree.nodes[1].sum_hess = 1.0f;
  tree.nodes[2].sum_hess = 3.0f;
  // Three nodes with three values each. The first three belong to the root, which is a split; the
  // 9s would stand out if they were ever taken for leaf values.
  tree.leaf_vectors = {9.0f, 9.0f, 9.0f, 1.0f, 2.0f, 3.0f, -1.0f, -2.0f, -3.0f};
  model.set_trees({std::move(tree)});
  const ShapForest forest = shap_forest(model, model.trees(), 3);
  ASSERT_EQ(forest.trees.size(), 3u);
  for (std::size_t o = 0; o < 3; ++o) {
    EXPECT_EQ(forest.trees_by_output[o], (std::vector<std::size_t>{o}));
    EXPECT_EQ(forest.trees[o]->nodes[0].first_fraction, 0.25f);
    EXPECT_EQ(forest.trees[o]->nodes[1].leaf_value, static_cast<float>(o + 1));
    EXPECT_EQ(forest.trees[o]->nodes[2].leaf_value, -static_cast<float>(o + 1));
    // A quarter of the cover goes left and three quarters right, so the expectations are -0.5, -1
    // and -1.5.
    EXPECT_NEAR(forest.expected[o], 0.25 * (o + 1) - 0.75 * (o + 1), 1e-7);
  }
}

// --- Linear booster -------------------------------------------------------------

TEST(ShapContribs, LinearBoosterModel) {
  BoostedModel model(model::testing::squared_error());
  model.n_outputs = 2;
  model.n_features = 3;
  model.base_score = {0.5f, -0.5f};
  // Weights are grouped by feature, then output: feature 2 for output 1 sits at 2 × 2 + 1 = 5 and
  // is 6. The second list holds one intercept per output, which joins the base score in the bias
  // column.
  model.linear = LinearModel{{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {0.25f, 0.75f}};
  const std::vector<float> cells = {1.0f, kNaN, 2.0f, kNaN, -1.0f, 0.5f};
  Rng rng(3);
  for (const data::DMatrix& data : tree::testing::matrix_forms(rng, cells, 2, 3)) {
    const ShapValues contribs = predict_contribs(model, data, Iterations::default_range());
    // A missing cell contributes zero instead of spreading NaN into the result. Values run through
    // both outputs of row 0 before row 1 starts.
    const std::vector<float> expected = {
        1.0f * 1.0f, 0.0f, 5.0f * 2.0f, 0.5f + 0.25f,  2.0f * 1.0f, 0.0f,  6.0f * 2.0f,  -0.5f + 0.75f,
        0.0f,        3.0f * -1.0f, 5.0f * 0.5f, 0.5f + 0.25f, 0.0f, 4.0f * -1.0f, 6.0f * 0.5f, -0.5f + 0.75f};
    EXPECT_EQ(contribs.values, expected);
    const ShapValues interactions = predict_interactions(model, data, Iterations::default_range());
    for (std::size_t block = 0; block < 4; ++block) {
      for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b) {
          // A linear model has no joint effects, so each contribution moves to the diagonal
          // unchanged. The four blocks are two rows times two outputs.
          EXPECT_EQ(interactions.values[block * 16 + a * 4 + b], a == b ? expected[block * 4 + a] : 0.0f);
        }
      }
    }
  }
}

// --- Refusals -------------------------------------------------------------------

TEST(ShapContribs, Refusals) {
  const data::DMatrix data = data::DMatrix::from_dense_vec(std::vector<float>(9, 1.0f), 3, 3);
  // The refusals below alter clones, so this model remains valid as the accepted counterpart.
  const BoostedModel stumps = model::testing::stump_model(4, 3);
  const Iterations from_one = Iterations::between(IterationBound::included(1), IterationBound::unbounded());
  EXPECT_EQ(error_text([&] { predict_contribs(stumps, data, from_one); }, ErrorKind::InvalidParameter),
            "invalid parameter `iterations`: contribution prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  EXPECT_EQ(error_text([&] { predict_interactions(stumps, data, from_one); }, ErrorKind::InvalidParameter),
            "invalid parameter `iterations`: interaction prediction supports only ranges starting at iteration 0; "
            "slice the model instead");
  // Three rows, one output and four columns make 12 values: a range is accepted as soon as it
  // starts at 0, even if it stops early.
  EXPECT_EQ(predict_contribs(stumps, data, first_iterations(2)).values.size(), 12u);

  EXPECT_EQ(error_text([&] { predict_contribs(stumps, data::DMatrix::from_dense_vec({1.0f, 2.0f}, 1, 2), {}); },
                       ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction feature count (expected 3, got 2)");

  // With three outputs, a base margin may hold one value per row (3) or one per row and output
  // (9). The first is accepted, 6 fits neither, and the message names the larger size.
  BoostedModel three = stumps.clone();
  three.n_outputs = 3;
  three.base_score = {0.0f, 0.0f, 0.0f};
  three.set_trees({});
  EXPECT_EQ(predict_contribs(three, data.clone().with_base_margin(std::vector<float>(3, 1.0f)), {}).values.size(),
            36u);
  EXPECT_EQ(error_text([&] { predict_contribs(three, data.clone().with_base_margin(std::vector<float>(6, 1.0f)), {}); },
                       ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction base_margin length (expected 9, got 6)");

  BoostedModel linear_leaves = stumps.clone();
  // Only tree 2 gets linear leaves. A range over iterations 0 and 1 does not reach it and still
  // works, while the whole range is refused.
  linear_leaves.trees_mut()[2].linear = tree::LinearLeaves{};
  EXPECT_EQ(predict_contribs(linear_leaves, data, first_iterations(2)).values.size(), 12u);
  EXPECT_EQ(error_text([&] { predict_interactions(linear_leaves, data, {}); }, ErrorKind::IncompatibleModel),
            "incompatible model for `linear_tree`: SHAP contributions and interactions are not defined for models "
            "with linear leaves");

  BoostedModel negative = stumps.clone();
  negative.trees_mut()[3].nodes[1].sum_hess = -1.0f;
  EXPECT_EQ(error_text([&] { predict_contribs(negative, data, {}); }),
            "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
  // NaN is refused like a negative cover. A check written as `cover < 0` would let it through,
  // since every ordered comparison with NaN is false.
  negative.trees_mut()[3].nodes[1].sum_hess = kNaN;
  EXPECT_EQ(error_text([&] { predict_interactions(negative, data, {}); }),
            "model format error: QuadratureTreeSHAP is undefined for trees with negative node cover");
  // The bad cover is in tree 3, outside this range, so only the trees actually used may be
  // checked.
  EXPECT_NO_THROW(predict_contribs(negative, data, first_iterations(3)));

  BoostedModel shrunk = stumps.clone();
  shrunk.shrinkage = Shrinkage{};
  // For a model with shrinkage, a range that stops early is refused although it starts at
  // iteration 0, unlike in the cases above.
  EXPECT_EQ(error_text([&] { predict_contribs(shrunk, data, first_iterations(2)); }, ErrorKind::IncompatibleModel),
            "incompatible model for `iterations`: contribution prediction of a model trained with model shrinkage "
            "covers the whole ensemble only; `slice(..k, 1)` builds the model after `k` iterations");
}

TEST(ShapContribs, ResultSizesAreChecked) {
  // 2^62 rows of three features: the margins fit the address space, the
  // results do not. The matrix stores nothing: the refusal comes before
  // anything is allocated or read.
  constexpr std::size_t kRows = std::size_t{1} << 62;
  const BoostedModel model = model::testing::stump_model(1, 3);
  const data::DMatrix data(kRows, 3, data::CsrStorage{});
  EXPECT_EQ(error_text([&] { predict_contribs(model, data, {}); }, ErrorKind::InvalidData),
            "invalid contribution results: the size 4611686018427387904 x 1 x 4 overflows the address space");
  EXPECT_EQ(error_text([&] { predict_interactions(model, data, {}); }, ErrorKind::InvalidData),
            "invalid interaction results: the size 4611686018427387904 x 1 x 4 x 4 overflows the address space");
}

TEST(ShapContribs, EmptyInputs) {
  const BoostedModel stumps = model::testing::stump_model(2, 3);
  const data::DMatrix none(0, 3, data::DenseStorage{});
  EXPECT_TRUE(predict_contribs(stumps, none, {}).values.empty());
  EXPECT_TRUE(predict_interactions(stumps, none, {}).values.empty());
  // No trees: the bias alone.
  const data::DMatrix one = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f}, 1, 3);
  // An empty iteration range leaves the base score of 0.5 as the bias and zeros for the features,
  // still with the full row width of four.
  EXPECT_EQ(predict_contribs(stumps, one, first_iterations(0)).values,
            (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
}

}  // namespace
}  // namespace lorvane::model
