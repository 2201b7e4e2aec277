#include "data/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::data {

namespace {

// Cut tables go parallel from this many cells.
constexpr std::size_t kParallelCells = 65536;
// A dense matrix is turned column-major in pieces of about this many cells,
// and of no fewer rows than this.
constexpr std::size_t kPieceCells = std::size_t{1} << 20;
constexpr std::size_t kMinPieceRows = 1024;
constexpr std::size_t kMaxTableValues = std::numeric_limits<std::uint32_t>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A dense matrix column-major in pieces of consecutive rows: piece p holds
// rows p × piece_rows onwards, column after column. Pieces are transposed
// apart so that a cancellation is seen between them, and none needs one
// allocation the size of the matrix.
struct ColumnPieces {
  std::vector<std::vector<float>> pieces;
  std::size_t piece_rows = 1;
  std::size_t n_rows = 0;

  static ColumnPieces transpose(const DMatrix& matrix, const Cancellation& cancel) {
    ColumnPieces view;
    const std::size_t n_cols = matrix.n_cols();
    const std::span<const float> values = matrix.dense()->values;
    view.n_rows = matrix.n_rows();
    view.piece_rows = std::max(kPieceCells / std::max<std::size_t>(n_cols, 1), kMinPieceRows);
    view.pieces.resize(parallel::chunk_count(view.n_rows, view.piece_rows));
    parallel::for_chunks(view.n_rows, view.piece_rows, true, cancel,
                         [&](std::size_t p, std::size_t begin, std::size_t end) {
                           view.pieces[p] = transpose_dense<float>(
                               values.subspan(begin * n_cols, (end - begin) * n_cols), end - begin, n_cols);
                         });
    return view;
  }
};

// The present cells of one column of the column-major view, as (row, value)
// in row order. Dense columns skip cells matching the marker; compressed
// columns hold present cells only.
struct DenseColumn {
  const ColumnPieces* view;
  std::size_t column;
  float missing;

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t p = 0; p < view->pieces.size(); ++p) {
      const std::size_t first = p * view->piece_rows;
      const std::size_t rows = std::min(view->piece_rows, view->n_rows - first);
      const float* values = view->pieces[p].data() + column * rows;
      if (std::isnan(missing)) {
        for (std::size_t r = 0; r < rows; ++r)
          if (!std::isnan(values[r])) fn(first + r, values[r]);
      } else {
        for (std::size_t r = 0; r < rows; ++r)
          if (values[r] != missing) fn(first + r, values[r]);
      }
    }
  }
  std::uint64_t present() const {
    std::uint64_t n = 0;
    for_each([&](std::size_t, float) { ++n; });
    return n;
  }
};

struct SparseColumn {
  std::span<const std::uint32_t> rows;
  std::span<const float> values;

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t k = 0; k < rows.size(); ++k) fn(static_cast<std::size_t>(rows[k]), values[k]);
  }
  std::uint64_t present() const { return rows.size(); }
};

// How numeric values are weighed and fed to the sketch.
struct NumericPlan {
  std::size_t max_bin;
  const float* row_weights;  // nullptr: every value weighs 1
  bool unweighted;
  bool streaming;
};

// Codes are looked up in a table (to bin them) or marked in one (to find a
// column's distinct codes) only while the largest stays below this many per
// cut or per value, plus a few: a handful of huge codes would make the table
// mostly empty. Other columns are sorted and searched.
constexpr std::size_t kCodesPerCut = 16;
constexpr std::size_t kSpareCodes = 256;
// Whole floats are exact up to here.
constexpr float kLargestCode = 16777216.0f;

// Whether `value` is a whole number in [0, 2^24), -0 included.
bool is_code(float value) {
  return value >= 0.0f && value < kLargestCode &&
         static_cast<float>(static_cast<std::uint32_t>(value)) == value;
}

// The distinct values of a column in ascending order, each run's first in
// the total order (so -0 stands for zero when it occurs), as sorting them
// gives, when every value is a code and the largest is within the size
// bound; false, with `out` untouched, otherwise.
bool distinct_codes(std::span<const float> values, std::vector<std::uint8_t>& seen, std::vector<float>& out) {
  float largest = 0.0f;
  bool negative_zero = false;
  for (const float value : values) {
    if (!is_code(value)) return false;
    largest = std::max(largest, value);
    negative_zero = negative_zero || std::signbit(value);
  }
  const std::size_t length = static_cast<std::size_t>(largest) + 1;
  if (length > values.size() * kCodesPerCut + kSpareCodes) return false;
  seen.assign(length, 0);
  for (const float value : values) seen[static_cast<std::size_t>(value)] = 1;
  for (std::size_t code = 0; code < length; ++code) {
    if (seen[code] == 0) continue;
    out.push_back(code == 0 && negative_zero ? -0.0f : static_cast<float>(code));
  }
  return true;
}

