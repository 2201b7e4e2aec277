#include "data/ghist.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "data/fixtures.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kMissing = 0xFFFFFFFFu;

std::vector<std::uint32_t> ids_of(const BinIds& bins) {
  std::vector<std::uint32_t> out(bins.size());
  for (std::size_t i = 0; i < bins.size(); ++i) out[i] = bins[i];
  return out;
}

// Numeric features with 16, 17 and 33 cuts (the edges of the 16-wide groups)
// and a categorical feature with categories 1, 4, 6.
HistCuts group_edge_cuts() {
  HistCuts cuts;
  cuts.n_features = 4;
  cuts.categorical = {0, 0, 0, 1};
  for (std::size_t n : {16, 17, 33}) {
    for (std::size_t i = 0; i < n; ++i) cuts.values.push_back(static_cast<float>(i) * 2.0f);
    cuts.ptrs.push_back(static_cast<std::uint32_t>(cuts.values.size()));
  }
  for (float c : {1.0f, 4.0f, 6.0f}) cuts.values.push_back(c);
  cuts.ptrs.push_back(static_cast<std::uint32_t>(cuts.values.size()));
  return cuts;
}

// Rows of values around every cut (below, equal, between, above), one in 7
// cells missing from row 70 on, so the first 64-row block has no missing cell.
std::vector<float> group_edge_cells(std::size_t n_rows) {
  std::vector<float> cells;
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < 3; ++f) {
      const std::size_t k = (r * 3 + f * 5) % 72;
      cells.push_back(static_cast<float>(k) - 3.0f + (k % 3 == 0 ? 0.5f : 0.0f));
    }
    cells.push_back(static_cast<float>(r % 8));  // categories, some not among the cuts
  }
  for (std::size_t i = 70 * 4; i < cells.size(); i += 7) cells[i] = kNaN;
  return cells;
}

// Every present cell's id equals `bin_of`, row after row in storage order.
void expect_ids_match_bin_of(const GHistIndex& index, const DMatrix& matrix) {
  std::vector<std::uint32_t> expected;
  std::vector<std::uint64_t> row_ptr = {0};
  for (std::size_t r = 0; r < matrix.n_rows(); ++r) {
    matrix.for_each_in_row(r, [&](std::size_t c, float v) { expected.push_back(index.cuts.bin_of(c, v)); });
    row_ptr.push_back(expected.size());
  }
  EXPECT_EQ(ids_of(index.bins), expected);
  EXPECT_EQ(index.row_ptr, row_ptr);
}

TEST(GHistIndex, DenseMatrixBinsLikeBinOf) {
  const std::vector<float> cells = group_edge_cells(64);
  const DMatrix matrix = DMatrix::from_dense_vec(cells, 64, 4);
  const GHistIndex index = GHistIndex::from_dmatrix(matrix, group_edge_cuts());
  expect_ids_match_bin_of(index, matrix);
  EXPECT_TRUE(index.dense);
  EXPECT_TRUE(index.bins.is_narrow());
  for (std::size_t r = 0; r <= 64; ++r) EXPECT_EQ(index.row_ptr[r], r * 4);
  ASSERT_TRUE(index.feature_major.has_value());
  EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Full);
  for (std::size_t r = 0; r < 64; ++r)
    for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(index.feature_major->bins[f * 64 + r], index.bins[r * 4 + f]);

  // Spot checks of the bin rule: equal to a cut goes to the next bin, above
  // the last cut to the last bin, below the first to the first, an unknown
  // category to the feature's first bin.
  const HistCuts& cuts = index.cuts;
  EXPECT_EQ(cuts.bin_of(0, -3.0f), 0u);
  EXPECT_EQ(cuts.bin_of(0, 2.0f), 2u);
  EXPECT_EQ(cuts.bin_of(0, 1e9f), 15u);
  EXPECT_EQ(cuts.bin_of(2, 32.0f), 16u + 17u + 17u);
  EXPECT_EQ(cuts.bin_of(3, 5.0f), 66u);
}

