#include "data/quantile.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/fixtures.h"
#include "error.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// 8 × 4, NaN missing; every column has at most 7 distinct values.
std::vector<float> reference_cells() {
  return {
      3.0f, -2.0f,  0.5f,     10.0f,  //
      1.0f, -2.0f,  kNaN,     20.0f,  //
      2.0f, 5.0f,   0.25f,    10.0f,  //
      3.0f, 7.5f,   -1000.0f, 30.0f,  //
      1.0f, 0.0f,   0.5f,     kNaN,   //
      2.5f, -0.1f,  0.5f,     40.0f,  //
      kNaN, 5.0f,   0.001f,   50.0f,  //
      3.0f, 1e4f,   0.25f,    60.0f,
  };
}
const std::vector<float> kReferenceWeights = {1, 2, 0.5f, 1, 3, 1, 1, 2};

std::vector<float> feature_cuts(const HistCuts& cuts, std::size_t f) {
  return {cuts.values.begin() + cuts.ptrs[f], cuts.values.begin() + cuts.ptrs[f + 1]};
}

// Our final cut is (|v| + 1e-5) + v in 32-bit floats, v the largest value;
// XGBoost rounds the same sum from 64 bits, so the two can differ in the last
// bit. Every other cut must match exactly.
void expect_xgboost_cuts(const std::vector<float>& ours, const std::vector<float>& xgboost, float largest,
                         const std::string& label) {
  ASSERT_EQ(ours.size(), xgboost.size()) << label;
  ASSERT_FALSE(ours.empty()) << label;
  for (std::size_t i = 0; i + 1 < ours.size(); ++i) EXPECT_EQ(ours[i], xgboost[i]) << label << ", cut " << i;
  EXPECT_EQ(ours.back(), (std::fabs(largest) + 1e-5f) + largest) << label;
  EXPECT_LE(std::fabs(ours.back() - xgboost.back()), 2 * (std::nextafter(xgboost.back(), 1e30f) - xgboost.back()))
      << label;
}

// Reference cuts from XGBoost 3.2: `xgboost.QuantileDMatrix(X, weight=w,
// max_bin=m).get_quantile_cut()` on the matrix above. XGBoost puts a lower
// bound before each feature's cuts; the cuts proper are the remaining values.
TEST(HistCuts, MatchXGBoostWhenValuesFitTheBudget) {
  const std::vector<std::vector<float>> expected = {
      {2.0f, 2.5f, 3.0f, 6.000010013580322f},
      {-0.1f, 0.0f, 5.0f, 7.5f, 10000.0f, 20000.0f},
      {0.001f, 0.25f, 0.5f, 1.0000100135803223f},
      {20.0f, 30.0f, 40.0f, 50.0f, 60.0f, 120.00000762939453f},
  };
  const std::vector<float> largest = {3.0f, 1e4f, 0.5f, 60.0f};
  const HistCuts plain = HistCuts::from_dmatrix(DMatrix::from_dense_vec(reference_cells(), 8, 4), 256);
  const HistCuts weighted =
      HistCuts::from_dmatrix(DMatrix::from_dense_vec(reference_cells(), 8, 4).with_weights(kReferenceWeights), 256);
  EXPECT_EQ(plain.n_features, 4u);
  EXPECT_EQ(plain.ptrs, (std::vector<std::uint32_t>{0, 4, 10, 14, 20}));
  EXPECT_EQ(plain.categorical, (std::vector<std::uint8_t>{0, 0, 0, 0}));
  for (std::size_t f = 0; f < 4; ++f) {
    expect_xgboost_cuts(feature_cuts(plain, f), expected[f], largest[f], "plain " + std::to_string(f));
    expect_xgboost_cuts(feature_cuts(weighted, f), expected[f], largest[f], "weighted " + std::to_string(f));
  }
  // The one case above where the roundings part: 60 + 60.00001144 is a tie.
  EXPECT_EQ(feature_cuts(plain, 3).back(), 120.0000152587890625f);

  // max_bin = 4: features 0 and 2 have 4 distinct values and still match.
  const HistCuts four = HistCuts::from_dmatrix(DMatrix::from_dense_vec(reference_cells(), 8, 4), 4);
  expect_xgboost_cuts(feature_cuts(four, 0), expected[0], 3.0f, "max_bin 4, feature 0");
  expect_xgboost_cuts(feature_cuts(four, 2), expected[2], 0.5f, "max_bin 4, feature 2");
  for (std::size_t f = 0; f < 4; ++f) EXPECT_LE(four.ptrs[f + 1] - four.ptrs[f], 4u);

  // Row 7 at weight 0 holds the only 1e4 and 60: those values leave the
  // numeric sketches (XGBoost, same call with w[7] = 0).
  std::vector<float> zero_last = kReferenceWeights;
  zero_last[7] = 0.0f;
  const HistCuts dropped =
      HistCuts::from_dmatrix(DMatrix::from_dense_vec(reference_cells(), 8, 4).with_weights(zero_last), 256);
  expect_xgboost_cuts(feature_cuts(dropped, 1), {-0.1f, 0.0f, 5.0f, 7.5f, 15.000009536743164f}, 7.5f, "zero weight 1");
  expect_xgboost_cuts(feature_cuts(dropped, 3), {20.0f, 30.0f, 40.0f, 50.0f, 100.00000762939453f}, 50.0f,
                      "zero weight 3");

  // Compressed rows holding the non-zero cells (XGBoost, the same call on
  // `scipy.sparse.csr_matrix(nan_to_num(X))`: zeros are not stored).
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  const std::vector<float> cells = reference_cells();
  for (std::size_t r = 0; r < 8; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      const float v = cells[r * 4 + c];
      if (!std::isnan(v) && v != 0.0f) {
        indices.push_back(c);
        values.push_back(v);
      }
    }
    indptr.push_back(values.size());
  }
  const HistCuts sparse = HistCuts::from_dmatrix(DMatrix::from_csr(indptr, indices, values, 4), 256);
  expect_xgboost_cuts(feature_cuts(sparse, 1), {-0.1f, 5.0f, 7.5f, 10000.0f, 20000.0f}, 1e4f, "csr 1");
  expect_xgboost_cuts(feature_cuts(sparse, 3), expected[3], 60.0f, "csr 3");
}

