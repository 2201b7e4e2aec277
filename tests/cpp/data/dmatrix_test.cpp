/*
 * Exercises the feature matrix from construction to conversion: dense and CSR input is validated
 * and stored, builders attach labels, weights, groups and other metadata, and the result is read
 * cell by cell, row by row, as selected rows or as columns. Most tests are tables of inputs with
 * the exact error text, where an empty text means the input is accepted. Where both storages
 * support an operation, the same cells are run through each and must give the same answer. Large
 * inputs are repeated on pools of one and four threads, since the outcome must not depend on how
 * the work is divided.
 */
#include "data/dmatrix.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "parallel.h"
#include "thrown.h"

namespace lorvane::data {
namespace {

// Serves both as the missing marker of `from_dense_vec` and as a bad value when another marker is
// in use.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The display text of the error `fn` throws, or "" when it throws none.
std::string error_of(const std::function<void()>& fn) { return thrown_text(fn); }

// Returns the category of the error instead of its text. If nothing is thrown, the failure is
// recorded and `Io` is returned merely to give the caller a value; the callers here expect other
// kinds, so their comparison fails too. Exceptions of types other than `LorvaneError` pass
// through.
ErrorKind kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const LorvaneError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Io;
}

// 3 × 4, NaN missing at (0, 1) and (2, 3):
//   [1   .   2   3]
//   [4   5   6   7]
//   [8   9  10   .]
std::vector<float> dense_cells() { return {1, kNaN, 2, 3, 4, 5, 6, 7, 8, 9, 10, kNaN}; }
DMatrix dense_matrix() { return DMatrix::from_dense_vec(dense_cells(), 3, 4); }
// The same cells as CSR, columns of row 2 stored out of order.
DMatrix csr_matrix() {
  // Offsets {0, 3, 7, 10} give the rows 3, 4 and 3 entries. Row 2 holds entries 7 to 9, with
  // columns 2, 0, 1 and values 10, 8, 9; its column 3 is simply not stored, which stands for the
  // NaN of the dense form.
  return DMatrix::from_csr({0, 3, 7, 10}, {0, 2, 3, 0, 1, 2, 3, 2, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 10, 8, 9}, 4);
}

// Present cells of every row as (column, value), in walk order.
std::vector<std::vector<std::pair<std::size_t, float>>> rows_of(const DMatrix& m) {
  // One list per row is made up front, so a row without present cells still appears as an empty
  // list and row numbers stay aligned.
  std::vector<std::vector<std::pair<std::size_t, float>>> rows(m.n_rows());
  for (std::size_t r = 0; r < m.n_rows(); ++r)
    m.for_each_in_row(r, [&](std::size_t c, float v) { rows[r].emplace_back(c, v); });
  return rows;
}

// Shape checks come before the length check, and that before the scan of values. The overflow case
// shows it: 2^33 * 2^33 = 2^66 does not fit in 64 bits and is reported although the data is empty.
// A cell equal to the marker is exempt from the finite check, but the sign of an infinity counts,
// so -inf is refused under a +inf marker.
TEST(DMatrixDense, Refusals) {
  const std::vector<float> four(4, 1.0f);
  struct Case {
    const char* name;
    std::vector<float> data;
    std::size_t rows, cols;
    float missing;
    const char* error;
  };
  const Case cases[] = {
      {"no rows", {}, 0, 3, kNaN, "empty dataset: from_dense: zero rows or columns"},
      {"no columns", {}, 3, 0, kNaN, "empty dataset: from_dense: zero rows or columns"},
      {"overflow", {}, std::size_t{1} << 33, std::size_t{1} << 33, kNaN, "invalid data: n_rows * n_cols overflows usize"},
      {"length", four, 2, 3, kNaN, "dimension mismatch: dense data length (expected 6, got 4)"},
      {"NaN with a marker", {1, kNaN}, 1, 2, -999.0f, "invalid data: non-missing feature values must be finite"},
      {"inf with NaN marker", {1, kInf}, 1, 2, kNaN, "invalid data: non-missing feature values must be finite"},
      {"-inf with +inf marker", {kInf, -kInf}, 1, 2, kInf, "invalid data: non-missing feature values must be finite"},
      {"NaN missing", {1, kNaN}, 1, 2, kNaN, ""},
      {"+inf marker", {kInf, 2}, 1, 2, kInf, ""},
      {"marker cells", {-999, 2}, 1, 2, -999.0f, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { DMatrix::from_dense_with_missing(c.data, c.rows, c.cols, c.missing); }), c.error) << c.name;
    // `from_dense_vec` takes no marker and treats NaN as missing, so it must answer exactly like
    // the general factory given a NaN marker.
    if (std::isnan(c.missing)) {
      EXPECT_EQ(error_of([&] { DMatrix::from_dense_vec(c.data, c.rows, c.cols); }), c.error) << c.name;
    }
  }
}

// Missing cells are recognised when read, by comparison with the marker; the stored array keeps
// the caller's numbers. A caller that reads the raw values must therefore apply the marker itself.
TEST(DMatrixDense, MarkerCellsAreMissingAndStoredUnchanged) {
  const std::vector<float> data = {-999, 2, kInf, 4};
  const std::vector<float> finite = {-999, 2, 3, 4};
  DMatrix m = DMatrix::from_dense_with_missing(finite, 2, 2, -999.0f);
  EXPECT_EQ(m.missing(), -999.0f);
  EXPECT_EQ(m.dense()->values[0], -999.0f);
  EXPECT_EQ(m.get(0, 0), std::nullopt);
  EXPECT_EQ(m.get(0, 1), 2.0f);
  // A row or column past the end reads as absent, the same answer as for a missing cell, and does
  // not throw.
  EXPECT_EQ(m.get(2, 0), std::nullopt);
  EXPECT_EQ(m.get(0, 2), std::nullopt);

  DMatrix inf_marker = DMatrix::from_dense_with_missing(data, 1, 4, kInf);
  EXPECT_EQ(inf_marker.get(0, 2), std::nullopt);
  // With +inf as the marker, -999 is an ordinary value, so the row walk below skips column 2 and
  // nothing else.
  EXPECT_EQ(inf_marker.get(0, 0), -999.0f);
  EXPECT_EQ(rows_of(inf_marker)[0], (std::vector<std::pair<std::size_t, float>>{{0, -999}, {1, 2}, {3, 4}}));
}