TEST(GHistIndex, MissingCellsAndMarkers) {
  const std::vector<float> cells = group_edge_cells(200);
  const DMatrix matrix = DMatrix::from_dense_vec(cells, 200, 4);
  const GHistIndex index = GHistIndex::from_dmatrix(matrix, group_edge_cuts());
  expect_ids_match_bin_of(index, matrix);
  EXPECT_FALSE(index.dense);
  ASSERT_TRUE(index.feature_major.has_value());
  EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Marked);
  for (std::size_t r = 0; r < 200; ++r) {
    for (std::size_t f = 0; f < 4; ++f) {
      const std::optional<float> v = matrix.get(r, f);
      EXPECT_EQ(index.feature_major->bins[f * 200 + r], v ? index.cuts.bin_of(f, *v) : 0xFFFFu) << r << ", " << f;
    }
  }

  // A non-NaN marker: cells equal to -999 are missing, NaN is refused at input.
  std::vector<float> marked = cells;
  for (float& v : marked)
    if (std::isnan(v)) v = -999.0f;
  const DMatrix with_marker = DMatrix::from_dense_with_missing(marked, 200, 4, -999.0f);
  const GHistIndex same = GHistIndex::from_dmatrix(with_marker, group_edge_cuts());
  EXPECT_EQ(same.bins, index.bins);
  EXPECT_EQ(same.row_ptr, index.row_ptr);
  EXPECT_EQ(same.feature_major, index.feature_major);
}

TEST(GHistIndex, ZeroRows) {
  const GHistIndex index = GHistIndex::from_dmatrix(DMatrix(0, 4, DenseStorage{}), group_edge_cuts());
  EXPECT_EQ(index.bins.size(), 0u);
  EXPECT_EQ(index.row_ptr, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(index.dense);
  ASSERT_TRUE(index.feature_major.has_value());
  EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Full);
  EXPECT_EQ(index.feature_major->bins.size(), 0u);
}

// Cuts with `n_bins` values: feature 0 takes all but one, feature 1 one.
HistCuts cuts_with_bins(std::size_t n_bins) {
  HistCuts cuts;
  cuts.n_features = 2;
  cuts.categorical = {0, 0};
  cuts.values.resize(n_bins);
  for (std::size_t i = 0; i + 1 < n_bins; ++i) cuts.values[i] = static_cast<float>(i);
  cuts.values.back() = 1.0f;
  cuts.ptrs = {0, static_cast<std::uint32_t>(n_bins - 1), static_cast<std::uint32_t>(n_bins)};
  return cuts;
}

TEST(GHistIndex, WidthAndFeatureMajorRules) {
  // 4 × 2 cells: 6 present (values near the top of feature 0's range).
  const std::vector<float> cells = {70000.0f, 0.5f, kNaN, 0.5f, 65533.0f, kNaN, 65534.5f, 0.5f};
  struct Case {
    std::size_t n_bins;
    bool narrow;
    bool marked;
  };
  for (const Case& c : {Case{65534, true, true}, Case{65535, true, false}, Case{65536, true, false},
                        Case{65537, false, true}}) {
    const DMatrix matrix = DMatrix::from_dense_vec(cells, 4, 2);
    const GHistIndex index = GHistIndex::from_dmatrix(matrix, cuts_with_bins(c.n_bins));
    expect_ids_match_bin_of(index, matrix);
    EXPECT_EQ(index.bins.is_narrow(), c.narrow) << c.n_bins;
    EXPECT_EQ(index.feature_major.has_value(), c.marked) << c.n_bins;
    if (index.feature_major) {
      EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Marked);
      EXPECT_EQ(index.feature_major->bins.is_narrow(), c.narrow);
      EXPECT_EQ(index.feature_major->bins[1], index.bins.marker());  // row 1, feature 0
    }
  }

  // Exactly half of the cells present gets a marked copy; one fewer gets none.
  const std::vector<float> half = {1.0f, kNaN, kNaN, 0.5f, 2.0f, kNaN, kNaN, 0.5f};
  const GHistIndex at_half = GHistIndex::from_dmatrix(DMatrix::from_dense_vec(half, 4, 2), cuts_with_bins(10));
  EXPECT_TRUE(at_half.feature_major.has_value());
  std::vector<float> below = half;
  below[7] = kNaN;
  const GHistIndex under = GHistIndex::from_dmatrix(DMatrix::from_dense_vec(below, 4, 2), cuts_with_bins(10));
  EXPECT_FALSE(under.feature_major.has_value());
  EXPECT_FALSE(under.dense);
}