TEST(HistCuts, DegenerateAndCategoricalColumns) {
  // Columns: all missing, constant, categorical with 6 categories, categorical
  // with none present, numeric with 6 distinct values.
  const std::vector<float> cells = {
      kNaN, 4.0f, 7.0f, kNaN, 1.0f,  //
      kNaN, 4.0f, 2.0f, kNaN, 2.0f,  //
      kNaN, 4.0f, 0.0f, kNaN, 3.0f,  //
      kNaN, 4.0f, 9.0f, kNaN, 4.0f,  //
      kNaN, 4.0f, 5.0f, kNaN, 5.0f,  //
      kNaN, 4.0f, 3.0f, kNaN, 6.0f,  //
      kNaN, 4.0f, 7.0f, kNaN, 6.0f,
  };
  const std::vector<std::uint8_t> types = {0, 0, 1, 1, 0};
  const std::vector<float> weights = {1, 1, 1, 1, 1, 1, 0};  // the last row: weight 0
  for (std::size_t max_bin : {std::size_t{1}, std::size_t{3}, std::size_t{256}}) {
    const HistCuts cuts = HistCuts::from_dmatrix(
        DMatrix::from_dense_vec(cells, 7, 5).with_feature_types(types).with_weights(weights), max_bin);
    EXPECT_EQ(cuts.categorical, types);
    EXPECT_EQ(feature_cuts(cuts, 0), std::vector<float>{1e-5f});
    EXPECT_EQ(feature_cuts(cuts, 1), std::vector<float>{(4.0f + 1e-5f) + 4.0f});
    // Every category becomes a cut, whatever the budget and the row weights.
    EXPECT_EQ(feature_cuts(cuts, 2), (std::vector<float>{0, 2, 3, 5, 7, 9}));
    EXPECT_EQ(feature_cuts(cuts, 3), std::vector<float>{0.0f});
    const std::vector<float> numeric = feature_cuts(cuts, 4);
    if (max_bin == 1) {
      EXPECT_EQ(numeric, std::vector<float>{(6.0f + 1e-5f) + 6.0f});
    } else {
      EXPECT_LE(numeric.size(), max_bin);
      EXPECT_EQ(numeric.back(), (6.0f + 1e-5f) + 6.0f);
    }
    if (max_bin == 256) {
      EXPECT_EQ(numeric, (std::vector<float>{2, 3, 4, 5, 6, (6.0f + 1e-5f) + 6.0f}));
    }
  }

  // A matrix without columns.
  const HistCuts none = HistCuts::from_dmatrix(DMatrix(3, 0, DenseStorage{}), 256);
  EXPECT_EQ(none.ptrs, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.n_features, 0u);
}

