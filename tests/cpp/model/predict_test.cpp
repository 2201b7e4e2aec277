/*
 * Checks prediction over boosted models: margins, leaf ids, margins after several prefixes of
 * iterations, and models whose earlier margins are rescaled as they grow. Random models and rows
 * from seeded generators go through the production code, and the results are compared bit for bit
 * with slow walkers written out here that visit one row and one tree at a time. The same cells are
 * presented as several matrix forms, row counts and thread counts, since none of these may change
 * a result. Tests that reuse one model across forms set its feature count to the matrix width
 * before each call, because prediction refuses a mismatch.
 */
#include "model/predict.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "model/compact/encode.h"
#include "model/compact/mod.h"
#include "model/model_fixture.h"
#include "parallel.h"
#include "rng.h"
#include "tree/random_trees.h"

namespace lorvane::model {
namespace {

using model::testing::error_text;
using tree::RegTree;
using tree::SplitSpec;
using tree::testing::kNaN;

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ, and a NaN equals
// another with the same payload.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// A sparse matrix this wide is walked a row at a time through every tree
// (`RowBlock::Form::Wide`).
constexpr std::size_t kWideColumns = RowBlock::kMaxCopiedSparseFeatures + 1;

// The size is asserted first so that the loop cannot index past the shorter span. A failed ASSERT
// returns from this helper alone; the calling test carries on to its next statement.
void expect_same_bits(std::span<const float> got, std::span<const float> expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(bits(got[i]), bits(expected[i])) << what << " at " << i << ": " << got[i] << " vs " << expected[i];
  }
}

// The end is exclusive, so 0 selects no iterations at all, which several tests use to see the
// starting margins by themselves.
Iterations first_iterations(std::size_t end) {
  return Iterations::between(IterationBound::included(0), IterationBound::excluded(end));
}

// A model of random trees: `iterations` × trees per iteration of them, scalar
// leaves (grouped by output) or vector leaves of n_outputs values.
struct ModelShape {
  // When the leaf width is above 1 it has to equal `n_outputs`, because the walkers below step
  // through the leaf vectors in strides of `n_outputs`.
  tree::testing::Shape trees;
  std::size_t n_outputs = 1;
  std::size_t num_parallel_tree = 1;
  std::size_t iterations = 4;
  bool weighted = true;
};

// The same seed and shape give the same model. A weight is drawn for every tree even when the
// model is left unweighted, so that flag does not shift the random numbers that follow.
BoostedModel random_model(Rng& rng, const ModelShape& shape) {
  BoostedModel model(ModelObjective::named("test:margins"));
  model.n_outputs = shape.n_outputs;
  model.n_features = shape.trees.n_features;
  model.num_parallel_tree = shape.num_parallel_tree;
  for (std::size_t o = 0; o < shape.n_outputs; ++o) model.base_score.push_back(rng.next_f32() - 0.5f);
  // A vector-leaf tree serves all outputs at once, while scalar trees need a set per output. With
  // 2 parallel trees and 3 outputs that makes 2 trees an iteration for vector leaves and 6 for
  // scalar ones, so 4 iterations of the latter hold 24 trees.
  const std::size_t per_iteration =
      shape.trees.leaf_width > 1 ? shape.num_parallel_tree : shape.num_parallel_tree * shape.n_outputs;
  std::vector<RegTree> trees;
  std::vector<float> weights;
  for (std::size_t t = 0; t < shape.iterations * per_iteration; ++t) {
    trees.push_back(tree::testing::random_tree(rng, shape.trees));
    weights.push_back(0.25f + rng.next_f32());
  }
  model.set_trees(std::move(trees));
  if (shape.weighted) model.tree_weights.values = weights;
  return model;
}

// The independent walker: each row from its base margin or the base scores,
// then every tree in order through `RegTree::predict_row` (or the leaf vector
// of the leaf `leaf_of` finds), weight × value added in 32-bit steps.
std::vector<float> reference_margins(const BoostedModel& model, const data::DMatrix& data, std::size_t first,
                                     std::size_t end, std::span<const std::uint8_t> dropped = {}) {
  const std::size_t n = model.n_outputs;
  // This start already takes account of a base margin in the matrix, so the walker needs no
  // separate case for one.
  std::vector<float> margins = initial_margins(model.base_score, data);
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    // Trees are added in index order. Floating-point addition is not associative, so another order
    // could change the last bits and break the exact comparison.
    for (std::size_t t = first; t < end; ++t) {
      // The mask is indexed by the tree's number in the model, not by its place in the range, and
      // the length test keeps trees beyond it. The default empty mask therefore drops nothing.
      if (t < dropped.size() && dropped[t]) continue;
      const RegTree& tree = model.trees()[t];
      const float weight = model.tree_weights.weight(t);
      if (tree.size_leaf_vector > 1) {
        const auto leaf = static_cast<std::size_t>(tree::testing::leaf_of(tree, data, r));
        for (std::size_t o = 0; o < n; ++o) {
          // The product is rounded to 32 bits before it is added. Fusing the multiplication and
          // the addition would round once instead of twice and could differ in the last bit.
          const float product = tree.leaf_vectors[leaf * n + o] * weight;
          margins[r * n + o] = margins[r * n + o] + product;
        }
      } else {
        // Parallel trees of one output sit next to each other. With 2 parallel trees and 3
        // outputs, trees 0 and 1 go to output 0, trees 4 and 5 to output 2, and tree 6 gives 6 / 2
        // = 3, which wraps back to output 0.
        const std::size_t o = (t / model.num_parallel_tree) % n;
        const float product = tree.predict_row(data, r) * weight;
        margins[r * n + o] = margins[r * n + o] + product;
      }
    }
  }
  return margins;
}

// The first `n` rows of a row-major array of `width` values per row.
std::vector<float> head(std::span<const float> values, std::size_t n, std::size_t width) {
  return {values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n * width)};
}