// Rows of `n_features` ids at a fixed stride: each present cell's id in its
// feature's slot, the marker elsewhere, as the feature-major copy holds them.
void expect_marked_rows_match_the_copy(const GHistIndex& index) {
  ASSERT_TRUE(index.marked_rows.has_value());
  ASSERT_TRUE(index.feature_major.has_value());
  const BinIds& rows = *index.marked_rows;
  ASSERT_EQ(rows.size(), index.n_rows * index.n_features);
  EXPECT_EQ(rows.width(), index.bins.width());
  for (std::size_t r = 0; r < index.n_rows; ++r) {
    std::vector<std::uint32_t> expected(index.n_features, index.bins.marker());
    for (std::uint64_t p = index.row_ptr[r]; p < index.row_ptr[r + 1]; ++p) {
      const std::uint32_t id = index.bins[p];
      for (std::size_t f = 0; f < index.n_features; ++f)
        if (id >= index.cuts.ptrs[f] && id < index.cuts.ptrs[f + 1]) expected[f] = id;
    }
    for (std::size_t f = 0; f < index.n_features; ++f) {
      ASSERT_EQ(rows[r * index.n_features + f], expected[f]) << "row " << r << ", feature " << f;
      ASSERT_EQ(index.feature_major->bins[f * index.n_rows + r], expected[f]) << "row " << r << ", feature " << f;
    }
  }
}

TEST(GHistIndex, NearlyFullIndexesGetMarkedRows) {
  // 160 rows: 4 features under `group_edge_cuts`, or 2 under
  // `cuts_with_bins(n_bins)`; `missing` cells missing, spread over the rows.
  auto index_with = [](std::size_t missing, std::size_t n_bins) {
    const std::size_t n_features = n_bins == 0 ? 4 : 2;
    std::vector<float> cells = group_edge_cells(160);
    if (n_bins != 0) {
      cells.resize(160 * 2);
      for (std::size_t r = 0; r < 160; ++r) cells[2 * r] = static_cast<float>(r * 409 % 70000);
    }
    for (float& v : cells)
      if (std::isnan(v)) v = 1.0f;
    for (std::size_t k = 0; k < missing; ++k) cells[(k * 37) % cells.size()] = kNaN;
    const DMatrix matrix = DMatrix::from_dense_vec(cells, 160, n_features);
    GHistIndex index =
        GHistIndex::from_dmatrix(matrix, n_bins == 0 ? group_edge_cuts() : cuts_with_bins(n_bins));
    expect_ids_match_bin_of(index, matrix);
    return index;
  };
  // 640 cells: up to 40 missing (one in 16) get the marked rows.
  for (const std::size_t missing : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
    SCOPED_TRACE(missing);
    const GHistIndex index = index_with(missing, 0);
    EXPECT_FALSE(index.dense);
    EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Marked);
    expect_marked_rows_match_the_copy(index);
  }
  const GHistIndex sparser = index_with(41, 0);
  EXPECT_FALSE(sparser.marked_rows.has_value());
  EXPECT_EQ(sparser.feature_major->kind, FeatureMajorBins::Kind::Marked);
  // A complete index reads its own ids at a fixed stride already.
  EXPECT_FALSE(index_with(0, 0).marked_rows.has_value());
  // Wide ids mark a missing cell with 32 bits of ones (320 cells: up to 20
  // missing); a narrow index of 65,535 bins cannot tell the marker from an id.
  const GHistIndex wide = index_with(9, 65537);
  EXPECT_FALSE(wide.bins.is_narrow());
  expect_marked_rows_match_the_copy(wide);
  EXPECT_FALSE(index_with(9, 65535).marked_rows.has_value());

  // Compressed rows out of column order get them; a row naming a feature
  // twice leaves none (and the first cell of a feature in the copy).
  const std::vector<float> values(3 * 40, 1.0f);
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  for (std::size_t r = 0; r < 40; ++r) {
    for (const std::uint32_t c : {2u, 0u, 1u}) indices.push_back(c);
    indptr.push_back(indices.size());
  }
  HistCuts cuts;
  cuts.n_features = 3;
  cuts.categorical = {0, 0, 0};
  cuts.values = {0.5f, 2.0f, 0.5f, 2.0f, 0.5f, 2.0f};
  cuts.ptrs = {0, 2, 4, 6};
  const GHistIndex shuffled = GHistIndex::from_dmatrix(DMatrix::from_csr(indptr, indices, values, 3), cuts);
  EXPECT_FALSE(shuffled.dense);
  expect_marked_rows_match_the_copy(shuffled);
  // (Built without the checks that would refuse it.)
  CsrStorage storage;
  storage.indptr = indptr;
  storage.indices = indices;
  storage.values = values;
  storage.values[4] = 0.0f;  // row 1, feature 0 (bin 0) ...
  storage.indices[5] = 0;    // ... then feature 0 again instead of feature 1
  const GHistIndex repeated = GHistIndex::from_dmatrix(DMatrix(40, 3, std::move(storage)), cuts);
  EXPECT_FALSE(repeated.marked_rows.has_value());
  ASSERT_TRUE(repeated.feature_major.has_value());
  EXPECT_EQ(repeated.feature_major->bins[0 * 40 + 1], 0u);
  EXPECT_EQ(repeated.feature_major->bins[1 * 40 + 1], 0xFFFFu);
}

