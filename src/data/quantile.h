// Histogram cuts: the table that decides which bin every feature value falls in.
//
// Life cycle of a `HistCuts`:
//   1. Built once from a training matrix, before the first tree: `from_dmatrix`
//      (each numeric value weighs its row's weight, or 1) or
//      `from_dmatrix_hessians` (each numeric value weighs a caller-given per-row
//      weight, e.g. Hessian × row weight). Numeric columns are summarised by the
//      weighted quantile sketch into at most `max_bin` cuts; categorical columns
//      get one cut per distinct category. Columns are sketched in parallel;
//      a requested `Cancellation` skips the columns not yet started and the
//      build throws `Cancelled`.
//   2. Read: by the binned index (`GHistIndex`, through a `BinSearch` built from
//      it), by `bin_of` for single values, and by tree builders through the
//      fields directly. Immutable; copies are deep.
//
// Global bin ids number the bins of all features consecutively: feature f owns
// ids ptrs[f] .. ptrs[f+1] - 1, one per cut value. Numeric bin k of a feature
// holds values from cut k - 1 (inclusive; -inf for k = 0) up to cut k
// (exclusive); its last bin also takes every value at or above its last cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cancellation.h"
#include "data/dmatrix.h"
#include "data/sketch.h"

namespace lorvane::data {

struct ValueOrder;

struct HistCuts {
  std::vector<std::uint32_t> ptrs{0};      // n_features + 1 offsets into `values`
  std::vector<float> values;                // cut values, feature after feature
  std::vector<std::uint8_t> categorical;    // the matrix's type bytes: 0 numeric
  std::size_t n_features = 0;

  // Cuts of every column of `matrix`; a numeric value weighs its row's weight
  // when the matrix has row weights, else 1. `max_bin` is the validated budget.
  // Throws `InvalidData` only when the table would pass 2^32 - 1 values, and
  // `Cancelled` once `cancel` is requested.
  static HistCuts from_dmatrix(const DMatrix& matrix, std::size_t max_bin, const Cancellation& cancel = {});

  // The same with every numeric value weighted by `row_weights[row]` (one per
  // row). `streaming` pushes values one at a time in row order; otherwise each
  // column's pairs are sorted (stably, by value) and pushed at once.
  static HistCuts from_dmatrix_hessians(const DMatrix& matrix, std::size_t max_bin,
                                        std::span<const float> row_weights, bool streaming,
                                        const Cancellation& cancel = {});

  // `from_dmatrix_hessians` in its sorted mode, bit for bit, for the matrix and
  // budget `order` was built from.
  static HistCuts from_value_order(const ValueOrder& order, std::span<const float> row_weights,
                                   const Cancellation& cancel = {});

  // Global bin of a present value of feature f: numeric, the number of cuts
  // <= value clamped to the feature's last bin (a NaN counts as below every
  // cut); categorical, the bin of the equal cut, or the first bin when the
  // category is not among the cuts.
  std::uint32_t bin_of(std::size_t feature, float value) const;

  // Equal down to the bits of every cut value (-0 is not 0), which is what
  // binning and the trees' thresholds see.
  bool identical(const HistCuts& other) const;

  HistCuts clone() const { return *this; }
  std::size_t total_bins() const { return values.size(); }
  bool operator==(const HistCuts&) const = default;
};

// The present cells of every numeric column of a matrix sorted by value once,
// for cut tables sketched again and again under new per-row weights (each
// tree's hessians): `HistCuts::from_value_order` gives what
// `from_dmatrix_hessians` gives in its sorted mode, without the column view
// and the sort. Cuts that no weight can move are kept whole: those of
// categorical columns, and those of numeric columns with at most `max_bin`
// distinct values, whose sketch prunes nothing so long as that many of their
// cells weigh something other than 0 (every value but the smallest is a cut).
//
// Built once for a matrix and a cut budget by `build` (stopping early with
// `Cancelled` once `cancel` is requested); read-only afterwards, by any number
// of threads at once.
struct ValueOrder {
  std::size_t max_bin = 0;
  std::size_t n_rows = 0;
  std::vector<std::uint8_t> categorical;  // the matrix's type bytes: 0 numeric
  // Numeric column j's present cells are cells[cell_ptrs[j] .. cell_ptrs[j+1]),
  // each order_key(value) << 32 | row, ascending: by value in the total order,
  // equal values in row order, as the stable sort of the sorted mode leaves
  // them. Categorical columns own no cells, nor do numeric columns of a
  // single value whose cuts are kept whole: no weight moves those.
  std::vector<std::uint64_t> cell_ptrs{0};
  std::vector<std::uint64_t> cells;
  std::vector<std::uint64_t> distinct;  // per column, its runs of equal values (0 for categorical)
  // Column j's weight-free cuts are fixed_values[fixed_ptrs[j] .. fixed_ptrs[j+1]);
  // an empty range when its cuts follow the weights.
  std::vector<std::uint64_t> fixed_ptrs{0};
  std::vector<float> fixed_values;