TEST(HistCuts, HessianWeightsStreamingAndSorted) {
  const DMatrix matrix = DMatrix::from_dense_vec(reference_cells(), 8, 4);
  std::vector<float> hess = {0.5f, 1, 1, 2, 0.25f, 1, 1, 0};  // row 7: weight 0
  const HistCuts streamed = HistCuts::from_dmatrix_hessians(matrix, 256, hess, true);
  const HistCuts sorted = HistCuts::from_dmatrix_hessians(matrix, 256, hess, false);
  // Streaming drops the weight-0 values; the sorted run keeps them as entries.
  EXPECT_EQ(feature_cuts(streamed, 1), (std::vector<float>{-0.1f, 0.0f, 5.0f, 7.5f, 15.000009536743164f}));
  EXPECT_EQ(feature_cuts(sorted, 1), (std::vector<float>{-0.1f, 0.0f, 5.0f, 7.5f, 10000.0f, 20000.0f}));
  EXPECT_EQ(feature_cuts(streamed, 0), feature_cuts(sorted, 0));
}

TEST(HistCuts, ThreadCountDoesNotChangeTheTable) {
  // 30,000 × 4 cells with enough distinct values to prune, weighted, one
  // categorical column.
  constexpr std::size_t kRows = 30000;
  std::vector<float> cells(kRows * 4);
  std::vector<float> weights(kRows);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint64_t x = splitmix_at(21, i);
    cells[i] = i % 4 == 3 ? static_cast<float>(x % 40) : (x % 11 == 0 ? kNaN : static_cast<float>(x % 100000) / 7.0f);
  }
  for (std::size_t r = 0; r < kRows; ++r) weights[r] = static_cast<float>(splitmix_at(22, r) % 5) * 0.5f;
  const std::vector<std::uint8_t> types = {0, 0, 0, 1};
  auto build = [&](int threads, int mode) {
    return parallel::with_threads(threads, [&] {
      const DMatrix m = DMatrix::from_dense_vec(cells, kRows, 4).with_feature_types(types).with_weights(weights);
      if (mode == 0) return HistCuts::from_dmatrix(m, 64);
      return HistCuts::from_dmatrix_hessians(m, 64, weights, mode == 1);
    });
  };
  for (int mode : {0, 1, 2}) {
    const HistCuts one = build(1, mode);
    EXPECT_EQ(one.ptrs[1], 64u);
    EXPECT_EQ(one.ptrs[4] - one.ptrs[3], 40u);
    EXPECT_EQ(build(4, mode), one) << "mode " << mode;
  }
}

TEST(HistCuts, BinOf) {
  HistCuts cuts;
  cuts.ptrs = {0, 3, 6, 6};
  cuts.values = {1.0f, 2.0f, 4.0f, 0.0f, 3.0f, 8.0f};
  cuts.categorical = {0, 1, 0};
  cuts.n_features = 3;
  struct Case {
    std::size_t feature;
    float value;
    std::uint32_t bin;
  };
  for (const Case& c : {Case{0, -5.0f, 0}, Case{0, 1.0f, 1}, Case{0, 1.5f, 1}, Case{0, 2.0f, 2}, Case{0, 4.0f, 2},
                        Case{0, 1e30f, 2}, Case{0, kNaN, 0},
                        // categorical: the matching cut, else the first bin
                        Case{1, 0.0f, 3}, Case{1, -0.0f, 3}, Case{1, 3.0f, 4}, Case{1, 8.0f, 5}, Case{1, 5.0f, 3},
                        // a feature without cuts
                        Case{2, 7.0f, 6}}) {
    EXPECT_EQ(cuts.bin_of(c.feature, c.value), c.bin) << "feature " << c.feature << ", value " << c.value;
  }
  EXPECT_THROW(cuts.bin_of(3, 1.0f), InternalError);
}