// Single-bin numeric features that some row lacks are flagged: they still
// split their rows from the rest. A row holding a feature twice counts once,
// so it cannot make up for a row that lacks it.
TEST(GHistIndex, LoneBinsThatSomeRowLacks) {
  HistCuts cuts;
  cuts.n_features = 5;
  cuts.categorical = {0, 0, 0, 1, 0};
  // Features 0, 1, 3 (categorical) and 4 have one bin; feature 2 has two.
  cuts.values = {2.0f, 2.0f, 0.5f, 2.0f, 1.0f, 2.0f};
  cuts.ptrs = {0, 1, 2, 4, 5, 6};
  // Row r holds features 0 (always), 1 (not in row 2), 2 (not in row 1), 3
  // (not in row 0) and 4 (row 3 twice, never in row 0).
  CsrStorage storage;
  storage.indptr = {0, 3, 7, 11, 16};
  storage.indices = {0, 1, 2, 0, 1, 3, 4, 0, 2, 3, 4, 0, 1, 2, 4, 4};
  storage.values.assign(storage.indices.size(), 1.0f);
  const DMatrix matrix(4, 5, std::move(storage));
  const GHistIndex index = GHistIndex::from_dmatrix(matrix, cuts);
  EXPECT_EQ(index.lone_bin_with_missing, (std::vector<bool>{false, true, false, false, true}));
  const std::vector<bool> splittable = {index.numeric_splittable(0), index.numeric_splittable(1),
                                        index.numeric_splittable(2), index.numeric_splittable(4)};
  EXPECT_EQ(splittable, (std::vector<bool>{false, true, true, true}));

  // Rows counted in parallel chunks: the one row that lacks feature 1 sits at
  // a chunk's edge, and the rows past it repeat feature 0 for good measure.
  HistCuts two;
  two.n_features = 2;
  two.categorical = {0, 0};
  two.values = {2.0f, 2.0f};
  two.ptrs = {0, 1, 2};
  for (const std::size_t lacking : {std::size_t{65535}, std::size_t{65536}, std::size_t{200003}}) {
    CsrStorage many;
    many.indptr = {0};
    for (std::size_t r = 0; r < 200004; ++r) {
      many.indices.push_back(0);
      if (r != lacking) many.indices.push_back(1);
      if (r > lacking) many.indices.push_back(0);
      many.indptr.push_back(many.indices.size());
    }
    many.values.assign(many.indices.size(), 1.0f);
    const GHistIndex chunked = GHistIndex::from_dmatrix(DMatrix(200004, 2, std::move(many)), two);
    EXPECT_EQ(lone_bins_with_missing(chunked, true), (std::vector<bool>{false, true})) << lacking;
    EXPECT_EQ(lone_bins_with_missing(chunked, false), (std::vector<bool>{false, true})) << lacking;
  }
  // A dense index flags nothing: no row lacks anything.
  const GHistIndex dense = GHistIndex::from_dmatrix(DMatrix::from_dense_vec({1.0f, 1.0f, 1.0f, 1.0f}, 2, 2), two);
  EXPECT_TRUE(dense.lone_bin_with_missing.empty());
  EXPECT_FALSE(dense.numeric_splittable(0));
}

