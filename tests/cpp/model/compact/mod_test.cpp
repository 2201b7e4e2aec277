#include "model/compact/mod.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "model/compact/encode.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "thrown.h"

namespace lorvane::model::compact {
namespace {

using tree::RegTree;
using tree::SplitSpec;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// A numeric split on feature 0 at 0 (missing values right) above a categorical
// split on feature 1 with set {0, 2, 9} (missing values left), and one more
// numeric stump on feature 0 at -0.0 sending missing values left.
BoostedModel walk_model() {
  RegTree first;
  first.expand(0, SplitSpec::numeric(0, false, 0.0f), 0.0f, 1.0f, 4.0f, 1.0f);
  const std::uint32_t ids[] = {9, 0, 2};
  first.expand(1, SplitSpec::categorical(1, true, ids), 1.0f, 1.0f, 2.0f, 1.0f);
  RegTree second;
  second.expand(0, SplitSpec::numeric(0, true, -0.0f), 0.25f, 1.0f, 0.5f, 1.0f);
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.125f};
  model.n_features = 2;
  model.set_trees({std::move(first), std::move(second)});
  model.tree_weights.values = std::vector<float>{1.0f, 3.0f};
  model.validate_structure();
  return model;
}

TEST(CompactPredict, WalksAsTheFullModelDoes) {
  const BoostedModel model = walk_model();
  const CompactModel compact = to_compact(model);
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // (x0, x1): thresholds met exactly, -0.0, missing values, and categories
  // below zero, fractional, huge and missing.
  const std::vector<float> rows = {-1.0f, 0.0f,  -tiny, -1.0f, -1.0f, 2.9f, -0.0f, 9.5f,  tiny, 1.0f,
                                   kNaN,  0.0f,  -1.0f, kNaN,  -1.0f, -0.0f, -1.0f, 5e9f, -big, 2.0f,
                                   big,   -0.5f, -1.0f, 1.5f,  -1.0f, 3.0f, -1.0f, -2.0f};
  const std::size_t n = rows.size() / 2;
  const data::DMatrix data = data::DMatrix::from_dense_vec(rows, n, 2);
  const Margins expected = predict_margin(model, data, Iterations::default_range());
  const Margins mine = compact.predict_margin(data);
  EXPECT_EQ(bits_of(mine.values), bits_of(expected.values));
  // Row 0 (category 0) and row 1 (-1: no category, right) part ways; 2.9 is
  // category 2; missing x1 goes left.
  EXPECT_EQ(mine.values[0], 0.125f + 1.0f + 3.0f * 0.25f);
  EXPECT_EQ(mine.values[1], 0.125f + 2.0f + 3.0f * 0.25f);
  EXPECT_EQ(mine.values[2], 0.125f + 1.0f + 3.0f * 0.25f);
  // -0.0 is not below a threshold of 0.0 or -0.0.
  EXPECT_EQ(mine.values[3], 0.125f + 4.0f + 3.0f * 0.5f);
  EXPECT_EQ(mine.values[6], 0.125f + 1.0f + 3.0f * 0.25f);
}

TEST(CompactPredict, MissingValuesFollowTheMode) {
  for (const bool left : {true, false}) {
    RegTree tree;
    tree.expand(0, SplitSpec::numeric(0, left, 0.5f), -1.0f, 1.0f, 1.0f, 1.0f);
    BoostedModel model(model::testing::squared_error());
    model.base_score = {0.0f};
    model.n_features = 1;
    model.set_trees({std::move(tree)});
    const CompactModel compact = to_compact(model);
    EXPECT_EQ(compact.widths().mode, left ? 0U : 1U);
    const data::DMatrix marker = data::DMatrix::from_dense_with_missing(std::vector<float>{-7.0f, 0.0f}, 2, 1, -7.0f);
    EXPECT_EQ(compact.predict_margin(marker).values, (std::vector<float>{left ? -1.0f : 1.0f, -1.0f}));
  }
}

TEST(CompactPredict, StartingMarginsWithAndWithoutShrinkage) {
  BoostedModel plain = model::testing::stump_model(0, 2);
  plain.base_score = {0.5f};
  const data::DMatrix rows = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f, 4.0f}, 2, 2);
  EXPECT_EQ(to_compact(plain).predict_margin(rows).values, (std::vector<float>{0.5f, 0.5f}));
  const std::vector<float> base{0.25f, -2.0f};
  const data::DMatrix with_base = rows.clone().with_base_margin(base);
  EXPECT_EQ(to_compact(plain).predict_margin(with_base).values, base);

  BoostedModel shrunk = model::testing::stump_model(3, 2);
  shrunk.shrinkage = Shrinkage{{1.0, 0.5, 0.25}, {0.75f}};
  const ShrinkageScaling scaling = shrunk.shrinkage->scaling(3, 1);
  shrunk.tree_weights.values = scaling.weights;
  shrunk.base_score = scaling.intercepts;
  shrunk.validate_structure();
  const CompactModel compact = to_compact(shrunk);
  for (const data::DMatrix* data : {&rows, &with_base}) {
    const Margins expected = predict_margin(shrunk, *data, Iterations::default_range());
    EXPECT_EQ(bits_of(compact.predict_margin(*data).values), bits_of(expected.values));
  }
}

TEST(CompactPredict, WideSparseRowsAreGatheredNotCopied) {
  // 5,000 columns: each row gathers only the used features' values.
  BoostedModel model = model::testing::stump_model(6, 5000);
  std::vector<RegTree> trees;
  for (std::uint32_t feature : {0U, 4999U, 2500U}) {
    RegTree tree;
    tree.expand(0, SplitSpec::numeric(feature, feature != 2500, 0.5f), -1.0f, 1.0f, 2.0f, 1.0f);
    trees.push_back(std::move(tree));
  }
  model.set_trees(std::move(trees));
  model.validate_structure();
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < 300; ++r) {
    for (const std::uint32_t column : {4999U, 7U, 2500U, 0U}) {
      if ((r + column) % 3 == 0) continue;
      indices.push_back(column);
      values.push_back(static_cast<float>(r % 5) * 0.25f);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix wide = data::DMatrix::from_csr(indptr, indices, values, 5000);
  const Margins expected = predict_margin(model, wide, Iterations::default_range());
  EXPECT_EQ(bits_of(to_compact(model).predict_margin(wide).values), bits_of(expected.values));
}

TEST(CompactPredict, ShapeChecks) {
  const CompactModel compact = to_compact(model::testing::stump_model(2, 3));
  const data::DMatrix narrow = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 1, 2);
  EXPECT_EQ(thrown_display(ErrorKind::DimensionMismatch, [&] { compact.predict_margin(narrow); }),
            thrown_display(ErrorKind::DimensionMismatch, [&] {
              predict_margin(model::testing::stump_model(2, 3), narrow, Iterations::default_range());
            }));
  const data::DMatrix rows = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, 2, 3);
  const data::DMatrix bad_margin = rows.clone().with_base_margin(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  EXPECT_NE(thrown_display(ErrorKind::DimensionMismatch, [&] { compact.predict_margin(bad_margin); })
                .find("prediction base_margin length"),
            std::string::npos);
}

}  // namespace
}  // namespace lorvane::model::compact