// The binning search agrees with `bin_of` on categorical features whose cuts
// are small codes (looked up in a table) and on those whose cuts are not
// (searched): negative, fractional, huge or far apart.
TEST(BinSearch, CategoricalBinsEqualBinOf) {
  const std::vector<std::vector<float>> features = {
      {0.0f, 1.0f, 4.0f, 6.0f},  // a table
      {-0.0f, 3.0f},             // a table: -0 is code 0
      {2.0f, 5.0f, 300.0f},      // a table with gaps
      {-1.0f, 2.0f},             // negative
      {0.5f, 3.0f},              // fractional
      {1.0f, 1e7f},              // far past the table bound
      {16777215.0f, 16777216.0f},
      {},                        // no cuts
  };
  HistCuts cuts;
  cuts.n_features = features.size();
  for (const std::vector<float>& f : features) {
    cuts.values.insert(cuts.values.end(), f.begin(), f.end());
    cuts.ptrs.push_back(static_cast<std::uint32_t>(cuts.values.size()));
    cuts.categorical.push_back(1);
  }
  const BinSearch search = BinSearch::build(cuts);
  EXPECT_NE(search.features[0].category_len, 0u);
  EXPECT_NE(search.features[1].category_len, 0u);
  EXPECT_NE(search.features[2].category_len, 0u);
  for (std::size_t f = 3; f < features.size(); ++f) EXPECT_EQ(search.features[f].category_len, 0u) << f;
  const float inf = std::numeric_limits<float>::infinity();
  for (std::size_t f = 0; f < features.size(); ++f) {
    for (const float v : {-inf, -2.0f, -1.0f, -0.5f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f, 2.5f, 3.0f, 4.0f, 5.0f, 6.0f,
                          6.999f, 7.0f, 299.0f, 300.0f, 301.0f, 1e7f, 16777215.0f, 16777216.0f, 1e10f, inf, kNaN}) {
      EXPECT_EQ(search.bin(f, v), cuts.bin_of(f, v)) << "feature " << f << ", value " << v;
    }
  }
}

// A categorical column of small codes gets its distinct values without a
// sort, in the same order and with the same zero as the sorted column gives:
// -0 when any zero is -0.
TEST(HistCuts, CategoryCodesGiveTheSortedDistinctValues) {
  struct Case {
    std::vector<float> column;
    std::vector<float> cuts;
  };
  const Case cases[] = {
      {{3, 0, 7, 3, 0, 1}, {0, 1, 3, 7}},
      {{3, 0, -0.0f, 7}, {-0.0f, 3, 7}},
      {{-0.0f, 5, 0}, {-0.0f, 5}},
      {{2, 1e6f, 2}, {2, 1e6f}},        // past the size bound: sorted
      {{3e7f, 0, -0.0f}, {-0.0f, 3e7f}},  // past 2^24: sorted
      {{4, 4, 4}, {4}},
  };
  const std::vector<std::uint8_t> kOneCategorical = {1};
  for (const Case& c : cases) {
    const std::size_t n = c.column.size();
    const HistCuts cuts =
        HistCuts::from_dmatrix(DMatrix::from_dense_vec(c.column, n, 1).with_feature_types(kOneCategorical), 256);
    const std::vector<float> got = feature_cuts(cuts, 0);
    ASSERT_EQ(got.size(), c.cuts.size()) << c.column.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.cuts[i]))
          << "cut " << i << " of a column starting " << c.column[0];
    }
  }
}

TEST(HistCuts, OffsetsPastU32AreRefused) {
  std::vector<std::uint32_t> ptrs = {0};
  detail::append_cut_offset(ptrs, 4294967295u, 6);
  EXPECT_EQ(ptrs.back(), 4294967295u);
  try {
    detail::append_cut_offset(ptrs, std::size_t{1} << 32, 7);
    FAIL() << "no error";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_STREQ(e.what(), "invalid histogram cuts: feature 7 takes the cut table past 4294967295 values");
  }
}

// 2,000 rows × 600 columns, one in 9 cells missing, weighted rows: more cells
// than the column-major view of a dense matrix holds in one piece.
constexpr std::size_t kWideRows = 2000;
constexpr std::size_t kWideCols = 600;

std::vector<float> wide_cells() {
  std::vector<float> cells(kWideRows * kWideCols);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint64_t x = splitmix_at(41, i);
    cells[i] = x % 9 == 0 ? kNaN : static_cast<float>(x % 5000) / 9.0f - 100.0f;
  }
  return cells;
}