TEST(GHistIndex, CompressedRows) {
  // Row 0 complete in order, row 1 complete out of order, row 2 holds feature
  // 1 twice (built without the checks that would refuse it), row 3 empty.
  CsrStorage storage;
  storage.indptr = {0, 3, 6, 9, 9};
  storage.indices = {0, 1, 2, 2, 0, 1, 1, 0, 1};
  storage.values = {1.0f, 2.0f, 3.0f, 6.0f, 5.0f, 4.0f, 0.0f, 1.0f, 30.0f};
  const DMatrix matrix(4, 3, std::move(storage));
  HistCuts cuts;
  cuts.n_features = 3;
  cuts.categorical = {0, 0, 0};
  cuts.values = {2.0f, 8.0f, 1.0f, 3.0f, 9.0f, 4.0f, 7.0f};
  cuts.ptrs = {0, 2, 5, 7};
  const GHistIndex index = GHistIndex::from_dmatrix(matrix, cuts);
  expect_ids_match_bin_of(index, matrix);
  EXPECT_FALSE(index.dense);
  ASSERT_TRUE(index.feature_major.has_value());
  EXPECT_EQ(index.feature_major->kind, FeatureMajorBins::Kind::Marked);
  // Feature 1 of row 2: the first stored cell (0.0, bin 2) wins over 30.
  EXPECT_EQ(index.feature_major->bins[1 * 4 + 2], 2u);
  EXPECT_EQ(index.feature_major->bins[2 * 4 + 3], 0xFFFFu);

  const std::vector<std::vector<std::uint32_t>> columns = index.feature_columns();
  const std::vector<std::vector<std::uint32_t>> expected = {
      {0, 1, 0, kMissing}, {1, 2, 0, kMissing}, {0, 1, kMissing, kMissing}};
  EXPECT_EQ(columns, expected);

  // A complete matrix in compressed rows is dense with a full copy.
  const DMatrix full = DMatrix::from_csr({0, 3, 6}, {0, 1, 2, 0, 1, 2}, {1, 2, 3, 4, 5, 6}, 3);
  const GHistIndex full_index = GHistIndex::from_dmatrix(full, cuts);
  EXPECT_TRUE(full_index.dense);
  EXPECT_EQ(full_index.feature_major->kind, FeatureMajorBins::Kind::Full);
  // Every cell present, one row out of column order: not dense, marked copy.
  const DMatrix shuffled = DMatrix::from_csr({0, 3, 6}, {0, 1, 2, 2, 0, 1}, {1, 2, 3, 6, 4, 5}, 3);
  const GHistIndex shuffled_index = GHistIndex::from_dmatrix(shuffled, cuts);
  EXPECT_FALSE(shuffled_index.dense);
  EXPECT_EQ(shuffled_index.feature_major->kind, FeatureMajorBins::Kind::Marked);
  EXPECT_EQ(shuffled_index.feature_columns(), full_index.feature_columns());
}