TEST(DMatrixDense, LargeInputScansAndCopiesAlikeOnAnyPool) {
  // 2^20 values and more go parallel on a pool of two threads or more.
  const std::size_t rows = (std::size_t{1} << 18) + 3, cols = 4;
  // (2^18 + 3) * 4 = 2^20 + 12 values: just over the parallel threshold, and not a round number,
  // so the last piece of work is uneven.
  std::vector<float> data(rows * cols);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 1013);
  // Ordinary for the NaN marker passed to `check_dense`, missing for the -999 marker used after
  // it. Both must accept it.
  data[17] = -999.0f;
  for (int threads : {1, 4}) {
    parallel::with_threads(threads, [&] {
      // The result is expected to be true on the pool of four and false on one thread, which ties
      // it to whether the scan went parallel.
      EXPECT_EQ(DMatrix::check_dense(data, rows, cols, kNaN), threads > 1);
      DMatrix m = DMatrix::from_dense_with_missing(data, rows, cols, -999.0f);
      EXPECT_EQ(m.dense()->values, data);
      std::vector<float> bad = data;
      // The bad cell is the very last one, so a scan that stops short of the tail would miss it.
      // The same data is accepted once NaN is the marker.
      bad.back() = kNaN;
      EXPECT_EQ(error_of([&] { DMatrix::from_dense_with_missing(bad, rows, cols, -999.0f); }),
                "invalid data: non-missing feature values must be finite");
      EXPECT_EQ(error_of([&] { DMatrix::from_dense_with_missing(bad, rows, cols, kNaN); }), "");
    });
  }
}

// Several inputs break more than one rule, and the expected text fixes which is reported. In
// "largest column" the columns 7 and 9 are both out of range for 5 features and a value is NaN:
// the message names 9, the largest and not the first, and the column check precedes the value
// check. Unsorted columns and an empty last row are accepted.
TEST(DMatrixCsr, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    std::size_t cols;
    const char* error;
  };
  const Case cases[] = {
      {"empty indptr", {}, {}, {}, 3, "empty dataset: from_csr: empty indptr"},
      {"no rows", {0}, {}, {}, 3, "empty dataset: from_csr: zero rows or columns"},
      {"no columns", {0, 0}, {}, {}, 0, "empty dataset: from_csr: zero rows or columns"},
      {"lengths", {0, 1}, {0, 1}, {1}, 3, "dimension mismatch: csr indices/values length (expected 2, got 1)"},
      {"first offset", {1, 1}, {0}, {1}, 3, "invalid csr indptr: the first offset must be 0"},
      {"decreasing", {0, 2, 1, 2}, {0, 1}, {1, 2}, 3,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"beyond values", {0, 3}, {0, 1}, {1, 2}, 3,
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"terminal", {0, 1}, {0, 1}, {1, 2}, 3, "dimension mismatch: csr indptr terminal (expected 2, got 1)"},
      {"largest column", {0, 2, 3}, {7, 1, 9}, {1, 2, kNaN}, 5, "feature index 9 out of bounds (num_features = 5)"},
      {"NaN stored", {0, 2}, {0, 1}, {1, kNaN}, 3, "invalid csr values: stored feature values must be finite"},
      {"inf stored", {0, 2}, {0, 1}, {-kInf, 1}, 3, "invalid csr values: stored feature values must be finite"},
      {"duplicate", {0, 1, 3}, {0, 1, 1}, {1, 2, 3}, 2, "invalid csr indices: duplicate column 1 in row 1"},
      // The first repeat in stored order: column 3 recurs at position 2, column 1 only at 3.
      {"first repeat, unsorted", {0, 4}, {3, 1, 3, 1}, {1, 2, 3, 4}, 5,
       "invalid csr indices: duplicate column 3 in row 0"},
      {"first repeat, later column", {0, 4}, {3, 1, 1, 3}, {1, 2, 3, 4}, 5,
       "invalid csr indices: duplicate column 1 in row 0"},
      {"unsorted distinct", {0, 3, 3}, {2, 0, 1}, {1, 2, 3}, 3, ""},
  };
  // Offsets, columns and values are passed as separate arrays, so a case can break one of them and
  // leave the others intact.
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { DMatrix::from_csr(c.indptr, c.indices, c.values, c.cols); }), c.error) << c.name;
}

// CSR arrays as NumPy holds them, of `rows` rows of 17 distinct columns out of
// 40, each row's columns in no order.
struct SignedCsr {
  static constexpr std::size_t kPerRow = 17;
  static constexpr std::size_t kCols = 40;
  std::vector<std::int64_t> indptr;
  std::vector<std::int64_t> indices;
  std::vector<float> values;