std::vector<float> wide_weights() {
  std::vector<float> weights(kWideRows);
  for (std::size_t r = 0; r < kWideRows; ++r) weights[r] = 0.5f + static_cast<float>(splitmix_at(42, r) % 4);
  return weights;
}

TEST(HistCuts, EveryColumnOfAWideMatrixGetsTheCutsOfTheColumnAlone) {
  const std::vector<float> cells = wide_cells();
  const std::vector<float> weights = wide_weights();
  for (const int threads : {1, 4}) {
    const HistCuts cuts = parallel::with_threads(threads, [&] {
      return HistCuts::from_dmatrix(DMatrix::from_dense_vec(cells, kWideRows, kWideCols).with_weights(weights), 32);
    });
    ASSERT_EQ(cuts.n_features, kWideCols);
    for (const std::size_t j : {std::size_t{0}, std::size_t{1}, std::size_t{299}, kWideCols - 2, kWideCols - 1}) {
      std::vector<float> column(kWideRows);
      for (std::size_t r = 0; r < kWideRows; ++r) column[r] = cells[r * kWideCols + j];
      const HistCuts alone =
          HistCuts::from_dmatrix(DMatrix::from_dense_vec(column, kWideRows, 1).with_weights(weights), 32);
      EXPECT_EQ(feature_cuts(cuts, j), feature_cuts(alone, 0)) << "column " << j << ", " << threads << " threads";
    }
  }
}

TEST(HistCuts, ARequestedCancellationBuildsNothingAndAnIdleOneChangesNothing) {
  const std::vector<float> cells = wide_cells();
  const std::vector<float> weights = wide_weights();
  std::atomic<bool> flag{false};
  const Cancellation cancel(flag);
  for (const bool dense : {true, false}) {
    for (const int mode : {0, 1, 2}) {  // row weights, hessians streamed, hessians sorted
      auto build = [&](int threads, const Cancellation& watch) {
        return parallel::with_threads(threads, [&] {
          const DMatrix m = dense ? DMatrix::from_dense_vec(cells, kWideRows, kWideCols) : fixtures::compressed(cells, kWideCols);
          if (mode == 0) return HistCuts::from_dmatrix(m, 64, watch);
          return HistCuts::from_dmatrix_hessians(m, 64, weights, mode == 1, watch);
        });
      };
      flag.store(false);
      EXPECT_EQ(build(4, cancel), build(4, {})) << dense << " " << mode;
      flag.store(true);
      for (const int threads : {1, 4})
        EXPECT_THROW((void)build(threads, cancel), Cancelled) << dense << " " << mode << " " << threads;
    }
  }
}

// 9,000 rows × 8 columns of the kinds whose cuts a value order keeps or
// sketches again: many values; six values; one value (an indicator); -0, +0
// and 1 (two runs); nothing; category codes; two values in three rows only;
// ten values, each in a tenth of the rows.
constexpr std::size_t kOrderRows = 9000;
constexpr std::size_t kOrderCols = 8;

std::vector<float> order_cells() {
  std::vector<float> cells(kOrderRows * kOrderCols, kNaN);
  for (std::size_t r = 0; r < kOrderRows; ++r) {
    const std::uint64_t x = splitmix_at(51, r);
    float* row = cells.data() + r * kOrderCols;
    row[0] = x % 9 == 0 ? kNaN : static_cast<float>(x % 5000) / 9.0f - 100.0f;
    row[1] = static_cast<float>(x % 6);
    row[2] = x % 3 == 0 ? 1.0f : kNaN;
    row[3] = x % 5 == 0 ? 1.0f : (x % 2 == 0 ? -0.0f : 0.0f);
    row[5] = static_cast<float>((x >> 8) % 31);
    if (r == 10 || r == 4000) row[6] = 2.0f;
    if (r == 8999) row[6] = 3.0f;
    row[7] = static_cast<float>(r % 10);
  }
  return cells;
}