TEST(GHistIndex, FeatureColumnsWithAndWithoutCopy) {
  const std::vector<float> cells = group_edge_cells(200);
  const DMatrix matrix = DMatrix::from_dense_vec(cells, 200, 4);
  const GHistIndex with_copy = GHistIndex::from_dmatrix(matrix, group_edge_cuts());
  GHistIndex without_copy = GHistIndex::from_dmatrix(matrix, group_edge_cuts());
  without_copy.feature_major.reset();
  const std::vector<std::vector<std::uint32_t>> columns = with_copy.feature_columns();
  EXPECT_EQ(columns, without_copy.feature_columns());
  ASSERT_EQ(columns.size(), 4u);
  for (std::size_t r = 0; r < 200; ++r) {
    for (std::size_t f = 0; f < 4; ++f) {
      const std::optional<float> v = matrix.get(r, f);
      EXPECT_EQ(columns[f][r], v ? with_copy.cuts.bin_of(f, *v) - with_copy.cuts.ptrs[f] : kMissing);
    }
  }
  // Dense (full copy) and no features at all.
  const GHistIndex dense = GHistIndex::from_dmatrix(DMatrix::from_dense_vec(group_edge_cells(50), 50, 4),
                                                    group_edge_cuts());
  GHistIndex dense_without = GHistIndex::from_dmatrix(DMatrix::from_dense_vec(group_edge_cells(50), 50, 4),
                                                      group_edge_cuts());
  dense_without.feature_major.reset();
  EXPECT_EQ(dense.feature_columns(), dense_without.feature_columns());
  HistCuts no_features;
  no_features.categorical = {};
  const GHistIndex empty = GHistIndex::from_dmatrix(DMatrix(5, 0, DenseStorage{}), no_features);
  EXPECT_TRUE(empty.feature_columns().empty());
  EXPECT_EQ(empty.row_ptr, std::vector<std::uint64_t>(6, 0));
}

TEST(GHistIndex, ThreadCountDoesNotChangeTheIndex) {
  // 40,000 × 5 cells with missing cells (one in 13, or one in 40: marked
  // rows), dense and compressed, narrow and wide.
  constexpr std::size_t kRows = 40000;
  for (const std::uint64_t missing_one_in : {13, 40}) {
    std::vector<float> cells(kRows * 5);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::uint64_t x = splitmix_at(31, i);
      cells[i] = x % missing_one_in == 0 ? kNaN : static_cast<float>(x % 100000) / 3.0f;
    }
    std::vector<std::uint64_t> indptr = {0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::uint32_t c = 0; c < 5; ++c) {
        if (!std::isnan(cells[r * 5 + c])) {
          indices.push_back(c);
          values.push_back(cells[r * 5 + c]);
        }
      }
      indptr.push_back(values.size());
    }
    for (std::size_t max_bin : {std::size_t{256}, std::size_t{20000}}) {
      for (bool dense_storage : {true, false}) {
        auto build = [&](int threads) {
          return parallel::with_threads(threads, [&] {
            const DMatrix matrix = dense_storage ? DMatrix::from_dense_vec(cells, kRows, 5)
                                                 : DMatrix::from_csr(indptr, indices, values, 5);
            return GHistIndex::from_dmatrix(matrix, HistCuts::from_dmatrix(matrix, max_bin));
          });
        };
        const GHistIndex one = build(1);
        EXPECT_EQ(one.bins.is_narrow(), max_bin == 256);
        ASSERT_TRUE(one.feature_major.has_value());
        EXPECT_EQ(one.marked_rows.has_value(), missing_one_in == 40);
        for (int threads : {3, 8}) {
          const GHistIndex many = build(threads);
          EXPECT_EQ(many.bins, one.bins);
          EXPECT_EQ(many.row_ptr, one.row_ptr);
          EXPECT_EQ(many.feature_major, one.feature_major);
          EXPECT_EQ(many.marked_rows, one.marked_rows);
          EXPECT_EQ(many.cuts, one.cuts);
          EXPECT_EQ(many.dense, one.dense);
          EXPECT_EQ(parallel::with_threads(threads, [&] { return many.feature_columns(); }), one.feature_columns());
        }
      }
    }
  }
}