  // `indptr` has rows + 1 entries and the loop runs to `rows` inclusive, so that the terminal
  // offset equals the number of stored entries.
  explicit SignedCsr(std::size_t rows) : indptr(rows + 1), indices(rows * kPerRow), values(rows * kPerRow) {
    for (std::size_t r = 0; r <= rows; ++r) indptr[r] = static_cast<std::int64_t>(r * kPerRow);
    for (std::size_t e = 0; e < indices.size(); ++e) {
      // Within a row the column moves by 3 modulo 40. As 3 and 40 share no factor, 17 steps give
      // 17 distinct columns, and the wrap leaves them unsorted: row 0 starts 11, 8, 5, 2, 39. The
      // factor 7 shifts the pattern from row to row.
      indices[e] = static_cast<std::int64_t>((e / kPerRow * 7 + (kPerRow - e % kPerRow) * 3) % kCols);
      values[e] = static_cast<float>(e % 1013) - 500.0f;
    }
  }
  std::size_t entry(std::size_t row, std::size_t k) const { return row * kPerRow + k; }
  // Passes the arrays as they stand, without checks of its own, so that edits made by a test reach
  // `from_signed_csr`.
  DMatrix build() const { return DMatrix::from_signed_csr(indptr, indices, values, kCols); }
};

// Splitting the work must not change which fault is reported. Where two faults of one kind are
// present, the expected one is that found first by a serial pass, and not the one whose chunk
// happens to finish first.
TEST(DMatrixCsr, LargeSignedInputCopiedAndRefusedAlikeOnAnyPool) {
  // From 2^20 stored entries on, with a pool of two threads or more, the
  // entries are converted, copied and checked in parallel, in chunks of
  // 65,536 entries and of 4,096 rows. Each fault lies in a late chunk, some
  // behind an earlier fault that must be the one reported, as at one thread.
  const SignedCsr source((std::size_t{1} << 16) + 3);
  const std::size_t rows = source.indptr.size() - 1;
  // Seven entries before the end, this lies in the last, partly filled chunk of 65,536 entries;
  // subtracting 65,536 lands in the chunk before it.
  const std::size_t late = source.indices.size() - 7;
  // Row r's fourth column stored again as its ninth.
  const auto repeat = [](SignedCsr& c, std::size_t r) { c.indices[c.entry(r, 9)] = c.indices[c.entry(r, 4)]; };
  // Reads the column from the unedited source. That is still right after `repeat`, which
  // overwrites entry 9 and leaves entry 4, the one copied, as it was.
  const auto repeated = [&](std::size_t r) {
    return "invalid csr indices: duplicate column " + std::to_string(source.indices[source.entry(r, 4)]) +
           " in row " + std::to_string(r);
  };
  struct Case {
    const char* name;
    std::function<void(SignedCsr&)> edit;
    std::string error;
  };
  // The pairs of faults also fix the order of stages. A negative offset near the end wins over a
  // negative column near the start, so offsets are converted before columns. The two repeats lie
  // in rows 65,538 and 60,539, in different chunks of 4,096 rows, and the lower row is the one
  // named.
  const Case cases[] = {
      {"late negative offset", [&](SignedCsr& c) { c.indptr[rows - 1] = -5; c.indices[3] = -1; },
       "invalid csr indptr: negative entry -5"},
      {"negative columns in two chunks", [&](SignedCsr& c) { c.indices[70000] = -4; c.indices[late] = -3; },
       "invalid csr indices: negative entry -4"},
      {"late wide column behind a late negative one",
       [&](SignedCsr& c) { c.indices[late] = std::int64_t{1} << 32; c.indices[late - 65536] = -9; },
       "invalid csr indices: negative entry -9"},
      {"late wide column", [&](SignedCsr& c) { c.indices[late] = std::int64_t{1} << 32; },
       "invalid csr indices: column 4294967296 does not fit in 32 bits"},
      {"late offsets out of order", [&](SignedCsr& c) { c.indptr[rows - 1] = c.indptr[rows] + 1; },
       "invalid csr indptr: offsets must be monotonic and within the values array"},
      {"columns out of range", [&](SignedCsr& c) { c.indices[5] = 45; c.indices[late] = 41; },
       "feature index 45 out of bounds (num_features = 40)"},
      {"late infinity", [&](SignedCsr& c) { c.values[late] = kInf; },
       "invalid csr values: stored feature values must be finite"},
      {"repeats in two late row chunks", [&](SignedCsr& c) { repeat(c, rows - 1); repeat(c, rows - 5000); },
       repeated(rows - 5000)},
      {"none", [](SignedCsr&) {}, ""},
  };
  for (int threads : {1, 4}) {
    parallel::with_threads(threads, [&] {
      // The valid input is built first and compared element by element, so conversion to unsigned
      // types is shown to preserve every entry and its order before refusals are tried.
      const DMatrix m = source.build();
      const CsrStorage& s = *m.csr();
      EXPECT_EQ(s.indptr, std::vector<std::uint64_t>(source.indptr.begin(), source.indptr.end()));
      EXPECT_EQ(s.indices, std::vector<std::uint32_t>(source.indices.begin(), source.indices.end()));
      EXPECT_EQ(s.values, source.values);
      EXPECT_EQ((std::pair{m.n_rows(), m.n_cols()}), (std::pair{rows, SignedCsr::kCols}));
      for (const Case& c : cases) {
        // A fresh copy for each case keeps the edits from adding up; an earlier fault left in
        // place would hide the one being tested.
        SignedCsr edited = source;
        c.edit(edited);
        EXPECT_EQ(error_of([&] { edited.build(); }), c.error) << c.name << " at " << threads << " threads";
      }
    });
  }
}