template <class Column>
void categorical_cuts(const Column& column, ColumnScratch& scratch, std::vector<float>& out) {
  std::vector<float>& values = scratch.values;
  values.clear();
  column.for_each([&](std::size_t, float v) { values.push_back(v); });
  if (values.empty()) {
    out.push_back(0.0f);
    return;
  }
  if (distinct_codes(values, scratch.seen, out)) return;
  sort_values(values, scratch.sketch.sort);
  out.push_back(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] != values[i - 1]) out.push_back(values[i]);
}

template <class Column>
void numeric_cuts(const Column& column, const NumericPlan& plan, ColumnScratch& scratch, std::vector<float>& out) {
  const float* weights = plan.row_weights;
  std::vector<ValueWeight>& pairs = scratch.pairs;
  std::uint64_t present;
  if (plan.streaming) {
    present = column.present();
  } else {
    // Weights of 0 stay: the sorted sketch keeps their values as entries.
    pairs.clear();
    column.for_each([&](std::size_t r, float v) { pairs.push_back({v, weights == nullptr ? 1.0f : weights[r]}); });
    sort_pairs_stable(pairs, scratch.sketch.sort);
    present = pairs.size();
  }
  WQSketch sketch(plan.max_bin, present, plan.unweighted, std::move(scratch.sketch));
  if (!plan.streaming) {
    sketch.push_sorted(pairs);
  } else if (weights == nullptr) {
    column.for_each([&](std::size_t, float v) { sketch.push(v, 1.0f); });
  } else {
    column.for_each([&](std::size_t r, float v) { sketch.push(v, weights[r]); });
  }
  sketch.cut_values(out);
  scratch.sketch = std::move(sketch).take_buffers();
}

template <class Column>
void column_cuts(const Column& column, bool categorical, const NumericPlan& plan, ColumnScratch& scratch,
                 std::vector<float>& out) {
  if (categorical) {
    categorical_cuts(column, scratch, out);
  } else {
    numeric_cuts(column, plan, scratch, out);
  }
}

HistCuts build_cuts(const DMatrix& matrix, const NumericPlan& plan, const Cancellation& cancel) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  const std::span<const std::uint8_t> types = matrix.feature_types();
  LORVANE_ENSURE(types.size() == n_cols, "one feature type byte per column");

  HistCuts cuts;
  cuts.categorical.assign(types.begin(), types.end());
  cuts.ptrs.reserve(n_cols + 1);

  // The column-major view: every cell of a dense matrix, or the present cells of
  // a sparse one.
  cancel.check();
  ColumnPieces transposed;
  CscMatrix csc;
  const bool dense = matrix.is_dense();
  if (dense) {
    transposed = ColumnPieces::transpose(matrix, cancel);
  } else {
    csc = matrix.to_csc();
  }
  auto build_column = [&](std::size_t j, ColumnScratch& scratch, std::vector<float>& out) {
    const bool categorical = types[j] != 0;
    if (dense) {
      column_cuts(DenseColumn{&transposed, j, matrix.missing()}, categorical, plan, scratch, out);
    } else {
      const CscMatrix::Column column = csc.column(j);
      column_cuts(SparseColumn{column.rows, column.values}, categorical, plan, scratch, out);
    }
  };

  std::size_t cells;
  const bool many_cells = __builtin_mul_overflow(n_cols, n_rows, &cells) || cells >= kParallelCells;
  // Every column is built from its own data only, so which thread builds it,
  // and with which scratch, does not change its cuts; a task's range of
  // columns reuses one scratch from column to column. Not oneTBB's per-thread
  // storage: that allocates through oneTBB's allocator on any thread, where a
  // child of a fork waits for good on a lock a parent thread held (see
  // parallel.h).
  std::vector<std::vector<float>> per_column(n_cols);
  parallel::for_chunks_with_scratch(
      n_cols, 1, many_cells, cancel, [] { return ColumnScratch{}; },
      [&](ColumnScratch& scratch, std::size_t j, std::size_t, std::size_t) {
        build_column(j, scratch, per_column[j]);
      });
  std::size_t total = 0;
  for (std::size_t j = 0; j < n_cols; ++j) {
    total += per_column[j].size();
    detail::append_cut_offset(cuts.ptrs, total, j);
  }
  cuts.values.reserve(total);
  for (const std::vector<float>& column : per_column)
    cuts.values.insert(cuts.values.end(), column.begin(), column.end());
  cuts.n_features = n_cols;
  return cuts;
}