// 2,000 rows × 600 columns, more cells than one chunk of the binning holds;
// one in 9 cells missing unless `complete`.
DMatrix wide_matrix(bool complete, bool dense_storage) {
  constexpr std::size_t kRows = 2000;
  constexpr std::size_t kCols = 600;
  std::vector<float> cells(kRows * kCols);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::uint64_t x = splitmix_at(43, i);
    cells[i] = !complete && x % 9 == 0 ? kNaN : static_cast<float>(x % 5000) / 9.0f;
  }
  if (dense_storage) return DMatrix::from_dense_vec(std::move(cells), kRows, kCols);
  return fixtures::compressed(cells, kCols);
}

// The forms of a wide matrix: complete dense (`Full` copy), dense with missing
// cells and compressed (`Marked` copies).
struct WideForm {
  bool complete;
  bool dense_storage;
  FeatureMajorBins::Kind kind;
};
constexpr WideForm kWideForms[] = {{true, true, FeatureMajorBins::Kind::Full},
                                   {false, true, FeatureMajorBins::Kind::Marked},
                                   {false, false, FeatureMajorBins::Kind::Marked}};

TEST(GHistIndex, AWideMatrixBinnedInChunksBinsLikeBinOf) {
  for (const WideForm& form : kWideForms) {
    const DMatrix matrix = wide_matrix(form.complete, form.dense_storage);
    const HistCuts cuts = HistCuts::from_dmatrix(matrix, 32);
    const GHistIndex one = parallel::with_threads(1, [&] { return GHistIndex::from_dmatrix(matrix, cuts.clone()); });
    expect_ids_match_bin_of(one, matrix);
    EXPECT_EQ(one.dense, form.complete);
    ASSERT_TRUE(one.feature_major.has_value());
    EXPECT_EQ(one.feature_major->kind, form.kind);
    const std::vector<std::vector<std::uint32_t>> columns = one.feature_columns();
    for (std::size_t r = 0; r < matrix.n_rows(); r += 97) {
      for (std::size_t f = 0; f < matrix.n_cols(); f += 7) {
        const std::optional<float> v = matrix.get(r, f);
        EXPECT_EQ(columns[f][r], v ? one.cuts.bin_of(f, *v) - one.cuts.ptrs[f] : kMissing) << r << ", " << f;
      }
    }
    const GHistIndex many = parallel::with_threads(4, [&] { return GHistIndex::from_dmatrix(matrix, cuts.clone()); });
    EXPECT_EQ(many.bins, one.bins);
    EXPECT_EQ(many.row_ptr, one.row_ptr);
    EXPECT_EQ(many.feature_major, one.feature_major);
  }
}

TEST(GHistIndex, ARequestedCancellationBuildsNothingAndAnIdleOneChangesNothing) {
  std::atomic<bool> flag{false};
  const Cancellation cancel(flag);
  for (const WideForm& form : kWideForms) {
    const DMatrix matrix = wide_matrix(form.complete, form.dense_storage);
    const HistCuts cuts = HistCuts::from_dmatrix(matrix, 32);
    for (const int threads : {1, 4}) {
      auto build = [&](const Cancellation& watch) {
        return parallel::with_threads(threads, [&] { return GHistIndex::from_dmatrix(matrix, cuts.clone(), watch); });
      };
      flag.store(false);
      const GHistIndex watched = build(cancel);
      const GHistIndex plain = build({});
      EXPECT_EQ(watched.bins, plain.bins);
      EXPECT_EQ(watched.row_ptr, plain.row_ptr);
      EXPECT_EQ(watched.feature_major, plain.feature_major);
      EXPECT_EQ(watched.dense, plain.dense);
      flag.store(true);
      EXPECT_THROW((void)build(cancel), Cancelled) << form.complete << " " << form.dense_storage << " " << threads;
    }
  }
  // The marked copy alone stops too.
  const DMatrix matrix = wide_matrix(false, false);
  const GHistIndex index = GHistIndex::from_dmatrix(matrix, HistCuts::from_dmatrix(matrix, 32));
  EXPECT_THROW((void)transpose_sparse(index.bins, index.row_ptr, index.n_rows, index.n_features,
                                      bin_features(index.cuts), true, cancel),
               Cancelled);
}

}  // namespace
}  // namespace lorvane::data
