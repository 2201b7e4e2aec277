#include "model/compact/mod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "model/compact/compact_fixture.h"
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

// Category sets at both ends of the id range and a dense one of 5,000 levels,
// on features 0 and 1 of `n_features`; feature 2 is numeric.
// A squared-error model of `trees` over `n_features` features, base score 0.5.
BoostedModel squared_error_model(std::vector<RegTree> trees, std::size_t n_features) {
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.5f};
  model.n_features = n_features;
  model.set_trees(std::move(trees));
  model.validate_structure();
  return model;
}

BoostedModel category_set_model(std::size_t n_features) {
  std::vector<std::uint32_t> low(32);
  std::iota(low.begin(), low.end(), 0U);
  const std::vector<std::uint32_t> high{4294966785U, UINT32_MAX, 4294967040U};
  std::vector<std::uint32_t> even;
  for (std::uint32_t id = 0; id < 10000; id += 2) even.push_back(id);
  std::vector<std::uint32_t> levels(5000);
  std::iota(levels.begin(), levels.end(), 0U);
  const std::vector<std::uint32_t> mixed{UINT32_MAX, 0, 32, 31};

  RegTree first;
  const auto [low_in, low_out] = first.expand(0, SplitSpec::categorical(0, true, low), 0.0f, 1.0f, 0.0f, 1.0f);
  first.expand(low_in, SplitSpec::numeric(2, false, 0.5f), 1.0f, 1.0f, 2.0f, 1.0f);
  first.expand(low_out, SplitSpec::categorical(0, false, high), 4.0f, 1.0f, 8.0f, 1.0f);
  RegTree second;
  const auto [even_in, even_out] = second.expand(0, SplitSpec::categorical(1, false, even), 0.0f, 1.0f, 0.0f, 1.0f);
  second.expand(even_in, SplitSpec::categorical(1, true, levels), 16.0f, 1.0f, 32.0f, 1.0f);
  second.expand(even_out, SplitSpec::categorical(0, true, mixed), 64.0f, 1.0f, 128.0f, 1.0f);
  std::vector<RegTree> trees;
  trees.push_back(std::move(first));
  trees.push_back(std::move(second));
  return squared_error_model(std::move(trees), n_features);
}