TEST(DMatrix, GetAndRowWalkAgreeAcrossStorages) {
  const DMatrix dense = dense_matrix();
  const DMatrix csr = csr_matrix();
  EXPECT_EQ(csr.n_rows(), 3u);
  EXPECT_TRUE(std::isnan(csr.missing()));
  // The loops run one past the 3 rows and 4 columns, so the two storages must also agree on
  // indices out of range.
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(dense.get(r, c), csr.get(r, c)) << r << "," << c;
  EXPECT_EQ(csr.get(0, 1), std::nullopt);  // not stored
  EXPECT_EQ(csr.get(2, 2), 10.0f);
  EXPECT_EQ(dense.get(2, 3), std::nullopt);  // NaN cell
  // Dense rows walk in column order, CSR rows in stored order.
  EXPECT_EQ(rows_of(dense)[2], (std::vector<std::pair<std::size_t, float>>{{0, 8}, {1, 9}, {2, 10}}));
  // Column 2 comes first because it was stored first. Code that walks rows cannot rely on
  // ascending columns, and building the matrix does not sort them.
  EXPECT_EQ(rows_of(csr)[2], (std::vector<std::pair<std::size_t, float>>{{2, 10}, {0, 8}, {1, 9}}));
}

// Builders take over an rvalue matrix and throw when the metadata does not fit it. The fixture has
// 3 rows and 4 columns, so row data needs 3 entries, feature data needs 4, and a length from the
// wrong axis is detected.
TEST(DMatrixBuilders, Refusals) {
  using Build = std::function<void(DMatrix)>;
  // Three zeros match the row count. They are valid as labels or bounds, refused as weights
  // because none is positive, and one short as feature weights.
  const std::vector<float> zeros(3, 0.0f);
  struct Case {
    const char* name;
    Build build;
    const char* error;
  };
  // Size arithmetic is checked before lengths. With the largest `size_t` as target count, 3 *
  // n_targets would wrap, and this is reported instead of a misleading expected length. With 2
  // targets the same zeros fail on length, 3 * 2 = 6 against 3.
  const std::vector<Case> cases = {
      {"weights length", [](DMatrix m) { std::move(m).with_weights(std::vector<float>{1, 2}); },
       "dimension mismatch: weights (expected 3, got 2)"},
      {"negative weight", [](DMatrix m) { std::move(m).with_weights(std::vector<float>{1, -1, 2}); },
       "invalid weights: weights must be finite and non-negative"},
      {"NaN weight", [](DMatrix m) { std::move(m).with_weights(std::vector<float>{1, kNaN, 2}); },
       "invalid weights: weights must be finite and non-negative"},
      {"zero weights", [&](DMatrix m) { std::move(m).with_weights(zeros); },
       "invalid weights: at least one weight must be positive"},
      {"margin length", [](DMatrix m) { std::move(m).with_base_margin(std::vector<float>{1, 2, 3, 4}); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"empty margin", [](DMatrix m) { std::move(m).with_base_margin({}); },
       "invalid base_margin: length must be a non-zero multiple of n_rows"},
      {"margin inf", [](DMatrix m) { std::move(m).with_base_margin(std::vector<float>{1, 2, kInf}); },
       "invalid base_margin: all margins must be finite"},
      {"empty group list", [](DMatrix m) { std::move(m).with_group_sizes({}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      // An empty group is reported before the overflow of the sum.
      {"empty group",
       [](DMatrix m) { std::move(m).with_group_sizes(std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(), 1, 0}); },
       "invalid group_sizes: groups must be non-empty and every group must contain a row"},
      {"group sum overflow",
       [](DMatrix m) { std::move(m).with_group_sizes(std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(), 1}); },
       "invalid group_sizes: group-size sum overflows usize"},
      {"group sum", [](DMatrix m) { std::move(m).with_group_sizes(std::vector<std::size_t>{1, 1}); },
       "dimension mismatch: group sizes sum (expected 3, got 2)"},
      {"lower length", [](DMatrix m) { std::move(m).with_label_bounds(std::vector<float>{1}, std::vector<float>{1}); },
       "dimension mismatch: label_lower_bound (expected 3, got 1)"},
      {"upper length", [&](DMatrix m) { std::move(m).with_label_bounds(zeros, std::vector<float>{1}); },
       "dimension mismatch: label_upper_bound (expected 3, got 1)"},
      {"lower NaN", [&](DMatrix m) { std::move(m).with_label_bounds(std::vector<float>{0, kNaN, 0}, zeros); },
       "invalid label_lower_bound: label bounds must not be NaN"},
      {"upper NaN", [&](DMatrix m) { std::move(m).with_label_bounds(zeros, std::vector<float>{0, 0, kNaN}); },
       "invalid label_upper_bound: label bounds must not be NaN"},
      {"no targets", [&](DMatrix m) { std::move(m).with_label_matrix(zeros, 0); },
       "invalid labels: n_targets must be at least 1"},
      {"label overflow", [&](DMatrix m) { std::move(m).with_label_matrix(zeros, std::numeric_limits<std::size_t>::max()); },
       "invalid labels: n_rows * n_targets overflows usize"},
      {"label length", [&](DMatrix m) { std::move(m).with_label_matrix(zeros, 2); },
       "dimension mismatch: labels (expected 6, got 3)"},
      {"label inf", [](DMatrix m) { std::move(m).with_label_matrix(std::vector<float>{0, kInf, 0}, 1); },
       "invalid labels: all labels must be finite"},
      {"types length", [](DMatrix m) { std::move(m).with_feature_types(std::vector<std::uint8_t>{0, 1}); },
       "dimension mismatch: feature_types length (expected 4, got 2)"},
      {"group weights first need groups", [](DMatrix m) { std::move(m).with_group_weights(std::vector<float>{1}); },
       "invalid group_weights: attach group sizes first"},
      {"group weights length",
       [](DMatrix m) {
         // Group weights are counted per group and not per row: sizes {1, 2} make two groups, so
         // one weight is too few even though three rows are covered.
         std::move(m).with_group_sizes(std::vector<std::size_t>{1, 2}).with_group_weights(std::vector<float>{1});
       },
       "dimension mismatch: group_weights length (expected 2, got 1)"},
      {"group weights all zero",
       [](DMatrix m) {
         // Negative zero passes the non-negative test but is not positive, so this pair fails for
         // want of a positive weight.
         std::move(m).with_group_sizes(std::vector<std::size_t>{1, 2}).with_group_weights(std::vector<float>{0, -0.0f});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {"group weight negative",
       [](DMatrix m) {
         std::move(m).with_group_sizes(std::vector<std::size_t>{1, 2}).with_group_weights(std::vector<float>{1, -1});
       },
       "invalid group_weights: weights must be finite and non-negative with at least one positive value"},
      {"feature weights length", [&](DMatrix m) { std::move(m).with_feature_weights(zeros); },
       "dimension mismatch: feature_weights (expected 4, got 3)"},
      {"feature weight inf", [](DMatrix m) { std::move(m).with_feature_weights(std::vector<float>{1, kInf, 1, 1}); },
       "invalid feature_weights: feature weights must be finite and non-negative"},
      {"feature weights zero", [](DMatrix m) { std::move(m).with_feature_weights(std::vector<float>(4, 0.0f)); },
       "invalid feature_weights: at least one feature weight must be positive"},
  };
  // Each builder runs on a new matrix of either storage. The message must be the same, because
  // these rules concern the shape and the metadata and not how cells are kept.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { c.build(dense_matrix()); }), c.error) << c.name;
    EXPECT_EQ(error_of([&] { c.build(csr_matrix()); }), c.error) << c.name << " (csr)";
  }
}

// Covers what the refusals leave open: negative zero as a weight, infinite bounds, a lower bound
// above its upper one, and several targets or margins per row. It also settles what happens when
// weights are attached more than once.
TEST(DMatrixBuilders, AcceptedValuesAndReplacement) {
  DMatrix m = dense_matrix()
                  .with_weights(std::vector<float>{0, -0.0f, 2})
                  .with_label_bounds(std::vector<float>{5, -kInf, 0}, std::vector<float>{1, kInf, 0})
                  .with_label_matrix(std::vector<float>{1, 2, 3, 4, 5, 6}, 2)
                  .with_base_margin(std::vector<float>{1, 2, 3, 4, 5, 6})
                  .with_feature_weights(std::vector<float>{0, 1, 0, 0});
  EXPECT_EQ(m.n_targets(), 2u);
  EXPECT_EQ(m.label_bounds()->lower[0], 5.0f);  // lower above upper is accepted

  // Group weights expand to rows and replace the row weights; a later call wins.
  m = std::move(m).with_group_sizes(std::vector<std::size_t>{2, 1}).with_group_weights(std::vector<float>{1, 0});
  // Group sizes {2, 1} with weights {1, 0} give rows 0 and 1 the weight 1 and row 2 the weight 0,
  // so the earlier row weights {0, -0, 2} are gone.
  EXPECT_EQ(m.weights(), (std::vector<float>{1, 1, 0}));
  m = std::move(m).with_weights(std::vector<float>{3, 3, 3});
  EXPECT_EQ(m.weights(), (std::vector<float>{3, 3, 3}));

  DMatrix groups5 = DMatrix::from_dense_vec(std::vector<float>(5, 1.0f), 5, 1)
                        .with_group_sizes(std::vector<std::size_t>{2, 3})
                        .with_group_weights(std::vector<float>{1, 0});
  EXPECT_EQ(groups5.weights(), (std::vector<float>{1, 1, 0, 0, 0}));
  // Offsets are running sums of the sizes 2 and 3 with a leading 0; group g covers rows offsets[g]
  // up to but not including offsets[g + 1].
  EXPECT_EQ(groups5.groups()->offsets, (std::vector<std::uint64_t>{0, 2, 5}));

  // The info object points into the matrix, as the address comparisons below confirm. It must not
  // outlive `m`, nor be used after `m` is moved from or its metadata replaced.
  const MetaInfo info = m.info();
  EXPECT_EQ(info.n_rows, 3u);
  EXPECT_EQ(info.n_targets, 2u);
  EXPECT_EQ(info.labels->size(), 6u);
  EXPECT_EQ(info.weights->data(), m.weights()->data());  // borrowed, not copied
  EXPECT_EQ(info.groups, &*m.groups());
  EXPECT_EQ(info.label_bounds->upper[1], kInf);
  EXPECT_NO_THROW(check_layout(info));
}

TEST(DMatrixBuilders, CategoryCodesAreCheckedAlikeInBothStorages) {
  // Column 0 numeric, columns 1 and 2 categorical; both storages must name the
  // lowest bad column and, within it, its lowest bad row.
  auto build = [](std::vector<float> cells, bool csr) {
    // NaN is the missing marker here, and the CSR branch below leaves out exactly those cells, so
    // both forms hold the same present values.
    if (!csr) return DMatrix::from_dense_vec(std::move(cells), 2, 3);
    std::vector<std::uint64_t> indptr{0};
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    for (std::size_t r = 0; r < 2; ++r) {
      // The condition compares first and then decrements, which yields 2, 1, 0 and ends without an
      // unsigned counter having to drop below zero.
      for (std::size_t c = 3; c-- > 0;)  // stored in descending column order
        if (!std::isnan(cells[r * 3 + c])) {
          indices.push_back(static_cast<std::uint32_t>(c));
          values.push_back(cells[r * 3 + c]);
        }
      // Appended after the row is complete, so that the offset counts all entries so far; a row
      // without present cells repeats the previous offset.
      indptr.push_back(values.size());
    }
    return DMatrix::from_csr(indptr, indices, values, 3);
  };
  // Marks the last two columns as categorical, which is why 2.5 is acceptable in column 0 but not
  // in column 2.
  const std::vector<std::uint8_t> types = {0, 1, 1};
  struct Case {
    std::vector<float> cells;
    const char* error;
  };
  // A valid code is whole, not negative and below 2^32. 4294967040 = 2^32 - 256 is the largest
  // float below that limit and passes, while 2^32 itself fails. In the second case column 2 is bad
  // in row 0 and column 1 in row 1: the lower column is named, although a walk by rows meets the
  // other one first.
  const Case cases[] = {
      {{2.5f, 0, -0.0f, 1, 4294967040.0f, kNaN}, ""},
      {{0, 1, 2.5f, 0, -1, 3}, "invalid categorical feature: feature 1 contains invalid category value -1"},
      // A whole value prints as the integer it is, not in its shortest digits (4294967300).
      {{0, 1, 2, 0, 3, 4294967296.0f},
       "invalid categorical feature: feature 2 contains invalid category value 4294967296"},
      {{0, 1, 2, 0, 3, 1e20f},
       "invalid categorical feature: feature 2 contains invalid category value 100000002004087734272"},
      {{0, 1, 7.25f, 0, 3, 0.5f}, "invalid categorical feature: feature 2 contains invalid category value 7.25"},
  };
  for (const Case& c : cases)
    for (bool csr : {false, true})
      EXPECT_EQ(error_of([&] { build(c.cells, csr).with_feature_types(types); }), c.error) << csr;

  // A marker cell is missing and not checked.
  const std::vector<float> cells = {-999, 3};
  // Both columns are categorical, yet -999 raises no error because it equals the marker. Without
  // that exemption it would be refused as a negative code.
  const DMatrix m = DMatrix::from_dense_with_missing(cells, 1, 2, -999.0f).with_feature_types(std::vector<std::uint8_t>{1, 1});
  EXPECT_EQ(m.feature_types()[0], 1);
  // Any non-zero byte is categorical and checked.
  EXPECT_EQ(error_of([] {
              DMatrix::from_dense_vec({1.5f, 0.5f}, 1, 2).with_feature_types(std::vector<std::uint8_t>{0, 2});
            }),
            "invalid categorical feature: feature 1 contains invalid category value 0.5");
}

// Selection rebuilds the matrix from the listed rows in the listed order, repeats included. Data
// held per row follows its row, in strides of 2 for the two targets and the two margins, while
// data held per feature is carried over unchanged.
TEST(DMatrixSelect, RowsWithoutGroupsRepeatAndReorder) {
  for (bool csr : {false, true}) {
    const DMatrix source = (csr ? csr_matrix() : dense_matrix())
                               .with_label_matrix(std::vector<float>{0, 1, 10, 11, 20, 21}, 2)
                               .with_weights(std::vector<float>{1, 2, 3})
                               .with_label_bounds(std::vector<float>{0, 1, 2}, std::vector<float>{5, 6, 7})
                               .with_base_margin(std::vector<float>{0, 1, 2, 3, 4, 5})
                               .with_feature_weights(std::vector<float>{1, 1, 1, 2})
                               .with_feature_types(std::vector<std::uint8_t>{0, 1, 0, 0});
    // Row 2 twice and then row 0: one list that repeats, reorders and drops a row, so row 1 must
    // not appear anywhere in the result.
    const std::vector<std::size_t> rows = {2, 2, 0};
    const DMatrix s = source.select_rows(rows);
    EXPECT_EQ(s.is_dense(), !csr);
    EXPECT_EQ(s.n_rows(), 3u);
    EXPECT_EQ(s.n_cols(), 4u);
    // The expected rows come from walking the source, so for CSR this also demands that the stored
    // column order of a row survives selection.
    const auto walked = rows_of(source);
    EXPECT_EQ(rows_of(s), (std::vector{walked[2], walked[2], walked[0]}));
    EXPECT_EQ(s.labels(), (std::vector<float>{20, 21, 20, 21, 0, 1}));
    EXPECT_EQ(s.n_targets(), 2u);
    EXPECT_EQ(s.weights(), (std::vector<float>{3, 3, 1}));
    EXPECT_EQ(s.label_bounds()->lower, (std::vector<float>{2, 2, 0}));
    EXPECT_EQ(s.label_bounds()->upper, (std::vector<float>{7, 7, 5}));
    EXPECT_EQ(s.base_margin(), (std::vector<float>{4, 5, 4, 5, 0, 1}));
    EXPECT_EQ(s.feature_weights(), source.feature_weights());
    EXPECT_EQ(std::vector<std::uint8_t>(s.feature_types().begin(), s.feature_types().end()),
              (std::vector<std::uint8_t>{0, 1, 0, 0}));
    EXPECT_FALSE(s.groups().has_value());

    // Rows 3 and 7 are both out of range for 3 rows; the first in the list is the one reported.
    EXPECT_EQ(error_of([&] { source.select_rows(std::vector<std::size_t>{0, 3, 7}); }),
              "invalid parameter `rows`: row index 3 is out of bounds for 3 rows");
  }
  // An empty selection has no check of its own text: the message is that of the dense or CSR
  // factory, for a matrix with zero rows.
  EXPECT_EQ(error_of([] { dense_matrix().select_rows({}); }), "empty dataset: from_dense: zero rows or columns");
  EXPECT_EQ(error_of([] { csr_matrix().select_rows({}); }), "empty dataset: from_csr: zero rows or columns");
}

// A selection from dense storage uses NaN for missing whatever the source used. Taking row 1 {2,
// -999} and then row 0 {-999, 1} gives 2, NaN, NaN, 1. Code that compares cells with the old
// marker after a selection would find none.
TEST(DMatrixSelect, MarkerBecomesNaN) {
  const std::vector<float> cells = {-999, 1, 2, -999};
  const DMatrix s = DMatrix::from_dense_with_missing(cells, 2, 2, -999.0f).select_rows(std::vector<std::size_t>{1, 0});
  EXPECT_TRUE(std::isnan(s.missing()));
  const std::vector<float>& values = s.dense()->values;
  EXPECT_EQ(values[0], 2.0f);
  EXPECT_TRUE(std::isnan(values[1]));
  EXPECT_TRUE(std::isnan(values[2]));
  EXPECT_EQ(values[3], 1.0f);
}

TEST(DMatrixSelect, QueryGroupsMustBeTakenWhole) {
  // Group 0 holds rows 0 and 1, group 1 holds rows 2 to 4.
  const DMatrix m = DMatrix::from_dense_vec({0, 1, 2, 3, 4}, 5, 1).with_group_sizes(std::vector<std::size_t>{2, 3});
  // Builds the expected refusal. `end` is exclusive, so group 1 reads as rows 2..5.
  auto split = [](std::size_t group, std::size_t start, std::size_t end) {
    return "split query group " + std::to_string(group) + " (rows " + std::to_string(start) + ".." + std::to_string(end) +
           "), reorder it, or interleave it with other rows; select whole groups, each group's rows together and in "
           "row order";
  };
  struct Case {
    std::vector<std::size_t> rows;
    std::vector<std::uint64_t> offsets;  // empty: refused
    std::string refusal;
  };
  // Whole groups may be reordered or repeated: {2, 3, 4, 0, 1} yields sizes 3 and 2, hence offsets
  // {0, 3, 5}, and a group taken twice becomes two groups. A group that is cut short, has its rows
  // swapped, or is interrupted by another group is refused, and the message names the group whose
  // run was broken.
  const Case cases[] = {
      {{2, 3, 4, 0, 1}, {0, 3, 5}, ""},
      {{0, 1, 0, 1}, {0, 2, 4}, ""},
      {{1, 0}, {}, split(0, 0, 2)},
      {{0, 1, 2, 3}, {}, split(1, 2, 5)},
      {{2, 4, 3}, {}, split(1, 2, 5)},
      {{0, 2, 1}, {}, split(0, 0, 2)},
  };
  for (const Case& c : cases) {
    const std::optional<SelectedGroupSizes> sizes = m.selected_group_sizes(c.rows);
    // Must hold before `sizes` is dereferenced. An engaged result means that the matrix has
    // groups; whether the rows are acceptable is told by its `refusal` text.
    ASSERT_TRUE(sizes.has_value());
    EXPECT_EQ(sizes->refusal, c.refusal);
    if (c.refusal.empty()) {
      const DMatrix s = m.select_rows(c.rows);
      EXPECT_EQ(s.groups()->offsets, c.offsets);
      EXPECT_EQ(s.n_rows(), c.rows.size());
    } else {
      // `select_rows` reports the same refusal text as an `InvalidParameter` error, so a caller
      // can ask first through `selected_group_sizes` and learn the same reason without an
      // exception.
      EXPECT_EQ(kind_of([&] { m.select_rows(c.rows); }), ErrorKind::InvalidParameter);
      EXPECT_EQ(error_of([&] { m.select_rows(c.rows); }), "invalid parameter `rows`: " + c.refusal);
    }
  }
  // Without groups there is nothing to keep whole, so the answer is empty and any order of rows is
  // allowed.
  EXPECT_EQ(dense_matrix().selected_group_sizes(std::vector<std::size_t>{2, 0}), std::nullopt);
}

TEST(DMatrix, ToCscFromEitherStorage) {
  for (bool csr : {false, true}) {
    // Column 3 of this matrix has no present cell.
    const std::vector<float> cells = {1, kNaN, 2, kNaN, 3, 4, 5, kNaN};
    DMatrix m = DMatrix::from_dense_vec(cells, 2, 4);
    // The same present cells with the columns of each row stored out of order, so the conversion
    // has to sort them into columns itself.
    if (csr) m = DMatrix::from_csr({0, 2, 5}, {2, 0, 2, 1, 0}, {2, 1, 5, 4, 3}, 4);
    const CscMatrix csc = m.to_csc();
    EXPECT_EQ(csc.n_rows, 2u);
    EXPECT_EQ(csc.n_cols, 4u);
    // Columns hold 2, 1, 2 and 0 cells, so the running offsets are 0, 2, 3, 5, 5; the repeated 5
    // is the empty column 3.
    EXPECT_EQ(csc.indptr, (std::vector<std::uint64_t>{0, 2, 3, 5, 5}));
    // Row indices ascend within each column in both cases, since rows are taken in order and a row
    // adds at most one cell to a column.
    EXPECT_EQ(csc.indices, (std::vector<std::uint32_t>{0, 1, 1, 0, 1}));
    EXPECT_EQ(csc.values, (std::vector<float>{1, 3, 4, 2, 5}));
    EXPECT_EQ(csc.column(2).rows.size(), 2u);
    EXPECT_EQ(csc.column(2).values[1], 5.0f);
    EXPECT_TRUE(csc.column(3).rows.empty());
  }
  // A marker that is not NaN leaves its cells out.
  const std::vector<float> cells = {-1, 2, 3, -1};
  // Column 0 keeps the 3 of row 1 and column 1 the 2 of row 0. A conversion that tested for NaN
  // alone would also emit the two -1 cells.
  const CscMatrix csc = DMatrix::from_dense_with_missing(cells, 2, 2, -1.0f).to_csc();
  EXPECT_EQ(csc.indptr, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(csc.values, (std::vector<float>{3, 2}));
}

// Compares a transposed array with its source position by position: element (r, c) moves from r *
// cols + c to c * rows + r. It returns nothing because the fatal assertions leave the function at
// the first mismatch, which avoids one message per wrong element.
template <class T>
void expect_transposed(std::size_t rows, std::size_t cols) {
  std::vector<T> values(rows * cols);
  // The remainder stays below 65,536, so it fits the 16-bit element type and is exact in float.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i % 65521);
  const std::vector<T> t = transpose_dense<T>(values, rows, cols);
  ASSERT_EQ(t.size(), values.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) ASSERT_EQ(t[c * rows + r], values[r * cols + c]) << rows << "x" << cols;
}

// Shapes are chosen around the block width of 8: 5 columns fill less than one block, 8 fill
// exactly one, and 17 and 19 leave a partial block of 1 and 3. The 4099 by 19 array has 77,881
// elements and 70000 by 1 has a single column, both above the size at which threads are used.
TEST(TransposeDense, BlocksOfEightColumnsOnAnyPool) {
  for (int threads : {1, 4})
    parallel::with_threads(threads, [] {
      expect_transposed<float>(3, 5);
      expect_transposed<float>(1, 17);
      expect_transposed<std::uint16_t>(9, 8);
      expect_transposed<std::uint32_t>(4099, 19);  // parallel from 65,536 elements
      expect_transposed<float>(70000, 1);
    });
  // A zero on either axis gives an empty result and not an error, unlike the matrix factories.
  EXPECT_TRUE(transpose_dense<float>({}, 0, 5).empty());
  EXPECT_TRUE(transpose_dense<float>({}, 5, 0).empty());
  // 2^40 * 2^40 = 2^80 does not fit in 64 bits. The product has to be checked first, since a
  // wrapped value of 0 would match the empty input and be accepted.
  EXPECT_EQ(kind_of([] { transpose_dense<float>({}, std::size_t{1} << 40, std::size_t{1} << 40); }), ErrorKind::InvalidData);
}

TEST(TransposeDense, ARequestedCancellationThrowsAndAnIdleOneChangesNothing) {
  // 3 blocks of 8 columns, large enough to go parallel on a pool of 4.
  constexpr std::size_t kRows = 4099;
  constexpr std::size_t kCols = 19;
  std::vector<std::uint16_t> values(kRows * kCols);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i % 65521);
  // The token watches this flag instead of keeping its value, so later stores change what the next
  // call sees. The flag is declared first and therefore outlives the token.
  std::atomic<bool> flag{false};
  const Cancellation cancel(flag);
  for (int threads : {1, 4}) {
    parallel::with_threads(threads, [&] {
      // The previous pass left the flag set, so it is cleared before the call that must succeed.
      flag.store(false);
      EXPECT_EQ(transpose_dense<std::uint16_t>(values, kRows, kCols, cancel),
                transpose_dense<std::uint16_t>(values, kRows, kCols));
      flag.store(true);
      EXPECT_THROW((void)transpose_dense<std::uint16_t>(values, kRows, kCols, cancel), Cancelled) << threads;
      // Six elements are far too few to go parallel, so a cancelled request is honoured on the
      // small serial path as well.
      EXPECT_THROW((void)transpose_dense<float>(std::vector<float>(6), 2, 3, cancel), Cancelled) << threads;
    });
  }
}

// A clone carries the marker, labels and groups but owns its own cells, so writing to it leaves
// the source alone. Changing the marker to NaN then rewrites the marked cells of the clone.
TEST(DMatrix, CloneIsDeepAndCellRewritesStayLocal) {
  const std::vector<float> cells = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const DMatrix source = DMatrix::from_dense_with_missing(cells, 3, 4, 7.0f)
                             .with_label_matrix(std::vector<float>{1, 2, 3}, 1)
                             .with_group_sizes(std::vector<std::size_t>{3});
  DMatrix copy = source.clone();
  EXPECT_EQ(copy.missing(), 7.0f);
  EXPECT_EQ(copy.labels(), source.labels());
  EXPECT_EQ(copy.groups(), source.groups());
  // Different addresses show that the cells were copied; equal contents alone would also hold for
  // shared storage.
  EXPECT_NE(copy.dense()->values.data(), source.dense()->values.data());
  // Writes straight into the stored cells, and the new value is visible through `get` at once.
  copy.mutable_values()[0] = 42.0f;
  EXPECT_EQ(source.get(0, 0), 1.0f);
  EXPECT_EQ(copy.get(0, 0), 42.0f);

  // Consumes the clone. Cell 7 held the marker 7 and becomes NaN, so it still reads as missing
  // under the new marker, while its neighbour 6 is kept.
  const DMatrix normalized = std::move(copy).with_nan_missing();
  EXPECT_TRUE(std::isnan(normalized.missing()));
  EXPECT_TRUE(std::isnan(normalized.dense()->values[7]));  // former marker cell (1, 3)
  EXPECT_EQ(normalized.get(1, 3), std::nullopt);
  EXPECT_EQ(normalized.get(1, 2), 6.0f);
}

}  // namespace
}  // namespace lorvane::data
