#include "data/quantile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The cuts of a numeric column whose present cells are `scratch.pairs`,
// sorted by value with equal values in row order, weights of 0 included.
void sorted_pairs_cuts(std::size_t max_bin, ColumnScratch& scratch, std::vector<float>& out) {
  WQSketch sketch(max_bin, scratch.pairs.size(), false, std::move(scratch.sketch));
  sketch.push_sorted(scratch.pairs);
  sketch.cut_values(out);
  scratch.sketch = std::move(sketch).take_buffers();
}

template <class Column>
void numeric_cuts(const Column& column, const NumericPlan& plan, ColumnScratch& scratch, std::vector<float>& out) {
  const float* weights = plan.row_weights;
  if (!plan.streaming) {
    // Weights of 0 stay: the sorted sketch keeps their values as entries.
    std::vector<ValueWeight>& pairs = scratch.pairs;
    pairs.clear();
    column.for_each([&](std::size_t r, float v) { pairs.push_back({v, weights == nullptr ? 1.0f : weights[r]}); });
    sort_pairs_stable(pairs, scratch.sketch.sort);
    sorted_pairs_cuts(plan.max_bin, scratch, out);
    return;
  }
  WQSketch sketch(plan.max_bin, column.present(), plan.unweighted, std::move(scratch.sketch));
  if (weights == nullptr) {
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

// The column-major view of a matrix: every cell of a dense one, or the
// present cells of a sparse one.
struct ColumnView {
  ColumnPieces transposed;
  CscMatrix csc;
  bool dense = false;
  float missing = 0.0f;

  static ColumnView make(const DMatrix& matrix, const Cancellation& cancel) {
    cancel.check();
    ColumnView view;
    view.dense = matrix.is_dense();
    view.missing = matrix.missing();
    if (view.dense) {
      view.transposed = ColumnPieces::transpose(matrix, cancel);
    } else {
      view.csc = matrix.to_csc();
    }
    return view;
  }

  // fn(column j) with the column as a `DenseColumn` or a `SparseColumn`.
  template <class Fn>
  void visit(std::size_t j, Fn&& fn) const {
    if (dense) {
      fn(DenseColumn{&transposed, j, missing});
    } else {
      const CscMatrix::Column column = csc.column(j);
      fn(SparseColumn{column.rows, column.values});
    }
  }
};

// A worker's buffers while it sorts columns for a `ValueOrder`.
struct OrderScratch {
  ColumnScratch column;
  std::vector<std::uint64_t> keys;  // a column whose cells are not kept
};

// Whether work over the columns of an n_rows × n_cols matrix goes parallel.
bool many_cells(std::size_t n_rows, std::size_t n_cols) {
  std::size_t cells;
  return __builtin_mul_overflow(n_cols, n_rows, &cells) || cells >= kParallelCells;
}

// The cut table of columns whose cuts `cuts_of(j)` gives (a span of
// floats), appended in column order.
template <class ColumnCuts>
HistCuts assemble_cuts(std::span<const std::uint8_t> types, ColumnCuts&& cuts_of) {
  const std::size_t n_cols = types.size();
  HistCuts cuts;
  cuts.categorical.assign(types.begin(), types.end());
  cuts.ptrs.reserve(n_cols + 1);
  std::size_t total = 0;
  for (std::size_t j = 0; j < n_cols; ++j) {
    total += cuts_of(j).size();
    detail::append_cut_offset(cuts.ptrs, total, j);
  }
  cuts.values.reserve(total);
  for (std::size_t j = 0; j < n_cols; ++j) {
    const std::span<const float> column = cuts_of(j);
    cuts.values.insert(cuts.values.end(), column.begin(), column.end());
  }
  cuts.n_features = n_cols;
  return cuts;
}

HistCuts build_cuts(const DMatrix& matrix, const NumericPlan& plan, const Cancellation& cancel) {
  const std::size_t n_cols = matrix.n_cols();
  const std::span<const std::uint8_t> types = matrix.feature_types();
  LORVANE_ENSURE(types.size() == n_cols, "one feature type byte per column");
  const ColumnView view = ColumnView::make(matrix, cancel);

  // Every column is built from its own data only, so which thread builds it,
  // and with which scratch, does not change its cuts; a task's range of
  // columns reuses one scratch from column to column. Not oneTBB's per-thread
  // storage: that allocates through oneTBB's allocator on any thread, where a
  // child of a fork waits for good on a lock a parent thread held (see
  // parallel.h).
  std::vector<std::vector<float>> per_column(n_cols);
  parallel::for_chunks_with_scratch(
      n_cols, 1, many_cells(matrix.n_rows(), n_cols), cancel, [] { return ColumnScratch{}; },
      [&](ColumnScratch& scratch, std::size_t j, std::size_t, std::size_t) {
        view.visit(j, [&](const auto& column) { column_cuts(column, types[j] != 0, plan, scratch, per_column[j]); });
      });
  return assemble_cuts(types, [&](std::size_t j) { return std::span<const float>(per_column[j]); });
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

ValueOrder ValueOrder::build(const DMatrix& matrix, std::size_t max_bin, const Cancellation& cancel) {
  const std::size_t n_rows = matrix.n_rows();
  const std::size_t n_cols = matrix.n_cols();
  const std::span<const std::uint8_t> types = matrix.feature_types();
  LORVANE_ENSURE(types.size() == n_cols, "one feature type byte per column");
  LORVANE_ENSURE(n_rows <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1, "row ids within 32 bits");
  const ColumnView view = ColumnView::make(matrix, cancel);
  const bool parallel = many_cells(n_rows, n_cols);

  ValueOrder order;
  order.max_bin = max_bin;
  order.n_rows = n_rows;
  order.categorical.assign(types.begin(), types.end());
  order.distinct.assign(n_cols, 0);
  order.cell_ptrs.assign(n_cols + 1, 0);
  // A numeric column of a single value within the budget keeps its cuts
  // whatever the weights (see `from_value_order`), so it needs no cells:
  // on indicator columns the order holds next to nothing.
  std::vector<std::uint8_t> single(n_cols, 0);
  parallel::for_chunks(n_cols, 1, parallel, cancel, [&](std::size_t j, std::size_t, std::size_t) {
    if (types[j] != 0) return;
    view.visit(j, [&](const auto& column) {
      std::uint64_t present = 0;
      float first = 0.0f;
      bool equal = true;
      column.for_each([&](std::size_t, float v) {
        if (present++ == 0) first = v;
        equal = equal && v == first;
      });
      single[j] = equal && (present == 0 || max_bin >= 1) ? 1 : 0;
      if (single[j] == 0) order.cell_ptrs[j + 1] = present;
    });
  });
  for (std::size_t j = 0; j < n_cols; ++j) order.cell_ptrs[j + 1] += order.cell_ptrs[j];
  order.cells.resize(order.cell_ptrs[n_cols]);

  std::vector<std::vector<float>> fixed(n_cols);
  parallel::for_chunks_with_scratch(
      n_cols, 1, parallel, cancel, [] { return OrderScratch{}; },
      [&](OrderScratch& order_scratch, std::size_t j, std::size_t, std::size_t) {
        ColumnScratch& scratch = order_scratch.column;
        if (types[j] != 0) {
          view.visit(j, [&](const auto& column) { categorical_cuts(column, scratch, fixed[j]); });
          return;
        }
        // Rows come in ascending order, so sorting the keys puts equal values
        // in row order, as the stable sort of the sorted mode does. A single
        // value's keys go to scratch: only its cuts are kept.
        std::uint64_t* keys = order.cells.data() + order.cell_ptrs[j];
        if (single[j] != 0) {
          view.visit(j, [&](const auto& column) { order_scratch.keys.resize(column.present()); });
          keys = order_scratch.keys.data();
        }
        std::size_t n = 0;
        view.visit(j, [&](const auto& column) {
          column.for_each([&](std::size_t r, float v) { keys[n++] = std::uint64_t{order_key(v)} << 32 | r; });
        });
        std::sort(keys, keys + n);
        std::vector<ValueWeight>& pairs = scratch.pairs;
        pairs.clear();
        std::uint64_t runs = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const float value = from_order_key(static_cast<std::uint32_t>(keys[i] >> 32));
          if (i == 0 || !(value == pairs.back().value)) ++runs;
          pairs.push_back({value, 1.0f});
        }
        order.distinct[j] = runs;
        // Unit weights stand for any whose non-zero count reaches the runs:
        // the sketch then holds one entry per run and prunes none, and the
        // cuts are the values alone (see `from_value_order`).
        if (runs <= max_bin) sorted_pairs_cuts(max_bin, scratch, fixed[j]);
      });
  for (std::size_t j = 0; j < n_cols; ++j) order.fixed_ptrs.push_back(order.fixed_ptrs.back() + fixed[j].size());
  order.fixed_values.reserve(order.fixed_ptrs.back());
  for (const std::vector<float>& column : fixed)
    order.fixed_values.insert(order.fixed_values.end(), column.begin(), column.end());
  return order;
}

HistCuts HistCuts::from_value_order(const ValueOrder& order, std::span<const float> row_weights,
                                    const Cancellation& cancel) {
  LORVANE_ENSURE(row_weights.size() == order.n_rows, "one sketch weight per row");
  const std::size_t n_cols = order.n_features();
  const float* weights = row_weights.data();
  const bool any_zero = std::any_of(row_weights.begin(), row_weights.end(), [](float w) { return w == 0.0f; });
  auto fixed_cuts = [&](std::size_t j) {
    return std::span<const float>(order.fixed_values)
        .subspan(order.fixed_ptrs[j], order.fixed_ptrs[j + 1] - order.fixed_ptrs[j]);
  };
  // A column with fixed cuts keeps them unless fewer of its cells weigh
  // something other than 0 than it has distinct values: the sketch's final
  // budget then falls below its entries and prunes them by weight. A single
  // run is never pruned.
  auto keeps_fixed = [&](std::size_t j) {
    if (fixed_cuts(j).empty()) return false;
    if (order.categorical[j] != 0 || !any_zero || order.distinct[j] <= 1) return true;
    std::uint64_t weighing = 0;
    for (std::uint64_t k = order.cell_ptrs[j]; k < order.cell_ptrs[j + 1]; ++k)
      weighing += weights[static_cast<std::uint32_t>(order.cells[k])] != 0.0f ? 1 : 0;
    return weighing >= order.distinct[j];
  };

  std::vector<std::vector<float>> sketched(n_cols);
  std::vector<std::uint8_t> fixed(n_cols, 0);
  parallel::for_chunks_with_scratch(
      n_cols, 1, many_cells(order.n_rows, n_cols), cancel, [] { return ColumnScratch{}; },
      [&](ColumnScratch& scratch, std::size_t j, std::size_t, std::size_t) {
        if (keeps_fixed(j)) {
          fixed[j] = 1;
          return;
        }
        std::vector<ValueWeight>& pairs = scratch.pairs;
        pairs.clear();
        for (std::uint64_t k = order.cell_ptrs[j]; k < order.cell_ptrs[j + 1]; ++k) {
          const std::uint64_t key = order.cells[k];
          pairs.push_back({from_order_key(static_cast<std::uint32_t>(key >> 32)), weights[static_cast<std::uint32_t>(key)]});
        }
        sorted_pairs_cuts(order.max_bin, scratch, sketched[j]);
      });
  return assemble_cuts(order.categorical, [&](std::size_t j) {
    return fixed[j] != 0 ? fixed_cuts(j) : std::span<const float>(sketched[j]);
  });
}

bool HistCuts::identical(const HistCuts& other) const {
  return n_features == other.n_features && ptrs == other.ptrs && categorical == other.categorical &&
         values.size() == other.values.size() &&
         std::memcmp(values.data(), other.values.data(), values.size() * sizeof(float)) == 0;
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