TEST(CompactPredict, CategorySetsAtBothEndsOfTheIdRange) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  // Feature 0: in and out of {0..31}, the ids near 2^32 (floats there are 256
  // apart: 4294966785 is not one, and 2^32 or more saturates to 2^32 - 1),
  // and values that are no category.
  const std::vector<float> first_values{0.0f,  -0.0f,         31.0f,         31.9f,         32.0f,
                                        1.0f,  -1.0f,         -tiny,         tiny,          kNaN,
                                        5e9f,  4294967296.0f, 4294967040.0f, 4294966784.0f, 4294966528.0f,
                                        big,   -big,          -4294967296.0f};
  const std::vector<float> third_values{0.25f, 0.75f, kNaN, 0.5f};
  const std::size_t n_rows = 3000;
  std::vector<float> cells;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Feature 1 sweeps the dense sets' range and past it, odd and even ids,
    // with fractions, and now and then a value that is no category.
    float second = static_cast<float>((r * 7) % 10010) + (r % 3 == 0 ? 0.5f : 0.0f);
    if (r % 41 == 0) second = kNaN;
    if (r % 43 == 0) second = -0.0f;
    if (r % 47 == 0) second = -3.0f;
    if (r % 53 == 0) second = 1e10f;
    cells.push_back(first_values[r % first_values.size()]);
    cells.push_back(second);
    cells.push_back(third_values[r % third_values.size()]);
  }
  const BoostedModel model = category_set_model(3);
  const CompactModel compact = to_compact(model);
  const data::DMatrix dense = data::DMatrix::from_dense_vec(cells, n_rows, 3);
  const Margins expected = predict_margin(model, dense, Iterations::default_range());
  EXPECT_EQ(bits_of(compact.predict_margin(dense).values), bits_of(expected.values));
  // Rows read through a row block (a missing-value marker) walk alike.
  std::vector<float> marked = cells;
  for (float& cell : marked) cell = std::isnan(cell) ? -7.0f : cell;
  const data::DMatrix with_marker = data::DMatrix::from_dense_with_missing(marked, n_rows, 3, -7.0f);
  EXPECT_EQ(bits_of(compact.predict_margin(with_marker).values), bits_of(expected.values));

  // Rows of 5,000 columns, gathered by map entry.
  const BoostedModel wide_model = category_set_model(5000);
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::uint32_t column = 0; column < 3; ++column) {
      const float cell = cells[r * 3 + column];
      if (std::isnan(cell)) continue;
      indices.push_back(column);
      values.push_back(cell);
    }
    indptr.push_back(indices.size());
  }
  const data::DMatrix wide = data::DMatrix::from_csr(indptr, indices, values, 5000);
  const Margins wide_expected = predict_margin(wide_model, wide, Iterations::default_range());
  EXPECT_EQ(bits_of(to_compact(wide_model).predict_margin(wide).values), bits_of(wide_expected.values));
  EXPECT_EQ(bits_of(wide_expected.values), bits_of(expected.values));

  // Rows by hand (x0, x1, x2, margin): -0.0 and tiny values are category 0,
  // 31.9 is 31, 2^32 and past it are 2^32 - 1, values below zero are in no set.
  const float table[][4] = {
      {0.0f, 2.0f, 0.25f, 17.5f},          {-0.0f, 4998.0f, 0.75f, 18.5f},
      {31.9f, 5000.0f, kNaN, 34.5f},       {32.0f, 9998.5f, 0.25f, 40.5f},
      {4294967296.0f, 3.0f, 0.0f, 68.5f},  {4294967040.0f, 10000.0f, 0.0f, 132.5f},
      {4294966784.0f, -0.0f, 0.0f, 24.5f}, {-1.0f, -3.0f, 0.0f, 136.5f},
      {kNaN, kNaN, 0.25f, 65.5f},          {5e9f, 1e10f, 0.75f, 68.5f},
      {-tiny, 4999.0f, 0.0f, 136.5f},      {tiny, 1.0f, 0.75f, 66.5f},
  };
  std::vector<float> by_hand;
  std::vector<float> margins;
  for (const auto& row : table) {
    by_hand.insert(by_hand.end(), row, row + 3);
    margins.push_back(row[3]);
  }
  const data::DMatrix hand_rows = data::DMatrix::from_dense_vec(by_hand, margins.size(), 3);
  EXPECT_EQ(compact.predict_margin(hand_rows).values, margins);
  EXPECT_EQ(predict_margin(model, hand_rows, Iterations::default_range()).values, margins);
}

// Two heap trees with leaves at more than one depth (so they are stored
// incomplete) over three features, `features` in ascending order, the map's
// entries 0 to 2: the second is categorical with bitsets beside sorted sets
// (ids too far apart for a bitset), the third numeric, and the first
// categorical, its first set sorted, or numeric. Splits send missing values
// left, right, or by turns.
enum class Defaults { kLeft, kRight, kMixed };