TEST(HistCuts, ValueOrderGivesTheCutsOfTheSortedMode) {
  const std::vector<float> cells = order_cells();
  const std::vector<std::uint8_t> types = {0, 0, 0, 0, 0, 1, 0, 0};
  // Row weights: all positive; a third 0; all 0 but rows 10, 4000 and 5 (so
  // columns of several values have fewer weighing cells than values); all 0;
  // one NaN among positive ones.
  std::vector<std::vector<float>> tables(5, std::vector<float>(kOrderRows));
  for (std::size_t r = 0; r < kOrderRows; ++r) {
    const float w = 0.05f + static_cast<float>(splitmix_at(52, r) % 97) / 16.0f;
    tables[0][r] = w;
    tables[1][r] = r % 3 == 1 ? 0.0f : w;
    tables[2][r] = r == 10 || r == 4000 || r == 5 ? w : 0.0f;
    tables[3][r] = 0.0f;
    tables[4][r] = r == 77 ? kNaN : w;
  }
  for (const bool dense : {true, false}) {
    const DMatrix matrix = (dense ? DMatrix::from_dense_vec(cells, kOrderRows, kOrderCols)
                                  : fixtures::compressed(cells, kOrderCols))
                               .with_feature_types(types);
    for (const std::size_t max_bin : {1, 2, 5, 6, 64, 256}) {
      for (const int threads : {1, 4}) {
        const ValueOrder order = parallel::with_threads(threads, [&] { return ValueOrder::build(matrix, max_bin); });
        // Kept whole: categorical cuts, and numeric columns of at most max_bin values.
        for (const std::size_t j : {1, 2, 3, 4, 5, 6}) {
          const bool kept = order.fixed_ptrs[j + 1] > order.fixed_ptrs[j];
          const std::size_t values = j == 1 ? 6 : j == 2 ? 1 : j == 3 ? 2 : j == 4 ? 0 : 2;
          EXPECT_EQ(kept, j == 5 || values <= max_bin) << j << " " << max_bin;
        }
        // An indicator's cells are dropped; a column of six values keeps them
        // for tables whose zeros leave fewer weighing cells than values.
        EXPECT_EQ(order.cell_ptrs[3], order.cell_ptrs[2]);
        EXPECT_EQ(order.cell_ptrs[2] - order.cell_ptrs[1], kOrderRows);
        for (std::size_t t = 0; t < tables.size(); ++t) {
          const std::string label = std::string(dense ? "dense" : "sparse") + ", max_bin " + std::to_string(max_bin) +
                                    ", " + std::to_string(threads) + " threads, weights " + std::to_string(t);
          const HistCuts expected = HistCuts::from_dmatrix_hessians(matrix, max_bin, tables[t], false);
          const HistCuts cuts = parallel::with_threads(threads, [&] {
            return HistCuts::from_value_order(order, tables[t]);
          });
          EXPECT_TRUE(cuts.identical(expected)) << label;
          EXPECT_EQ(cuts.ptrs, expected.ptrs) << label;
        }
      }
    }
    // With two weighing cells, a column of six values (and one of ten) is
    // pruned by weight: its cuts are not the kept ones.
    const ValueOrder order = ValueOrder::build(matrix, 256);
    const HistCuts scarce = HistCuts::from_value_order(order, tables[2]);
    for (const std::size_t j : {1, 7}) {
      const std::vector<float> kept(order.fixed_values.begin() + static_cast<std::ptrdiff_t>(order.fixed_ptrs[j]),
                                    order.fixed_values.begin() + static_cast<std::ptrdiff_t>(order.fixed_ptrs[j + 1]));
      EXPECT_EQ(kept.size(), j == 1 ? 6u : 10u);
      EXPECT_NE(feature_cuts(scarce, j), kept) << j;
    }
  }
}

TEST(HistCuts, IdenticalComparesTheBitsOfTheCuts) {
  HistCuts a;
  a.ptrs = {0, 2};
  a.values = {0.0f, 1.0f};
  a.categorical = {0};
  a.n_features = 1;
  HistCuts b = a.clone();
  EXPECT_TRUE(a.identical(b));
  b.values[0] = -0.0f;  // equal as a number, another threshold
  EXPECT_FALSE(a.identical(b));
  b = a.clone();
  b.categorical = {1};
  EXPECT_FALSE(a.identical(b));
  b = a.clone();
  b.ptrs = {0, 1};
  b.values = {0.0f};
  EXPECT_FALSE(a.identical(b));
}

}  // namespace
}  // namespace lorvane::data