// The code-to-bin table of the categorical feature whose cuts are
// values[lo, hi), when the cuts strictly ascend (so a search finds the one
// equal cut) and are whole numbers in [0, 2^24) within the size bound. Every
// code takes the bin of the cut equal to it, or the feature's first bin (as
// `bin_of` finds).
void add_category_table(const HistCuts& cuts, std::size_t lo, std::size_t hi, std::vector<std::uint32_t>& table,
                        FeatureSearch& fs) {
  if (lo == hi) return;
  for (std::size_t k = lo; k < hi; ++k) {
    const float value = cuts.values[k];
    if (!is_code(value)) return;
    if (k > lo && !(cuts.values[k - 1] < value)) return;
  }
  const std::size_t length = static_cast<std::size_t>(cuts.values[hi - 1]) + 1;
  if (length > (hi - lo) * kCodesPerCut + kSpareCodes) return;
  fs.category_start = table.size();
  fs.category_len = length;
  table.resize(table.size() + length, static_cast<std::uint32_t>(lo));
  for (std::size_t k = lo; k < hi; ++k)
    table[fs.category_start + static_cast<std::size_t>(cuts.values[k])] = static_cast<std::uint32_t>(k);
}

}  // namespace

namespace detail {

void append_cut_offset(std::vector<std::uint32_t>& ptrs, std::size_t total, std::size_t feature) {
  if (total > kMaxTableValues)
    throw LorvaneError::invalid_data(
        "histogram cuts", format("feature {} takes the cut table past {} values", feature, kMaxTableValues));
  ptrs.push_back(static_cast<std::uint32_t>(total));
}

}  // namespace detail

HistCuts HistCuts::from_dmatrix(const DMatrix& matrix, std::size_t max_bin, const Cancellation& cancel) {
  const std::optional<std::vector<float>>& weights = matrix.weights();
  const NumericPlan plan{max_bin, weights ? weights->data() : nullptr, !weights.has_value(), true};
  return build_cuts(matrix, plan, cancel);
}

HistCuts HistCuts::from_dmatrix_hessians(const DMatrix& matrix, std::size_t max_bin,
                                         std::span<const float> row_weights, bool streaming,
                                         const Cancellation& cancel) {
  LORVANE_ENSURE(row_weights.size() == matrix.n_rows(), "one sketch weight per row");
  const NumericPlan plan{max_bin, row_weights.data(), false, streaming};
  return build_cuts(matrix, plan, cancel);
}

std::uint32_t HistCuts::bin_of(std::size_t feature, float value) const {
  LORVANE_ENSURE(feature + 1 < ptrs.size() && feature < categorical.size(), "feature index within the cut table");
  const std::size_t lo = ptrs[feature];
  const std::size_t hi = ptrs[feature + 1];
  LORVANE_ENSURE(lo <= hi && hi <= values.size(), "cut offsets within the cut values");
  if (lo == hi) return static_cast<std::uint32_t>(lo);
  const float* first = values.data() + lo;
  const float* last = values.data() + hi;
  if (categorical[feature] != 0) {
    const float* at = std::lower_bound(first, last, value);
    return static_cast<std::uint32_t>(at != last && *at == value ? lo + static_cast<std::size_t>(at - first) : lo);
  }
  // A NaN compares below every cut.
  const std::size_t below = std::isnan(value) ? 0 : static_cast<std::size_t>(std::upper_bound(first, last, value) - first);
  return static_cast<std::uint32_t>(lo + std::min(below, hi - lo - 1));
}

BinSearch BinSearch::build(const HistCuts& cuts) {
  BinSearch search;
  search.cuts = &cuts;
  search.features.resize(cuts.n_features);
  LORVANE_ENSURE(cuts.ptrs.size() == cuts.n_features + 1 && cuts.categorical.size() == cuts.n_features,
                 "cut table shape");
  for (std::size_t f = 0; f < cuts.n_features; ++f) {
    const std::size_t lo = cuts.ptrs[f];
    const std::size_t hi = cuts.ptrs[f + 1];
    LORVANE_ENSURE(lo <= hi && hi <= cuts.values.size(), "cut offsets within the cut values");
    FeatureSearch& fs = search.features[f];
    fs.first_bin = lo;
    fs.n_cuts = hi - lo;
    fs.categorical = cuts.categorical[f];
    if (fs.categorical != 0) {
      add_category_table(cuts, lo, hi, search.categories, fs);
      continue;
    }
    const std::size_t n = hi - lo;
    const std::size_t groups = (n + 15) / 16;
    fs.level1_start = search.level1.size();
    fs.level1_len = groups * 16;
    search.level1.insert(search.level1.end(), cuts.values.begin() + lo, cuts.values.begin() + hi);
    search.level1.resize(fs.level1_start + fs.level1_len, kInf);
    fs.level2_start = search.level2.size();
    fs.level2_len = (groups + 15) / 16 * 16;
    for (std::size_t g = 0; g < groups; ++g) search.level2.push_back(cuts.values[lo + std::min(16 * g + 15, n - 1)]);
    search.level2.resize(fs.level2_start + fs.level2_len, kInf);
  }
  return search;
}

}  // namespace lorvane::data