BoostedModel incomplete_heap_model(Defaults defaults, bool categorical_first, std::array<std::uint32_t, 3> features,
                                   std::size_t n_features) {
  int split = 0;
  const auto next_default = [&] {
    return defaults == Defaults::kLeft || (defaults == Defaults::kMixed && split++ % 2 == 0);
  };
  const std::vector<std::uint32_t> sorted_low{0, 1000};
  const std::vector<std::uint32_t> sorted_wide{1, 4000};
  const std::vector<std::uint32_t> sorted_mid{5, 900};
  const std::vector<std::uint32_t> bitset_small{1, 2, 3, 7, 40};
  const std::vector<std::uint32_t> bitset_low{0, 1, 2, 3, 31, 32};
  std::vector<std::uint32_t> bitset_even;
  for (std::uint32_t id = 0; id < 64; id += 2) bitset_even.push_back(id);
  const auto on_first = [&](const std::vector<std::uint32_t>& ids, float threshold) {
    return categorical_first ? SplitSpec::categorical(features[0], next_default(), ids)
                             : SplitSpec::numeric(features[0], next_default(), threshold);
  };
  const auto on_second = [&](const std::vector<std::uint32_t>& ids) {
    return SplitSpec::categorical(features[1], next_default(), ids);
  };

  // A leaf at depth 1 beside leaves at depth 3.
  RegTree first;
  const auto [leaf, right] = first.expand(0, on_first(sorted_low, 1.5f), 1.0f, 1.0f, 0.0f, 1.0f);
  const auto [small_in, small_out] = first.expand(right, on_second(bitset_small), 0.0f, 1.0f, 0.0f, 1.0f);
  first.expand(small_in, SplitSpec::numeric(features[2], next_default(), 0.5f), 2.0f, 1.0f, 3.0f, 1.0f);
  first.expand(small_out, on_second(sorted_mid), 4.0f, 1.0f, 5.0f, 1.0f);
  // Leaves at depths 2 and 3.
  RegTree second;
  const auto [below, above] =
      second.expand(0, SplitSpec::numeric(features[2], next_default(), -0.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  const auto [low_in, low_out] = second.expand(below, on_first(bitset_low, 1.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  second.expand(low_in, on_second(bitset_even), 0.5f, 1.0f, 0.25f, 1.0f);
  second.expand(low_out, on_second(sorted_wide), 0.75f, 1.0f, 8.0f, 1.0f);
  const auto [wide_in, wide_out] = second.expand(above, on_second(sorted_wide), 16.0f, 1.0f, 0.0f, 1.0f);
  second.expand(wide_out, on_first(sorted_low, 1.5f), 32.0f, 1.0f, 64.0f, 1.0f);
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.5f};
  model.n_features = n_features;
  model.set_trees({std::move(first), std::move(second)});
  model.tree_weights.values = std::vector<float>{1.0f, 0.5f};
  model.validate_structure();
  return model;
}

TEST(CompactPredict, IncompleteHeapsWithCategorySetsAndMissingValues) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  // Members and near misses of every set, thresholds met exactly, -0.0,
  // values that are no category (below zero, 2^30 and past 2^32), missing.
  const std::vector<float> first_values{0.0f,  -0.0f,  1000.0f, 1000.5f, 999.9f, 2.0f,          3.9f,
                                        4.0f,  1.5f,   1.49f,   -1.0f,   -1.01f, kNaN,          5e9f,
                                        -tiny, tiny,   big,     -big,    32.0f,  1073741824.0f, 4294967296.0f,
                                        31.5f, 16.0f};
  const std::vector<float> second_values{1.0f,  2.0f,  3.0f,  7.0f,          40.0f,  40.5f, 5.0f,   900.0f,
                                         4000.0f, kNaN, -0.0f, -3.0f,        0.0f,   4.0f,  62.0f,  62.9f,
                                         64.0f, 1e10f, 4294967296.0f, 31.99f, 32.0f, 63.0f, kNaN,   899.5f,
                                         -tiny, big,   1.0f,  6.0f,          4001.0f};
  const std::vector<float> third_values{0.25f, 0.75f, 0.5f, kNaN, -0.0f, 0.0f, -1.0f, -tiny};
  const std::size_t n_rows = 300;
  std::vector<std::array<float, 3>> cells;
  for (std::size_t r = 0; r < n_rows; ++r) {
    cells.push_back({first_values[r % first_values.size()], second_values[(r * 7) % second_values.size()],
                     third_values[(r / 7) % third_values.size()]});
  }
  // The used features lie away from their entry's index, among unused columns
  // holding 7 (a walk reading the wrong column sees it): 5 columns read in
  // place or through a row block, 5,000 gathered by entry.
  constexpr std::array<std::uint32_t, 3> kNarrow{1, 3, 4};
  constexpr std::array<std::uint32_t, 3> kWide{2, 2500, 4999};

  for (const Defaults defaults : {Defaults::kLeft, Defaults::kRight, Defaults::kMixed}) {
    for (const bool categorical_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "defaults " << static_cast<int>(defaults) << ", first feature "
                                        << (categorical_first ? "categorical" : "numeric"));
      const BoostedModel model = incomplete_heap_model(defaults, categorical_first, kNarrow, 5);
      const BoostedModel wide_model = incomplete_heap_model(defaults, categorical_first, kWide, 5000);
      const CompactModel compact = to_compact(model);
      const CompactModel wide_compact = to_compact(wide_model);
      ASSERT_EQ(compact.widths().mode, static_cast<std::uint32_t>(defaults));
      for (const CompactModel* walked : {&compact, &wide_compact}) {
        for (const TreeLayout& layout : walked->layouts()) {
          ASSERT_EQ(layout.preorder, 0);
          ASSERT_EQ(layout.complete, 0);
        }
      }
      for (const std::size_t count : {1U, 15U, 16U, 17U, 300U}) {
        SCOPED_TRACE(::testing::Message() << count << " rows");
        std::vector<float> narrow(count * 5, 7.0f);
        std::vector<std::uint64_t> indptr{0};
        std::vector<std::uint32_t> indices;
        std::vector<float> values;
        for (std::size_t r = 0; r < count; ++r) {
          for (std::size_t k = 0; k < 3; ++k) narrow[r * 5 + kNarrow[k]] = cells[r][k];
          indices.push_back(0);
          values.push_back(7.0f);
          for (std::size_t k = 0; k < 3; ++k) {
            if (std::isnan(cells[r][k])) continue;
            indices.push_back(kWide[k]);
            values.push_back(cells[r][k]);
          }
          indptr.push_back(indices.size());
        }
        const data::DMatrix dense = data::DMatrix::from_dense_vec(narrow, count, 5);
        const Margins expected = predict_margin(model, dense, Iterations::default_range());
        EXPECT_EQ(bits_of(compact.predict_margin(dense).values), bits_of(expected.values));
        std::vector<float> marked = narrow;
        for (float& cell : marked) cell = std::isnan(cell) ? -7.0f : cell;
        const data::DMatrix with_marker = data::DMatrix::from_dense_with_missing(marked, count, 5, -7.0f);
        EXPECT_EQ(bits_of(compact.predict_margin(with_marker).values), bits_of(expected.values));
        const data::DMatrix wide = data::DMatrix::from_csr(indptr, indices, values, 5000);
        const Margins wide_expected = predict_margin(wide_model, wide, Iterations::default_range());
        EXPECT_EQ(bits_of(wide_compact.predict_margin(wide).values), bits_of(wide_expected.values));
        EXPECT_EQ(bits_of(wide_expected.values), bits_of(expected.values));
      }
    }
  }
}

// A file whose 1,024 sets each name ids near 2^32 (as a hostile file may):
// laid out by id, every set would take 2^27 words; the layout stays within a
// small multiple of the listed ids, and the model predicts.
TEST(CompactPredict, HugeCategoryIdsCostNoMoreThanTheirLists) {
  constexpr std::uint64_t kSets = 1024;
  testing::HeaderFields header{.n_features = 1, .n_trees = 2, .entries = 1, .max_dictionary = kSets, .leaves = 4,
                               .depth_width = 1};
  // Categorical entry: 32-bit ids, 1,024 sets, lengths of 2 bits. Set s is
  // {s, 4294967040 - 256 s, 2^32 - 1}.
  testing::Bits bits = header.write().add(3, 2).add(5, 3).add(kSets - 1, 10).add(2, 6);
  for (std::uint64_t s = 0; s < kSets; ++s) {
    bits.add(3, 2).add(s, 32).add(4294967040U - 256 * s, 32).add(UINT32_MAX, 32);
  }
  bits.f32(-1.0f).f32(1.0f).f32(-10.0f).f32(10.0f);
  // Two complete stumps (missing values left): set 0 to leaves 0 and 1, the
  // last set to leaves 2 and 3.
  bits.add(0, 1).add(1, 1).add(1, 1).add(0, 10).add(0, 2).add(1, 2);
  bits.add(0, 1).add(1, 1).add(1, 1).add(kSets - 1, 10).add(2, 2).add(3, 2);
  const CompactModel model = CompactModel::decode(testing::compact_file(bits));

  const std::size_t listed = 3 * kSets;
  EXPECT_LE(model.category_words().size(), tree::kBitsetWordsPerId * listed + tree::kBitsetSlackWords * kSets);
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> rows{5e9f, 4294967296.0f, big, 1023.5f, 4294705152.0f, 0.0f, -0.0f, 4294967040.0f,
                                -1.0f, kNaN,           1.0f};
  const std::vector<float> expected{-10.5f, -10.5f, -10.5f, -8.5f, -8.5f, 9.5f, 9.5f, 9.5f, 11.5f, -10.5f, 11.5f};
  EXPECT_EQ(model.predict_margin(data::DMatrix::from_dense_vec(rows, rows.size(), 1)).values, expected);
}

TEST(CompactPredict, HeadersClaimingLargerDictionariesBuyNoLargerTables) {
  // One categorical entry holding one set, {3}, and a stump on it; the first
  // header says so, the second claims dictionaries of 65,536 items, which
  // widens every threshold field to 16 bits.
  const auto file = [](std::uint64_t max_dictionary, std::uint32_t threshold_bits) {
    testing::HeaderFields header{.n_features = 1, .n_trees = 1, .entries = 1, .max_dictionary = max_dictionary,
                                 .leaves = 2, .depth_width = 1};
    testing::Bits bits = header.write().add(3, 2).add(5, 3).add(0, threshold_bits).add(2, 6);
    bits.add(1, 2).add(3, 32);
    bits.f32(-1.0f).f32(1.0f);
    bits.add(0, 1).add(1, 1).add(1, 1).add(0, threshold_bits).add(0, 1).add(1, 1);
    return testing::compact_file(bits);
  };
  const CompactModel honest = CompactModel::decode(file(1, 0));
  const CompactModel claiming = CompactModel::decode(file(65536, 16));
  EXPECT_LE(claiming.keyed_table_words(), honest.keyed_table_words() + 4096);

  const std::vector<float> rows{3.0f, 3.5f, 4.0f, kNaN, -1.0f, 0.0f};
  const data::DMatrix data = data::DMatrix::from_dense_vec(rows, rows.size(), 1);
  EXPECT_EQ(claiming.predict_margin(data).values, honest.predict_margin(data).values);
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


// Random trees of one shape over a numeric feature with `n_thresholds`
// distinct thresholds and two categorical features (sets of ids below 70,
// with `far_ids` some also holding kFarId), missing values sent by `defaults`.
constexpr std::uint32_t kFarId = 50'000'000;
enum class Shape { kComplete, kIncomplete, kChains, kOneWideTree };

BoostedModel random_model(Shape shape, Defaults defaults, std::uint32_t n_thresholds, bool far_ids,
                          std::uint64_t seed) {
  std::uint64_t state = seed;
  const auto draw = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  int split_count = 0;
  const auto next_default = [&] {
    return defaults == Defaults::kLeft || (defaults == Defaults::kMixed && split_count++ % 2 == 0);
  };
  // A categorical `SplitSpec` points into `ids`, which lives until the next split.
  std::vector<std::uint32_t> ids;
  const auto next_split = [&]() -> SplitSpec {
    const std::uint64_t kind = draw(3);
    if (kind == 0) {
      return SplitSpec::numeric(0, next_default(), static_cast<float>(draw(n_thresholds)) * 0.25f - 8.0f);
    }
    ids.clear();
    const std::uint64_t n_ids = 1 + draw(40);
    for (std::uint64_t i = 0; i < n_ids; ++i) ids.push_back(static_cast<std::uint32_t>(draw(70)));
    if (far_ids && draw(4) == 0) ids.push_back(kFarId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return SplitSpec::categorical(kind == 1 ? 1 : 2, next_default(), ids);
  };
  const auto leaf_value = [&] { return static_cast<float>(draw(1000)) * 0.125f - 60.0f; };

  std::vector<RegTree> trees;
  const std::size_t n_trees = shape == Shape::kOneWideTree ? 1 : 12;
  for (std::size_t t = 0; t < n_trees; ++t) {
    RegTree tree;
    std::vector<std::pair<tree::NodeId, std::uint32_t>> open{{0, 0}};  // leaves that may split, with depth
    const std::uint32_t depth = shape == Shape::kChains ? 12 : 5;
    std::size_t splits = shape == Shape::kOneWideTree ? 4000 : (std::size_t{1} << depth) - 1;
    while (splits > 0 && !open.empty()) {
      const std::size_t pick = shape == Shape::kChains || shape == Shape::kOneWideTree
                                   ? static_cast<std::size_t>(draw(open.size()))
                                   : 0;
      const auto [node, at] = open[pick];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
      if (shape == Shape::kIncomplete && at > 0 && draw(4) == 0) continue;
      const auto [left, right] = tree.expand(node, next_split(), leaf_value(), 1.0f, leaf_value(), 1.0f);
      --splits;
      if (shape != Shape::kOneWideTree && at + 1 >= depth) continue;
      // A chain grows on one side only.
      const bool grow_left = shape != Shape::kChains || draw(2) == 0;
      if (grow_left || shape != Shape::kChains) open.push_back({left, at + 1});
      if (!grow_left || shape != Shape::kChains) open.push_back({right, at + 1});
    }
    trees.push_back(std::move(tree));
  }
  return squared_error_model(std::move(trees), 3);
}

// Every tree layout, with slots narrow and wide (a wide tree's right-child
// offsets and thousands of thresholds), sets of ids near zero and far from it
// (which no table by id may take), under each missing-value mode: the
// compact walk agrees bit for bit with the full model on rows of members, near
// misses, ids past every set, values that are no category, and missing values.
// `count` rows of a numeric feature and two categorical ones, their values
// drawn in turn from `numeric` and `categories` (with fractions and offsets
// mixed in).
data::DMatrix mixed_rows(std::size_t count, const std::vector<float>& numeric, const std::vector<float>& categories) {
  std::vector<float> cells;
  for (std::size_t r = 0; r < count; ++r) {
    cells.push_back(numeric[r % numeric.size()] + static_cast<float>(r % 5) * 0.25f);
    cells.push_back(categories[(r * 7) % categories.size()]);
    cells.push_back(categories[(r * 5 + 3) % categories.size()] + static_cast<float>(r % 3));
  }
  return data::DMatrix::from_dense_vec(cells, count, 3);
}

TEST(CompactPredict, RandomTreesOfEveryLayoutAgreeWithTheFullModel) {
  const std::vector<float> numeric{-8.0f, -7.9f, 0.0f, -0.0f, 3.25f, 3.3f, 1e9f, -1e9f, kNaN, 500.0f, 1023.75f};
  const std::vector<float> categories{0.0f, 1.0f, 2.5f, 31.0f, 32.0f, 33.0f, 63.0f, 64.0f, 69.0f, 70.0f,
                                      500.0f, -1.0f, kNaN, 1e10f, 17.0f, 45.0f, -0.0f, 8.0f, 5e7f};
  struct Case {
    Shape shape;
    std::uint32_t n_thresholds;
    bool far_ids;
  };
  const Case cases[] = {{Shape::kComplete, 40, false},   {Shape::kIncomplete, 40, false}, {Shape::kChains, 40, false},
                        {Shape::kChains, 5000, false},   {Shape::kOneWideTree, 4000, false},
                        {Shape::kComplete, 40, true},    {Shape::kIncomplete, 40, true}, {Shape::kChains, 40, true}};
  for (const Case& c : cases) {
    for (const Defaults defaults : {Defaults::kLeft, Defaults::kRight, Defaults::kMixed}) {
      SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(c.shape) << ", thresholds "
                                        << c.n_thresholds << (c.far_ids ? ", far ids" : "") << ", defaults "
                                        << static_cast<int>(defaults));
      const BoostedModel model =
          random_model(c.shape, defaults, c.n_thresholds, c.far_ids, 17 + static_cast<std::uint64_t>(c.shape));
      const CompactModel compact = to_compact(model);
      ASSERT_EQ(compact.widths().mode, static_cast<std::uint32_t>(defaults));
      std::size_t incomplete_heaps = 0;
      for (const TreeLayout& layout : compact.layouts()) {
        if (c.shape == Shape::kComplete) {
          ASSERT_TRUE(layout.preorder == 0 && layout.complete != 0);
        }
        if (c.shape == Shape::kChains || c.shape == Shape::kOneWideTree) {
          ASSERT_NE(layout.preorder, 0);
        }
        // Slots past 25 bits, which no 32-bit load from their first byte holds.
        if (c.shape == Shape::kOneWideTree) {
          ASSERT_GT(compact.widths().preorder_slot(layout.count), 25U);
        }
        incomplete_heaps += layout.preorder == 0 && layout.complete == 0 ? 1 : 0;
      }
      if (c.shape == Shape::kIncomplete) {
        ASSERT_GT(incomplete_heaps, 0U);
      }
      for (const std::size_t count : {1U, 15U, 16U, 17U, 300U}) {
        SCOPED_TRACE(::testing::Message() << count << " rows");
        const data::DMatrix dense = mixed_rows(count, numeric, categories);
        const Margins expected = predict_margin(model, dense, Iterations::default_range());
        EXPECT_EQ(bits_of(compact.predict_margin(dense).values), bits_of(expected.values));
      }
    }
  }
}

// A tree over a numeric feature 0 and categorical features 1 and 2 (sets of
// ids below 40): full to `depth` levels, with some branches stopped early
// when `ragged`, or a chain stepping left or right at random.
RegTree small_id_tree(std::uint32_t depth, bool ragged, bool chain, Defaults defaults, std::uint64_t seed) {
  std::uint64_t state = seed;
  const auto draw = [&](std::uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  // A categorical `SplitSpec` points into `ids`, which lives until the next split.
  std::vector<std::uint32_t> ids;
  const auto split = [&]() -> SplitSpec {
    const bool left = defaults == Defaults::kLeft || (defaults == Defaults::kMixed && draw(2) == 0);
    const std::uint64_t kind = draw(3);
    if (kind == 0) return SplitSpec::numeric(0, left, static_cast<float>(draw(20)) * 0.5f - 5.0f);
    ids.clear();
    for (std::uint64_t i = 0, n = 1 + draw(12); i < n; ++i) ids.push_back(static_cast<std::uint32_t>(draw(40)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return SplitSpec::categorical(kind == 1 ? 1 : 2, left, ids);
  };
  const auto value = [&] { return static_cast<float>(draw(1000)) * 0.125f - 60.0f; };
  RegTree tree;
  std::vector<std::pair<tree::NodeId, std::uint32_t>> open{{0, 0}};
  while (!open.empty()) {
    const auto [node, at] = open.back();
    open.pop_back();
    if (at >= depth || (ragged && at > 0 && draw(4) == 0)) continue;
    const auto [left, right] = tree.expand(node, split(), value(), 1.0f, value(), 1.0f);
    if (!chain || draw(2) == 0) open.push_back({left, at + 1});
    if (!chain || open.empty() || open.back().first != left) open.push_back({right, at + 1});
  }
  return tree;
}

// Runs of one to five neighbouring trees of one layout, complete heaps of
// three depths, incomplete heaps and preorder chains in one model: each tree
// adds the leaf the full model reaches, however the walk groups neighbours.
TEST(CompactPredict, NeighbouringTreesOfMixedLayoutsAgreeWithTheFullModel) {
  const std::vector<float> numeric{-8.0f, -4.9f, 0.0f, -0.0f, 3.5f, kNaN, 1e9f, -1.5f};
  const std::vector<float> categories{0.0f, 1.0f, 2.5f, 31.0f, 33.0f, 39.0f, 40.0f, kNaN, -1.0f, 1e10f, 17.0f};
  for (const Defaults defaults : {Defaults::kLeft, Defaults::kRight, Defaults::kMixed}) {
    SCOPED_TRACE(::testing::Message() << "defaults " << static_cast<int>(defaults));
    // 0: complete heap of depth 5; 1: incomplete heap; 2: chain; 3: depth 1; 4: depth 3.
    const std::vector<int> pattern{0, 1, 1, 2, 2, 2, 0, 0, 0, 0, 0, 3, 0, 3, 3, 1, 1, 1, 1, 2, 0, 4, 4, 1, 2, 3};
    std::vector<RegTree> trees;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const int kind = pattern[i];
      const std::uint32_t depth = kind == 2 ? 12 : kind == 3 ? 1 : kind == 4 ? 3 : 5;
      trees.push_back(small_id_tree(depth, kind == 1, kind == 2, defaults, 31 + i));
    }
    const BoostedModel model = squared_error_model(std::move(trees), 3);
    const CompactModel compact = to_compact(model);
    for (const std::size_t count : {5U, 16U, 17U, 300U}) {
      const data::DMatrix dense = mixed_rows(count, numeric, categories);
      const Margins expected = predict_margin(model, dense, Iterations::default_range());
      EXPECT_EQ(bits_of(compact.predict_margin(dense).values), bits_of(expected.values)) << count << " rows";
    }
  }
}

// Every NaN is a missing value whatever its sign and payload (some share
// their bits with the values a walk lays out for categories), and the
// largest floats and denormals are values: each layout under each mode
// agrees bit for bit with the full model on rows of them, in numeric and
// categorical features alike.
TEST(CompactPredict, NaNsOfEveryPayloadAreMissing) {
  std::vector<float> odd;
  for (const std::uint32_t bits : {0x7FC00000U, 0xFFC00000U, 0xFF800001U, 0xFF800002U, 0xFF800041U, 0x7F800001U,
                                   0xFFFFFFFFU, 0x7FFFFFFFU, 0xFFC00005U, 0xFF7FFFFFU,
                                   0x7F7FFFFFU, 0x80000000U, 0x00000001U, 0x80000001U}) {
    odd.push_back(std::bit_cast<float>(bits));
  }
  const std::vector<float> plain{0.0f, 2.0f, 33.0f, -8.0f, 64.0f, 1.5f, 9.0f};
  for (const Shape shape : {Shape::kComplete, Shape::kIncomplete, Shape::kChains}) {
    for (const Defaults defaults : {Defaults::kLeft, Defaults::kRight, Defaults::kMixed}) {
      SCOPED_TRACE(::testing::Message() << "shape " << static_cast<int>(shape) << ", defaults "
                                        << static_cast<int>(defaults));
      std::vector<RegTree> trees;
      for (std::uint64_t t = 0; t < 6; ++t) {
        trees.push_back(small_id_tree(shape == Shape::kChains ? 12 : 5, shape == Shape::kIncomplete,
                                      shape == Shape::kChains, defaults, 91 + t));
      }
      const BoostedModel model = squared_error_model(std::move(trees), 3);
      const CompactModel compact = to_compact(model);
      for (const std::size_t count : {16U, 17U, 300U}) {
        std::vector<float> cells;
        for (std::size_t r = 0; r < count; ++r) {
          // Each feature takes an odd value in turn, the others plain ones.
          for (std::size_t f = 0; f < 3; ++f) {
            cells.push_back((r / odd.size()) % 3 == f ? odd[r % odd.size()] : plain[(r + f) % plain.size()]);
          }
        }
        const data::DMatrix dense = data::DMatrix::from_dense_vec(cells, count, 3);
        const Margins expected = predict_margin(model, dense, Iterations::default_range());
        EXPECT_EQ(bits_of(compact.predict_margin(dense).values), bits_of(expected.values)) << count << " rows";
      }
    }
  }
}

}  // namespace
}  // namespace lorvane::model::compact