TEST(PredictMargin, MatchesAnIndependentWalkerOnEveryPathAndForm) {
  Rng rng(8102);
  const ModelShape shapes[] = {
      {{7, 2, 14, 0}, 3, 2, 4, true},    // scalar leaves, 3 outputs, 2 parallel trees, categorical splits
      {{5, 0, 40, 0}, 1, 1, 20, false},  // deeper numeric trees (lock step), unweighted
      {{6, 1, 10, 3}, 3, 2, 3, true},    // vector leaves
  };
  // The wide form draws from a generator of its own, so building it does not disturb the sequence
  // that produces the models and cells.
  Rng wide_rng(81021);
  for (const ModelShape& shape : shapes) {
    BoostedModel model = random_model(rng, shape);
    const std::size_t n = model.n_outputs;
    const std::size_t all_rows = 700;
    const std::vector<float> cells = tree::testing::random_cells(rng, shape.trees, all_rows);
    // With chunks of 256 rows, 15 and 16 fit in one chunk, 300 needs a second, partly filled one,
    // and 700 needs three.
    for (std::size_t n_rows : {15, 16, 300, 700}) {
      const std::span<const float> rows(cells.data(), n_rows * shape.trees.n_features);
      std::vector<float> first_form;
      std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, rows, n_rows, shape.trees.n_features);
      forms.push_back(tree::testing::csr_form(wide_rng, rows, n_rows, shape.trees.n_features, kWideColumns));
      for (const data::DMatrix& data : forms) {
        // The wide form has far more columns than the model was made with. Without this line the
        // feature count check would refuse it before a single tree was walked.
        model.n_features = data.n_cols();
        const Margins margins = predict_margin(model, data, Iterations::default_range());
        ASSERT_EQ(margins.n_rows, n_rows);
        ASSERT_EQ(margins.n_outputs, n);
        const std::string what = std::to_string(n_rows) + " rows";
        expect_same_bits(margins.values, reference_margins(model, data, 0, model.num_trees()), what);
        // The first form's margins become the yardstick for the others, so a difference between
        // forms is reported as such and not merely as a mismatch with the walker.
        if (first_form.empty()) first_form = margins.values;
        expect_same_bits(margins.values, first_form, what + ", across forms");
        // A range of iterations 1..3 adds only those trees.
        const IndexRange trees = model.tree_range({1, 3});
        // Included 1 to included 2 is the same range as the half-open 1..3 above. In the first
        // shape, with 6 trees an iteration, it covers trees 6 up to but not including 18.
        const Margins middle =
            predict_margin(model, data, Iterations::between(IterationBound::included(1), IterationBound::included(2)));
        expect_same_bits(middle.values, reference_margins(model, data, trees.begin, trees.end), what + ", 1..3");
      }
    }
    // The last form left the wide column count in the model; the dense matrices below need the
    // original one.
    model.n_features = shape.trees.n_features;
    // The same row gives the same margins in a matrix of any size, on any pool.
    const data::DMatrix big = data::DMatrix::from_dense_vec(cells, all_rows, shape.trees.n_features);
    const std::vector<float> serial =
        parallel::with_threads(1, [&] { return predict_margin(model, big, Iterations::all()).values; });
    const std::vector<float> pooled =
        parallel::with_threads(4, [&] { return predict_margin(model, big, Iterations::all()).values; });
    expect_same_bits(pooled, serial, "thread counts");
    for (std::size_t n_rows : {15, 16, 17}) {
      const data::DMatrix small = data::DMatrix::from_dense_vec(
          std::vector<float>(cells.begin(),
                             cells.begin() + static_cast<std::ptrdiff_t>(n_rows * shape.trees.n_features)),
          n_rows, shape.trees.n_features);
      // The expected values are the leading rows of the 700-row result, so a row's margins may not
      // depend on how many rows follow it or on whether it falls into a tail.
      expect_same_bits(predict_margin(model, small, Iterations::all()).values, head(serial, n_rows, n),
                       std::to_string(n_rows) + " rows against 700");
    }
  }
}