  static ValueOrder build(const DMatrix& matrix, std::size_t max_bin, const Cancellation& cancel = {});
  std::size_t n_features() const { return categorical.size(); }
};

namespace detail {
// Pushes the running cut count `total` to `ptrs` as an unsigned 32-bit offset,
// or throws `InvalidData` naming `feature` when it does not fit.
void append_cut_offset(std::vector<std::uint32_t>& ptrs, std::size_t total, std::size_t feature);
}  // namespace detail

// Per-worker buffers reused from column to column while building cuts.
struct ColumnScratch {
  std::vector<float> values;
  std::vector<std::uint8_t> seen;  // category codes present in a column
  std::vector<ValueWeight> pairs;
  SketchBuffers sketch;  // lent to each column's sketch, sort buffers included
};

// Where the numeric search of one feature lives in a `BinSearch`.
struct FeatureSearch {
  std::size_t first_bin = 0;  // ptrs[f]
  std::size_t n_cuts = 0;
  std::size_t level1_start = 0;
  std::size_t level1_len = 0;
  std::size_t level2_start = 0;
  std::size_t level2_len = 0;
  std::uint8_t categorical = 0;  // the type byte; categorical and cut-less features have empty runs
  // A categorical feature whose cuts are all whole numbers in [0, 2^24) below
  // a bound set by their count: bins of the values 0 .. category_len - 1 at
  // category_start of `categories`; category_len is 0 otherwise.
  std::size_t category_start = 0;
  std::size_t category_len = 0;
};

// A two-level, 16-wide search table over the numeric cuts, built for binning a
// whole matrix: level 1 holds each feature's cuts padded with +inf to a
// multiple of 16; level 2 the last cut of each group of 16, padded likewise.
// Counting the entries <= x, 16 lanes at a time, gives `bin_of`'s ids without
// a binary search. It refers to the cuts and must not outlive them.
//
// Categorical features whose cuts are small whole numbers (category codes)
// get a table from code to bin instead of a search over the cuts.
struct BinSearch {
  std::vector<FeatureSearch> features;
  std::vector<float> level1;
  std::vector<float> level2;
  std::vector<std::uint32_t> categories;
  const HistCuts* cuts = nullptr;

  static BinSearch build(const HistCuts& cuts);

  // The global bin of a present value, equal to `HistCuts::bin_of`.
  std::uint32_t bin(std::size_t feature, float value) const {
    const FeatureSearch& fs = features[feature];
    return fs.categorical != 0 ? categorical_bin(feature, fs, value) : numeric_bin(fs, value);
  }
  std::uint32_t numeric_bin(const FeatureSearch& fs, float value) const;
  // `HistCuts::bin_of` for categorical feature `feature`, whose search is `fs`.
  std::uint32_t categorical_bin(std::size_t feature, const FeatureSearch& fs, float value) const {
    if (fs.category_len != 0) {
      // Whole numbers only: no cut equals any other value, so those take the
      // feature's first bin, as a search finds. A NaN fails the first test.
      if (value >= 0.0f && value < static_cast<float>(fs.category_len)) {
        const auto code = static_cast<std::uint32_t>(value);
        if (static_cast<float>(code) == value) return categories[fs.category_start + code];
      }
      return static_cast<std::uint32_t>(fs.first_bin);
    }
    return cuts->bin_of(feature, value);
  }
};

// Number of the 16 ascending values at p that are <= x: four 4-lane
// comparisons give a 16-bit mask whose set lanes form a prefix (the values are
// sorted), so the count is the number of trailing ones. A NaN x counts nothing.
inline unsigned count_le16(const float* p, float x) {
#if defined(__SSE2__)
  const __m128 vx = _mm_set1_ps(x);
  const int m0 = _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(p), vx));
  const int m1 = _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(p + 4), vx));
  const int m2 = _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(p + 8), vx));
  const int m3 = _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(p + 12), vx));
  const unsigned mask = static_cast<unsigned>(m0 | (m1 << 4) | (m2 << 8) | (m3 << 12));
  return static_cast<unsigned>(__builtin_ctz(~mask));  // ~mask has bit 16 set: never 0
#else
  unsigned n = 0;
  for (int i = 0; i < 16; ++i) n += p[i] <= x ? 1u : 0u;
  return n;
#endif
}

inline std::uint32_t BinSearch::numeric_bin(const FeatureSearch& fs, float value) const {
  const float* l2 = level2.data() + fs.level2_start;
  std::size_t groups = 0;
  // Level 2 is ascending too: past the first group that is not all <= value,
  // no later group counts.
  for (std::size_t g = 0; g < fs.level2_len; g += 16) {
    const unsigned in_group = count_le16(l2 + g, value);
    groups += in_group;
    if (in_group < 16) break;
  }
  const std::size_t c = 16 * groups;
  const std::size_t z = c < fs.level1_len ? c + count_le16(level1.data() + fs.level1_start + c, value) : c;
  const std::size_t last = fs.n_cuts == 0 ? 0 : fs.n_cuts - 1;
  return static_cast<std::uint32_t>(fs.first_bin + (z < last ? z : last));
}

}  // namespace lorvane::data