TEST(PredictMargin, ChecksComeFirstAndInOrder) {
  // One call is made per refusal, and each later input passes the checks before it: first the
  // feature count, then the base margin length, then the iteration range.
  BoostedModel model = model::testing::stump_model(4, 3);
  model.n_outputs = 1;
  const std::vector<float> cells(4 * 5, 1.0f);
  const data::DMatrix four_features = data::DMatrix::from_dense_vec(std::vector<float>(16, 1.0f), 4, 4);
  EXPECT_EQ(error_text([&] { predict_margin(model, four_features, Iterations::all()); }, ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction feature count (expected 3, got 4)");
  // With 4 rows and one output a base margin must hold 4 values. Eight is an error here, although
  // `initial_margins` by itself would quietly fall back to the base scores.
  const data::DMatrix bad_margin =
      data::DMatrix::from_dense_vec(std::vector<float>(12, 1.0f), 4, 3).with_base_margin(std::vector<float>(8, 0.0f));
  EXPECT_EQ(error_text([&] { predict_margin(model, bad_margin, Iterations::all()); }, ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction base_margin length (expected 4, got 8)");
  const data::DMatrix data = data::DMatrix::from_dense_vec(std::vector<float>(12, 1.0f), 4, 3);
  EXPECT_EQ(error_text([&] { predict_margin(model, data, first_iterations(5)); }, ErrorKind::IncompatibleModel),
            "incompatible model for `iterations`: 0..5 is out of range for a model with 4 iterations");

  // The record holds one factor per iteration, then its own base score. The model has 4
  // iterations, so four factors are given; a range that starts at 0 can replay them from the
  // beginning and is still accepted.
  model.shrinkage = Shrinkage{{1.0, 0.5, 0.5, 0.5}, {0.5f}};
  EXPECT_EQ(error_text(
                [&] {
                  predict_margin(model, data,
                                 Iterations::between(IterationBound::included(2), IterationBound::excluded(4)));
                },
                ErrorKind::IncompatibleModel),
            "incompatible model for `iterations`: a model trained with model shrinkage rescales its earlier "
            "iterations every iteration, so 2..4 has no meaning; use a range starting at 0");
  EXPECT_NO_THROW(predict_margin(model, data, first_iterations(4)));
}

// A row count whose results cannot exist is refused before anything is
// allocated (the matrix below has no cells: nothing reads them first).
TEST(PredictMargin, ImpossibleResultSizesAreErrors) {
  Rng rng(81024);
  const BoostedModel model = random_model(rng, {{2, 0, 3, 0}, 3, 1, 2, false});
  // The row count itself fits in a `size_t`, but the results do not: 3 margins a row, 6 leaf ids a
  // row, or 2 prefixes of 3 margins a row all exceed the range. Reaching the cells first would
  // read storage that is empty.
  const data::DMatrix huge(std::numeric_limits<std::size_t>::max() / 2, 2, data::DenseStorage{});
  const std::string margins =
      error_text([&] { predict_margin(model, huge, Iterations::all()); }, ErrorKind::InvalidData);
  EXPECT_NE(margins.find("prediction margins"), std::string::npos) << margins;
  EXPECT_NE(margins.find("overflows the address space"), std::string::npos) << margins;
  const std::string leaves = error_text([&] { predict_leaf(model, huge, Iterations::all()); }, ErrorKind::InvalidData);
  EXPECT_NE(leaves.find("leaf ids"), std::string::npos) << leaves;
  const std::vector<std::size_t> prefixes = {1, 2};
  const std::string blocks = error_text([&] { prefix_margins(model, huge, prefixes); }, ErrorKind::InvalidData);
  EXPECT_NE(blocks.find("prefix margins"), std::string::npos) << blocks;
}

TEST(PredictMargin, BaseMarginsReplaceTheBaseScores) {
  // One row value for every output, or one per output as laid out; any other
  // length falls back to the base scores.
  const std::vector<float> base_scores = {10.0f, 20.0f, 30.0f};
  const std::vector<float> cells(2, 1.0f);
  const data::DMatrix plain = data::DMatrix::from_dense_vec(cells, 2, 1);
  EXPECT_EQ(initial_margins(base_scores, plain), (std::vector<float>{10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(initial_margins(base_scores, plain.clone().with_base_margin(std::vector<float>{1, 2})),
            (std::vector<float>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(initial_margins(base_scores, plain.clone().with_base_margin(std::vector<float>{1, 2, 3, 4, 5, 6})),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(initial_margins(base_scores, plain.clone().with_base_margin(std::vector<float>{1, 2, 3, 4})),
            (std::vector<float>{10, 20, 30, 10, 20, 30}));

  // Through prediction: a model of three outputs, range 0..0 gives the start.
  Rng rng(81021);
  const BoostedModel model = random_model(rng, {{4, 0, 6, 0}, 3, 1, 2, true});
  const std::vector<float> row_cells = tree::testing::random_cells(rng, {4, 0, 6, 0}, 20);
  const data::DMatrix with_margin =
      data::DMatrix::from_dense_vec(row_cells, 20, 4).with_base_margin(std::vector<float>(20, 0.25f));
  const Margins start = predict_margin(model, with_margin, first_iterations(0));
  // Twenty base margins become sixty values, since each row's value is repeated for its 3 outputs
  // and the random base scores play no part.
  EXPECT_EQ(start.values, std::vector<float>(60, 0.25f));
  expect_same_bits(predict_margin(model, with_margin, Iterations::all()).values,
                   reference_margins(model, with_margin, 0, model.num_trees()), "base margin per row");
}

TEST(PredictMargin, UnitWeightsEqualNoWeights) {
  Rng rng(81022);
  BoostedModel weighted = random_model(rng, {{5, 2, 10, 0}, 2, 1, 5, false});
  // The copy is taken before the weights are set, so both models hold the same trees. Multiplying
  // a float by 1.0 is exact, which is why equality to the bit can be asked for.
  const BoostedModel unweighted = weighted.clone();
  weighted.tree_weights.values = std::vector<float>(weighted.num_trees(), 1.0f);
  const std::vector<float> cells = tree::testing::random_cells(rng, {5, 2, 10, 0}, 40);
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 40, 5);
  expect_same_bits(predict_margin(weighted, data, Iterations::all()).values,
                   predict_margin(unweighted, data, Iterations::all()).values, "weights 1.0");
}

// DART rounds drop trees: a dropped tree changes no margin, on dense rows and
// on wide sparse ones.
TEST(AccumulateForest, DroppedTreesAreLeftOut) {
  Rng rng(81041);
  BoostedModel model = random_model(rng, {{5, 1, 10, 0}, 2, 1, 6, true});
  const std::vector<float> cells = tree::testing::random_cells(rng, {5, 1, 10, 0}, 40);
  // Two outputs over 6 iterations make 12 trees. The mask covers the first 6 and drops trees 1, 4
  // and 5; trees 6 to 11 lie beyond it.
  const std::vector<std::uint8_t> dropped = {0, 1, 0, 0, 1, 1};  // trees past the mask are kept
  for (std::size_t n_rows : {10, 40}) {
    const std::span<const float> rows(cells.data(), n_rows * 5);
    std::vector<data::DMatrix> forms;
    forms.push_back(data::DMatrix::from_dense_vec(std::vector<float>(rows.begin(), rows.end()), n_rows, 5));
    forms.push_back(tree::testing::csr_form(rng, rows, n_rows, 5, kWideColumns));
    for (const data::DMatrix& data : forms) {
      model.n_features = data.n_cols();
      // Accumulation adds to whatever the buffer already holds, so it has to be filled with the
      // starting margins first.
      std::vector<float> margins = initial_margins(model.base_score, data);
      accumulate_forest(model, data, margins, {0, model.num_trees()}, tree::TreeWeighting::Model, dropped);
      expect_same_bits(margins, reference_margins(model, data, 0, model.num_trees(), dropped),
                       "dropout, " + std::to_string(data.n_cols()) + " columns");
    }
  }
}

// A tree with linear leaves sends its whole range row by row; the plain trees
// of the range contribute what the compact walk gives them.
TEST(AccumulateForest, LinearLeavesGoRowByRow) {
  Rng rng(81042);
  BoostedModel model = random_model(rng, {{4, 0, 8, 0}, 1, 1, 6, true});
  std::vector<RegTree> trees = model.trees();
  RegTree linear;
  linear.expand(0, SplitSpec::numeric(0, true, 0.5f), 0.125f, 1.0f, -0.25f, 1.0f);
  linear.linear = tree::LinearLeaves{{0, 0, 1, 3}, {0.0, 0.5, -0.5}, {1, 2, 3}, {0.25, 2.0, -1.5}};
  // With one output and one parallel tree, tree number and iteration number coincide. Tree 3 is
  // therefore iteration 3, and a range from iteration 4 on avoids it.
  trees[3] = linear;
  model.set_trees(std::move(trees));
  const std::vector<float> cells = tree::testing::random_cells(rng, {4, 0, 8, 0}, 300);
  for (const data::DMatrix& data : tree::testing::matrix_forms(rng, cells, 300, 4)) {
    expect_same_bits(predict_margin(model, data, Iterations::all()).values,
                     reference_margins(model, data, 0, model.num_trees()), "with a linear leaf");
    // Iterations 4.. hold no linear leaf and take the compact path.
    expect_same_bits(
        predict_margin(model, data, Iterations::between(IterationBound::included(4), IterationBound::unbounded()))
            .values,
        reference_margins(model, data, 4, 6), "plain trees");
  }
}

TEST(PredictMargin, LinearBoosterAddsBiasAndFeaturesInOrder) {
  BoostedModel model(ModelObjective::named("test:linear"));
  model.n_outputs = 2;
  model.n_features = 3;
  model.base_score = {0.5f, -0.5f};
  // Weights are laid out by feature, then by output, so output 0 gets 0.1, 1e8 and -1e8. The two
  // huge weights make rounding depend on the order of the additions, and an implementation that
  // sums features differently is likely to be caught.
  model.linear = LinearModel{{0.1f, -0.2f, 1e8f, 3.0f, -1e8f, 0.7f}, {0.25f, 0.75f}};
  const std::size_t n_rows = 300;
  Rng rng(81023);
  std::vector<float> cells(n_rows * 3);
  for (float& cell : cells) cell = rng.below(3) == 0 ? kNaN : rng.next_f32() * 4.0f - 2.0f;
  // One row is fixed as entirely missing, so that its result can be worked out by hand below.
  std::fill_n(cells.begin(), 3, kNaN);  // row 0: every feature missing
  std::vector<float> expected(n_rows * 2);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t o = 0; o < 2; ++o) {
      float m = model.base_score[o];
      // The bias joins the base score before any feature. Adding it last would round differently.
      m = model.linear->bias[o] + m;
      for (std::size_t f = 0; f < 3; ++f) {
        const float x = cells[r * 3 + f];
        // A missing value adds nothing. Multiplying it would turn the whole margin into NaN.
        if (std::isnan(x)) continue;
        const float product = model.linear->weights[f * 2 + o] * x;
        m = product + m;
      }
      expected[r * 2 + o] = m;
    }
  }
  // Row 0 has no features to add, which leaves bias plus base score: 0.25 + 0.5 = 0.75 for the
  // first output and 0.75 - 0.5 = 0.25 for the second.
  EXPECT_EQ(expected[0], 0.75f);
  EXPECT_EQ(expected[1], 0.25f);
  for (const data::DMatrix& data : tree::testing::matrix_forms(rng, cells, n_rows, 3)) {
    expect_same_bits(predict_margin(model, data, Iterations::all()).values, expected, "linear booster");
  }
  // A linear model accepts the full range only in its unbounded form; asking for a first iteration
  // is refused even though it starts at 0.
  EXPECT_EQ(
      error_text([&] { predict_margin(model, data::DMatrix::from_dense_vec(cells, n_rows, 3), first_iterations(1)); },
                 ErrorKind::IncompatibleModel),
      "incompatible model for `iterations`: gblinear models have no boosting iterations to select; pass `..`");
}

TEST(PredictLeaf, LeafIdsOfEveryTreeOnEveryPath) {
  Rng rng(8103);
  const ModelShape shape{{7, 2, 14, 0}, 2, 1, 3, true};  // 3 iterations of 2 trees
  BoostedModel model = random_model(rng, shape);
  const std::vector<float> cells = tree::testing::random_cells(rng, shape.trees, 300);
  Rng wide_rng(81031);
  for (std::size_t n_rows : {15, 16, 300}) {
    const std::span<const float> rows(cells.data(), n_rows * 7);
    std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, rows, n_rows, 7);
    forms.push_back(tree::testing::csr_form(wide_rng, rows, n_rows, 7, kWideColumns));
    for (const data::DMatrix& data : forms) {
      model.n_features = data.n_cols();
      const LeafIds leaves = predict_leaf(model, data, Iterations::all());
      ASSERT_EQ(leaves.n_rows, n_rows);
      ASSERT_EQ(leaves.n_trees, 6u);
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t t = 0; t < 6; ++t) {
          // Ids are stored row by row with one entry per selected tree, and they are node ids
          // within the tree, the same numbers `leaf_of` returns.
          ASSERT_EQ(leaves.ids[r * 6 + t],
                    static_cast<std::uint32_t>(tree::testing::leaf_of(model.trees()[t], data, r)))
              << n_rows << " rows, row " << r << " tree " << t;
        }
      }
      const LeafIds first = predict_leaf(model, data, first_iterations(1));
      ASSERT_EQ(first.n_trees, 2u);
      for (std::size_t r = 0; r < n_rows; ++r) {
        // The row stride follows the number of selected trees. Tree 1 of a row sits at r * 2 + 1
        // when one iteration is asked for and at r * 6 + 1 when all three are.
        ASSERT_EQ(first.ids[r * 2 + 1], leaves.ids[r * 6 + 1]);
      }
    }
  }
  model.n_features = 7;
  const data::DMatrix data =
      data::DMatrix::from_dense_vec(std::vector<float>(cells.begin(), cells.begin() + 70), 10, 7);
  // An empty range still reports its 10 rows, so a caller cannot take an empty id array to mean
  // that there were no rows.
  const LeafIds none = predict_leaf(model, data, first_iterations(0));
  EXPECT_EQ(none.n_rows, 10u);
  EXPECT_EQ(none.n_trees, 0u);
  EXPECT_TRUE(none.ids.empty());
  EXPECT_EQ(error_text(
                [&] {
                  predict_leaf(model, data,
                               Iterations::between(IterationBound::included(1), IterationBound::unbounded()));
                },
                ErrorKind::InvalidParameter),
            "invalid parameter `iterations`: leaf prediction supports only ranges starting at iteration 0; slice the "
            "model instead");
  // The base margin is checked although leaf ids do not read it.
  const data::DMatrix bad_margin = data.clone().with_base_margin(std::vector<float>(30, 0.0f));
  // Ten rows with 2 outputs allow 10 or 20 values; 30 is neither.
  EXPECT_EQ(error_text([&] { predict_leaf(model, bad_margin, Iterations::all()); }, ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction base_margin length (expected 20, got 30)");

  // A single-leaf tree's id is 0; a linear model has no iterations.
  BoostedModel leaves_only = model::testing::stump_model(0, 7);
  leaves_only.set_trees({model::testing::leaf(1.0f)});
  EXPECT_EQ(predict_leaf(leaves_only, data, Iterations::all()).ids, std::vector<std::uint32_t>(10, 0));
  // The trees are removed before the linear part is set. The full range is then accepted and gives
  // zero trees, not an error.
  leaves_only.set_trees({});
  leaves_only.linear = LinearModel{std::vector<float>(7, 0.0f), {0.0f}};
  EXPECT_EQ(predict_leaf(leaves_only, data, Iterations::all()).n_trees, 0u);
}

// The recurrence of a shrunk model, written out per row: rescale (64-bit
// product, narrowed once) then add the iteration's trees.
std::vector<float> reference_recurrence(const BoostedModel& model, const Shrinkage& record, const data::DMatrix& data,
                                        std::size_t end, bool from_zero) {
  const std::size_t n = model.n_outputs;
  const std::size_t m = model.trees_per_iteration();
  std::vector<float> margins(data.n_rows() * n);
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    for (std::size_t o = 0; o < n; ++o) margins[r * n + o] = from_zero ? 0.0f : record.base_score[o];
    for (std::size_t k = 0; k < end; ++k) {
      // The rescale comes before the iteration's own trees, so it shrinks everything gathered so
      // far, the base score included, and leaves the new trees at full size.
      if (record.factors[k] != 1.0) {
        for (std::size_t o = 0; o < n; ++o) {
          margins[r * n + o] = static_cast<float>(static_cast<double>(margins[r * n + o]) * record.factors[k]);
        }
      }
      // Iteration k owns the m trees from k * m on. With 2 outputs and 2 parallel trees m is 4,
      // and iteration 1 covers trees 4 to 7.
      for (std::size_t t = k * m; t < (k + 1) * m; ++t) {
        const std::size_t o = (t / model.num_parallel_tree) % n;
        margins[r * n + o] = margins[r * n + o] + model.trees()[t].predict_row(data, r);
      }
    }
  }
  return margins;
}

TEST(ShrunkMargins, RecurrenceOnEveryPath) {
  // Two single-leaf iterations: (c + a) × 0.3 + b, the product in 64 bits.
  BoostedModel tiny = model::testing::stump_model(0, 1);
  tiny.set_trees({model::testing::leaf(0.1f), model::testing::leaf(0.7f)});
  tiny.base_score = {0.0f};  // not read on this path
  const Shrinkage two{{1.0, 0.3}, {0.2f}};
  tiny.shrinkage = two;
  const data::DMatrix one_row = data::DMatrix::from_dense_vec({1.0f}, 1, 1);
  // The sum 0.2 + 0.1 is formed in 32 bits, multiplied by 0.3 in 64 bits and narrowed, and only
  // then is 0.7 added, for about 0.79. Multiplying in 32 bits could give a neighbouring float.
  const float expected = static_cast<float>(static_cast<double>(0.2f + 0.1f) * 0.3) + 0.7f;
  EXPECT_EQ(bits(predict_margin(tiny, one_row, Iterations::all()).values[0]), bits(expected));
  // With no iterations the margin is the record's base score of 0.2, not the model's own 0.0.
  EXPECT_EQ(predict_margin(tiny, one_row, first_iterations(0)).values, std::vector<float>{0.2f});

  Rng rng(8105);
  const ModelShape shape{{6, 2, 12, 0}, 2, 2, 5, false};
  BoostedModel model = random_model(rng, shape);
  // There is one factor for each of the 5 iterations and one base score per output. The 1.0 in the
  // middle covers an iteration without a rescale that has rescales on both sides.
  const Shrinkage record{{1.0, 0.5, 0.9, 1.0, 0.3}, {0.25f, -0.75f}};
  model.shrinkage = record;
  const std::vector<float> cells = tree::testing::random_cells(rng, shape.trees, 300);
  Rng wide_rng(81051);
  for (std::size_t n_rows : {15, 16, 300}) {
    const std::span<const float> rows(cells.data(), n_rows * 6);
    std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, rows, n_rows, 6);
    forms.push_back(tree::testing::csr_form(wide_rng, rows, n_rows, 6, kWideColumns));
    for (const data::DMatrix& data : forms) {
      model.n_features = data.n_cols();
      const std::string what = std::to_string(n_rows) + " rows, " + std::to_string(data.n_cols()) + " columns";
      expect_same_bits(predict_margin(model, data, Iterations::all()).values,
                       reference_recurrence(model, record, data, 5, false), what);
      // Stopping after 3 iterations uses the factors 1.0, 0.5 and 0.9 alone. Later factors must
      // not leak into a shorter prefix.
      expect_same_bits(predict_margin(model, data, first_iterations(3)).values,
                       reference_recurrence(model, record, data, 3, false), what + ", 3 iterations");
    }
    model.n_features = 6;
    // With a base margin: the recurrence from zeros, then the base margin once.
    std::vector<float> base(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) base[r] = static_cast<float>(r) * 0.5f;
    const data::DMatrix with_margin =
        data::DMatrix::from_dense_vec(std::vector<float>(rows.begin(), rows.end()), n_rows, 6).with_base_margin(base);
    std::vector<float> expected_margins = reference_recurrence(model, record, with_margin, 5, true);
    // Both outputs of a row share one base margin, hence the index i / 2. It is added after the
    // last rescale; placing it in the start would shrink it by every factor.
    for (std::size_t i = 0; i < expected_margins.size(); ++i) expected_margins[i] = expected_margins[i] + base[i / 2];
    expect_same_bits(predict_margin(model, with_margin, Iterations::all()).values, expected_margins,
                     std::to_string(n_rows) + " rows with a base margin");
    // With a base margin and no iterations the result is that margin spread over the outputs, and
    // the record's base scores are left out.
    EXPECT_EQ(predict_margin(model, with_margin, first_iterations(0)).values,
              initial_margins(record.base_score, with_margin));
  }

  // A vector-leaf model rescales before every tree (one tree per iteration).
  BoostedModel vector_model = random_model(rng, {{5, 1, 8, 2}, 2, 1, 3, false});
  vector_model.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {1.0f, -1.0f}};
  const data::DMatrix data = data::DMatrix::from_dense_vec(tree::testing::random_cells(rng, {5, 1, 8, 2}, 40), 40, 5);
  std::vector<float> expected_vector(80);
  for (std::size_t r = 0; r < 40; ++r) {
    float m[2] = {1.0f, -1.0f};
    // With one tree per iteration k numbers both, so it picks the tree and its factor alike. Each
    // output is rescaled before its entry of the leaf vector is added.
    for (std::size_t k = 0; k < 3; ++k) {
      const RegTree& tree = vector_model.trees()[k];
      const auto leaf = static_cast<std::size_t>(tree::testing::leaf_of(tree, data, r));
      for (std::size_t o = 0; o < 2; ++o) {
        m[o] = static_cast<float>(static_cast<double>(m[o]) * vector_model.shrinkage->factors[k]);
        m[o] = m[o] + tree.leaf_vectors[leaf * 2 + o];
      }
    }
    expected_vector[2 * r] = m[0];
    expected_vector[2 * r + 1] = m[1];
  }
  expect_same_bits(predict_margin(vector_model, data, Iterations::all()).values, expected_vector, "vector leaves");
}

// A task walks its run of 256-row chunks through one block, loading each in
// turn: on one thread a single task runs every chunk, on eight the rows are
// cut into several runs. Margins, leaf ids and the shrinkage recurrence come
// out as the same bytes either way, and as the independent walker's, on every
// form of matrix (the wide sparse one too); five full chunks and a short last
// one with a tail of rows.
TEST(PredictMargin, ChunksSharingATaskBlockOnEveryForm) {
  Rng rng(8107);
  const ModelShape shape{{7, 2, 14, 0}, 2, 1, 3, true};
  BoostedModel model = random_model(rng, shape);
  const Shrinkage record{{1.0, 0.5, 0.75}, {0.25f, -0.75f}};
  const std::size_t n_features = shape.trees.n_features;
  // That is 5 * 256 + 37 = 1,317 rows, so the last chunk is a short one.
  const std::size_t n_rows = 5 * kPredictChunkRows + 37;
  const std::vector<float> cells = tree::testing::random_cells(rng, shape.trees, n_rows);
  std::vector<data::DMatrix> forms = tree::testing::matrix_forms(rng, cells, n_rows, n_features);
  {
    // Past 4,096 columns a sparse block looks every value up; every third row
    // also stores a column no tree splits on.
    constexpr std::size_t kWide = RowBlock::kMaxCopiedSparseFeatures + 1;
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t f = 0; f < n_features; ++f) {
        // Missing cells are simply not stored: in the sparse form an absent entry means a missing
        // value, as NaN does in the dense one.
        if (std::isnan(cells[r * n_features + f])) continue;
        indices.push_back(static_cast<std::uint32_t>(f));
        values.push_back(cells[r * n_features + f]);
      }
      // The extra column is the last of the matrix and is appended after the features, which keeps
      // the column indices of a row ascending.
      if (r % 3 == 0) {
        indices.push_back(kWide - 1);
        values.push_back(1.0f);
      }
      // Each offset is written once the row is complete, so it marks the end of this row and the
      // start of the next, and the array ends up with one entry more than there are rows.
      indptr.push_back(indices.size());
    }
    forms.push_back(data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kWide));
    // Guards the test itself: if the column limit or the choice of form changed, the wide walk
    // would otherwise go uncovered without a failure.
    ASSERT_EQ(RowBlock::for_walking(forms.back()).form(), RowBlock::Form::Wide);
  }
  for (const data::DMatrix& data : forms) {
    model.n_features = data.n_cols();
    const std::string what = std::to_string(data.n_cols()) + " columns" + (data.csr() ? ", sparse" : "");
    SCOPED_TRACE(what);
    // Runs the same call on one thread and on eight, and returns the results in that order.
    auto on_one_and_eight = [](auto&& predict) {
      return std::make_pair(parallel::with_threads(1, predict), parallel::with_threads(8, predict));
    };

    const auto [serial, pooled] = on_one_and_eight([&] { return predict_margin(model, data, Iterations::all()).values; });
    expect_same_bits(serial, reference_margins(model, data, 0, model.num_trees()), "one thread");
    expect_same_bits(pooled, serial, "eight threads");

    const auto [serial_leaves, pooled_leaves] =
        on_one_and_eight([&] { return predict_leaf(model, data, Iterations::all()).ids; });
    ASSERT_EQ(serial_leaves.size(), n_rows * model.num_trees());
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t t = 0; t < model.num_trees(); ++t) {
        ASSERT_EQ(serial_leaves[r * model.num_trees() + t],
                  static_cast<std::uint32_t>(tree::testing::leaf_of(model.trees()[t], data, r)))
            << "row " << r << " tree " << t;
      }
    }
    EXPECT_EQ(pooled_leaves, serial_leaves);

    // The recurrence is switched on only after the plain checks and cleared again at once. Left in
    // place, it would make the next form's plain margins differ from `reference_margins`.
    model.shrinkage = record;
    const auto [serial_shrunk, pooled_shrunk] =
        on_one_and_eight([&] { return predict_margin(model, data, Iterations::all()).values; });
    model.shrinkage.reset();
    expect_same_bits(serial_shrunk, reference_recurrence(model, record, data, 3, false), "shrunk, one thread");
    expect_same_bits(pooled_shrunk, serial_shrunk, "shrunk, eight threads");
  }
}

// How `many_category_model` lists the ids of a categorical split.
enum class CategoryIds {
  // About 2,000 ids of a 4,000-wide run and one far id, below 100,000 (a
  // bitset of up to 3,125 words) or past 2^23 (a sorted list): past the ids a
  // membership table or the compact model's category rows take.
  WideSets,
  // Forty ids among 50,000: sorted lists, walked by membership columns.
  SparseLists,
};

// A model of 24 trees on a categorical feature 0 of many categories and
// numeric features 1 to 3: 14 random splits a tree, 6 of them categorical,
// scalar leaves or vector leaves of two values.
BoostedModel many_category_model(Rng& rng, CategoryIds kind, std::size_t leaf_width) {
  BoostedModel model(model::testing::squared_error());
  // A leaf width of 0 means scalar leaves and a single output; otherwise the width is the number
  // of outputs.
  model.n_outputs = leaf_width > 1 ? leaf_width : 1;
  model.n_features = 4;
  for (std::size_t o = 0; o < model.n_outputs; ++o) model.base_score.push_back(rng.next_f32() - 0.5f);
  std::vector<RegTree> trees;
  std::vector<float> weights;
  for (std::size_t t = 0; t < 24; ++t) {
    RegTree tree;
    tree.size_leaf_vector = leaf_width;
    tree.leaf_vectors.assign(leaf_width, 0.0f);
    // Holds the current leaves of the tree. A split replaces the chosen leaf with its left child
    // and appends the right one, so the list grows by one each time and 14 splits end with 15
    // leaves.
    std::vector<tree::NodeId> leaves{0};
    for (std::size_t s = 0; s < 14; ++s) {
      const std::size_t slot = rng.below(leaves.size());
      const bool default_left = rng.below(2) == 1;
      std::vector<std::uint32_t> ids;
      tree::SplitSpec split;
      // Within each run of seven splits the first three are numeric and the other four
      // categorical. Thresholds go from -2.0 to 2.0 in steps of 0.5, the same grid as the cells,
      // so values exactly on a threshold occur.
      if (s % 7 < 3) {
        split = SplitSpec::numeric(1 + static_cast<std::uint32_t>(rng.below(3)), default_left,
                                   static_cast<float>(rng.below(9)) * 0.5f - 2.0f);
      } else if (kind == CategoryIds::WideSets) {
        const auto base = static_cast<std::uint32_t>(rng.below(90'000));
        for (std::uint32_t id = base; id < base + 4000; ++id) {
          if (rng.below(2) == 0) ids.push_back(id);
        }
        // The run can reach past 90,000, so the far id may repeat an id already listed or be
        // smaller than the last one. The list is handed over as it stands, neither sorted nor free
        // of duplicates.
        ids.push_back(static_cast<std::uint32_t>(rng.below(2) == 0 ? 90'000 + rng.below(10'000) : 9'000'000));
        split = SplitSpec::categorical(0, default_left, ids);
      } else {
        // Forty independent draws may repeat and come in no order, so the set can hold fewer than
        // 40 distinct ids.
        for (std::size_t i = 0; i < 40; ++i) ids.push_back(static_cast<std::uint32_t>(rng.below(50'000)));
        split = SplitSpec::categorical(0, default_left, ids);
      }
      const auto [left, right] =
          tree.expand(leaves[slot], split, rng.next_f32() - 0.5f, 1.0f, rng.next_f32() - 0.5f, 1.0f);
      leaves[slot] = left;
      leaves.push_back(right);
    }
    // With scalar leaves the vector is empty and this loop draws nothing.
    for (float& value : tree.leaf_vectors) value = rng.next_f32() - 0.5f;
    trees.push_back(std::move(tree));
    weights.push_back(0.25f + rng.next_f32());
  }
  model.set_trees(std::move(trees));
  model.tree_weights.values = weights;
  return model;
}

// Rows for `many_category_model`: feature 0 holds ids the sets list, ids
// near them, far ids, fractions, negative values and missing ones.
std::vector<float> many_category_cells(Rng& rng, const BoostedModel& model, std::size_t n_rows) {
  std::vector<std::uint32_t> listed;
  // Ids are gathered with repeats, so one that several splits list is drawn more often below.
  for (const RegTree& tree : model.trees()) listed.insert(listed.end(), tree.categories.begin(), tree.categories.end());
  std::vector<float> cells(n_rows * 4);
  for (std::size_t r = 0; r < n_rows; ++r) {
    float category;
    // Five of the eight outcomes give one special kind of value each, and the other three share
    // the default, so listed ids and their neighbours are the most common.
    switch (rng.below(8)) {
      case 0: category = kNaN; break;
      case 1: category = -1.0f - static_cast<float>(rng.below(3)); break;
      case 2: category = static_cast<float>(rng.below(120'000)); break;
      // Half a unit above a listed id tests how fractions are matched. For the id 9,000,000 the
      // sum rounds back to the id, since floats beyond 2^23 hold whole numbers only.
      case 3: category = static_cast<float>(listed[rng.below(listed.size())]) + 0.5f; break;
      // Larger than a 32-bit unsigned integer can hold, so it cannot be converted to a category id
      // directly.
      case 4: category = 1e10f; break;
      // Adds 0 or 1, which gives either a listed id or the one just after it; the second is often
      // a near miss.
      default: category = static_cast<float>(listed[rng.below(listed.size())] + rng.below(2));
    }
    cells[r * 4] = category;
    for (std::size_t f = 1; f < 4; ++f) {
      cells[r * 4 + f] = rng.below(6) == 0 ? kNaN : static_cast<float>(rng.below(11)) * 0.5f - 2.5f;
    }
  }
  return cells;
}

// Forests of many categories: sets too large to walk together, which split
// the trees into several blocks, each taken over a whole load of rows (many
// chunks of 256) before the next, in the compact model too; and sorted lists
// among 50,000 categories, which membership columns answer. Margins (with tree
// weights, and through the shrinkage recurrence), leaf ids and the compact
// model agree bit for bit with the independent walker, alone, in short calls,
// in long ones of many loads with a tail, on every form of matrix and thread
// count.
TEST(PredictMargin, BlocksOfTreesOverLoadsOfRowsOfManyCategories) {
  struct Case {
    const char* what;
    CategoryIds kind;
    std::size_t leaf_width;
  };
  const Case cases[] = {
      {"wide sets", CategoryIds::WideSets, 0},
      {"wide sets, vector leaves", CategoryIds::WideSets, 2},
      {"sparse lists", CategoryIds::SparseLists, 0},
  };
  Rng rng(8108);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoostedModel model = many_category_model(rng, c.kind, c.leaf_width);
    const std::size_t n = model.n_outputs;
    const std::size_t n_trees = model.num_trees();
    const tree::CompactForest& forest = *model.compact_forest();
    // These assertions make sure the generated model really has the layout this case is meant for:
    // more than two blocks of trees for the wide sets, membership columns on every tree for the
    // lists. Otherwise the comparisons could pass on another path.
    if (c.kind == CategoryIds::WideSets) {
      ASSERT_GT(forest.tree_blocks.size(), 2u);
    } else {
      for (const tree::ForestTree& entry : forest.trees) ASSERT_NE(entry.columns, 0u);
    }
    // That is 40 * 256 + 37 = 10,277 rows, enough for many full chunks and a short tail.
    const std::size_t all_rows = 40 * kPredictChunkRows + 37;
    const std::vector<float> cells = many_category_cells(rng, model, all_rows);
    for (const std::size_t n_rows : {std::size_t{15}, std::size_t{17}, std::size_t{300}, all_rows}) {
      SCOPED_TRACE(std::to_string(n_rows) + " rows");
      const std::span<const float> rows(cells.data(), n_rows * 4);
      const data::DMatrix dense = data::DMatrix::from_dense_vec({rows.begin(), rows.end()}, n_rows, 4);
      // Worked out once from the dense matrix. The other forms hold the same cells, so the one
      // result serves for them all.
      const std::vector<float> expected = reference_margins(model, dense, 0, n_trees);
      for (const data::DMatrix& data : tree::testing::matrix_forms(rng, rows, n_rows, 4)) {
        for (const int threads : {1, 3, 8}) {
          const std::string what = std::to_string(threads) + " threads" + (data.csr() ? ", sparse" : "");
          expect_same_bits(
              parallel::with_threads(threads, [&] { return predict_margin(model, data, Iterations::all()).values; }),
              expected, what);
        }
      }
      const std::vector<std::uint32_t> leaves = predict_leaf(model, dense, Iterations::all()).ids;
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t t = 0; t < n_trees; ++t) {
          ASSERT_EQ(leaves[r * n_trees + t],
                    static_cast<std::uint32_t>(tree::testing::leaf_of(model.trees()[t], dense, r)))
              << "row " << r << " tree " << t;
        }
      }
      // Restricted to one output: the written-out recurrence handles scalar leaves only, so the
      // vector-leaf case stops at the leaf ids.
      if (n == 1) {
        const compact::CompactModel compact = compact::to_compact(model);
        if (c.kind == CategoryIds::WideSets) {
          ASSERT_EQ(compact.keyed_table_words(), 0u);
          ASSERT_GT(compact.tree_blocks().size(), 2u);
        }
        expect_same_bits(compact.predict_margin(dense).values, predict_margin(model, dense, Iterations::all()).values,
                         "compact");
        // Iterations rescaled between trees of one block.
        BoostedModel shrunk = model.clone();
        std::vector<double> factors(n_trees, 1.0);
        // Each tree is an iteration here. Iterations 1, 6, 11, 16 and 21 get the factors 0.5625,
        // 0.625, 0.6875, 0.5 and 0.5625, and the rest keep 1.0, so rescales fall between trees
        // that would otherwise be walked together.
        for (std::size_t k = 1; k < n_trees; k += 5) factors[k] = 0.5 + 0.0625 * static_cast<double>(k % 4);
        const Shrinkage record{factors, {0.25f}};
        shrunk.shrinkage = record;
        // The clone still carries tree weights, while the expected values use none: under
        // shrinkage the weights have no effect.
        expect_same_bits(predict_margin(shrunk, dense, Iterations::all()).values,
                         reference_recurrence(shrunk, record, dense, n_trees, false), "shrunk");
      }
    }
  }
}

TEST(PrefixMargins, OneBlockPerPrefix) {
  Rng rng(8106);
  const ModelShape shape{{6, 2, 12, 0}, 3, 1, 4, true};
  BoostedModel model = random_model(rng, shape);
  const std::vector<float> cells = tree::testing::random_cells(rng, shape.trees, 40);
  const data::DMatrix data = data::DMatrix::from_dense_vec(cells, 40, 6);
  // The list covers the empty prefix, a repeated one and the full model. A repeat gets a block of
  // its own instead of being merged.
  const std::vector<std::size_t> prefixes = {0, 1, 1, 4};
  const std::vector<float> blocks = prefix_margins(model, data, prefixes);
  ASSERT_EQ(blocks.size(), 4u * 40 * 3);
  for (std::size_t k = 0; k < prefixes.size(); ++k) {
    // Blocks lie one after another in the order of the prefixes, each with 40 rows of 3 outputs,
    // or 120 values; block 2 starts at 240.
    const std::span<const float> block(blocks.data() + k * 120, 120);
    expect_same_bits(block, predict_margin(model, data, first_iterations(prefixes[k])).values,
                     "prefix " + std::to_string(prefixes[k]));
  }
  EXPECT_TRUE(prefix_margins(model, data, {}).empty());

  // Shrunk model with a base margin of one value per row (three outputs): every
  // block is the recurrence from zeros plus the base margin.
  model.tree_weights = {};
  model.shrinkage = Shrinkage{{1.0, 0.5, 0.5, 0.8}, {3.0f, 4.0f, 5.0f}};
  std::vector<float> base(40);
  for (std::size_t r = 0; r < 40; ++r) base[r] = static_cast<float>(r);
  const data::DMatrix with_margin = data.clone().with_base_margin(base);
  const std::vector<float> shrunk = prefix_margins(model, with_margin, prefixes);
  for (std::size_t k = 0; k < prefixes.size(); ++k) {
    std::vector<float> expected = reference_recurrence(model, *model.shrinkage, with_margin, prefixes[k], true);
    // The three outputs of a row share its base margin, hence i / 3. It goes into every block
    // separately and unscaled, the empty prefix included, while the running recurrence must stay
    // free of it.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = expected[i] + base[i / 3];
    expect_same_bits(std::span<const float>(shrunk.data() + k * 120, 120), expected,
                     "shrunk prefix " + std::to_string(prefixes[k]));
  }
  const std::vector<float> plain = prefix_margins(model, data, std::vector<std::size_t>{4});
  expect_same_bits(plain, predict_margin(model, data, Iterations::all()).values, "shrunk, all iterations");
  // Without a base margin the empty prefix gives the record's base scores 3, 4 and 5 for each row,
  // not those of the model.
  const std::vector<float> none = prefix_margins(model, data, std::vector<std::size_t>{0});
  EXPECT_EQ(none, initial_margins(model.shrinkage->base_score, data));

  // Forty rows with 3 outputs accept 40 or 120 values. Eighty is refused, as in plain prediction.
  const data::DMatrix bad = data.clone().with_base_margin(std::vector<float>(80, 0.0f));
  EXPECT_EQ(error_text([&] { prefix_margins(model, bad, prefixes); }, ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction base_margin length (expected 120, got 80)");
}

}  // namespace
}  // namespace lorvane::model
