#include "data/dmatrix.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "checked.h"
#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::data {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Input from this many values (dense cells, or stored CSR entries) on is
// checked and copied in parallel, in chunks of fixed boundaries.
constexpr std::size_t kLargeInput = std::size_t{1} << 20;
constexpr std::size_t kScanChunk = 65536;
// CSR rows per chunk of the checks of the stored entries.
constexpr std::size_t kRowChunk = 256;
// The transpose goes parallel from this many elements.
constexpr std::size_t kParallelTranspose = 65536;
constexpr std::size_t kTransposeBlock = 8;

bool valid_weights(std::span<const float> weights, bool& any_positive) {
  any_positive = false;
  for (float w : weights) {
    if (!std::isfinite(w) || w < 0.0f) return false;
    any_positive |= w > 0.0f;
  }
  return true;
}

bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

bool any_nan(std::span<const float> values) {
  return std::any_of(values.begin(), values.end(), [](float v) { return std::isnan(v); });
}

// A category code is an integer in [0, 2^32); -0 passes.
bool valid_category(float v) { return v >= 0.0f && v < 4294967296.0f && v == std::trunc(v); }

// Position of the first entry, in stored order, whose column already occurred
// earlier in the row; `row.size()` when the columns are distinct.
std::size_t first_repeat(std::span<const std::uint32_t> row,
                         std::vector<std::pair<std::uint32_t, std::size_t>>& scratch) {
  // Rows with strictly ascending columns, the common layout, need no more.
  bool ascending = true;
  for (std::size_t k = 1; k < row.size() && ascending; ++k) ascending = row[k - 1] < row[k];
  if (ascending) return row.size();
  scratch.clear();
  for (std::size_t k = 0; k < row.size(); ++k) scratch.emplace_back(row[k], k);
  std::sort(scratch.begin(), scratch.end());
  // Equal columns sort by position: the second entry of each run is that
  // column's first repeat, and the earliest of those is the one a stored-order
  // walk meets first.
  std::size_t first = row.size();
  for (std::size_t k = 1; k < scratch.size(); ++k)
    if (scratch[k].first == scratch[k - 1].first && (k == 1 || scratch[k - 2].first != scratch[k].first))
      first = std::min(first, scratch[k].second);
  return first;
}

// Copies `width` values per selected row, in selection order.
std::vector<float> gather(const std::vector<float>& source, std::span<const std::size_t> rows, std::size_t width,
                          std::string_view what) {
  std::vector<float> out;
  out.reserve(checked_product(what, {rows.size(), width}));
  for (std::size_t row : rows) {
    const float* begin = source.data() + row * width;
    out.insert(out.end(), begin, begin + width);
  }
  return out;
}

// Throws for dense input without cells, with an overflowing cell count, or
// whose length is not n_rows × n_cols.
void check_dense_shape(std::size_t length, std::size_t n_rows, std::size_t n_cols) {
  if (n_rows == 0 || n_cols == 0) throw LorvaneError::empty_dataset("from_dense: zero rows or columns");
  std::size_t cells;
  if (__builtin_mul_overflow(n_rows, n_cols, &cells))
    throw LorvaneError::invalid_data("data", "n_rows * n_cols overflows usize");
  if (length != cells) throw LorvaneError::dimension_mismatch("dense data length", cells, length);
}

bool large_input(std::size_t length) { return length >= kLargeInput && parallel::max_threads() > 1; }

// Whether values[begin, end) holds a cell that is neither missing nor finite. A
// NaN marker leaves only the infinities to refuse; any other marker refuses
// every non-finite value unequal to it (so a marker of +inf makes +inf missing).
bool any_refused_cell(const float* values, std::size_t begin, std::size_t end, float missing) {
  if (std::isnan(missing)) {
    for (std::size_t i = begin; i < end; ++i)
      if (std::isinf(values[i])) return true;
  } else {
    for (std::size_t i = begin; i < end; ++i)
      if (!std::isfinite(values[i]) && values[i] != missing) return true;
  }
  return false;
}

// Runs `scan(begin, end)` over the chunks of `length` values, in parallel when
// `large`, until one finds a refused cell; whether one did. Which chunk finds
// it does not matter: the message names no cell.
template <class Scan>
bool any_chunk(std::size_t length, bool large, Scan&& scan) {
  std::atomic<bool> found{false};
  parallel::for_chunks(length, kScanChunk, large, [&](std::size_t, std::size_t begin, std::size_t end) {
    if (!found.load(std::memory_order_relaxed) && scan(begin, end)) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

// Runs `check(begin, end)` over the chunks of `grain` items of [0, length), in
// parallel when `large`; `check` throws at the first refused item of its
// chunk. For messages that name the item: the error of the lowest chunk that
// throws is the one rethrown, whichever chunk threw first in time, so the
// first refused item in order is reported as a single pass would; chunks
// after it are skipped.
template <class Check>
void first_refusal(std::size_t length, std::size_t grain, bool large, Check&& check) {
  parallel::for_each_index_to_first_failure(parallel::chunk_count(length, grain), 1, large, [&](std::size_t k) {
    check(k * grain, std::min(length, (k + 1) * grain));
  }).rethrow();
}

// What the checks of `from_csr` find among the stored entries of a range of
// rows.
struct CsrRowsScan {
  std::uint32_t largest_column = 0;
  bool non_finite = false;
  // The first row of the range that repeats a column, and that column.
  std::optional<std::pair<std::size_t, std::uint32_t>> repeat;
};

// Scans rows [begin, end) of valid offsets: two passes over their entries,
// the second while the first left them in cache.
CsrRowsScan scan_csr_rows(const CsrStorage& csr, std::size_t begin, std::size_t end) {
  CsrRowsScan scan;
  for (std::uint64_t k = csr.indptr[begin], last = csr.indptr[end]; k < last; ++k) {
    scan.largest_column = std::max(scan.largest_column, csr.indices[k]);
    scan.non_finite |= !std::isfinite(csr.values[k]);
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> scratch;
  for (std::size_t r = begin; r < end; ++r) {
    const std::span<const std::uint32_t> row(csr.indices.data() + csr.indptr[r], csr.indptr[r + 1] - csr.indptr[r]);
    const std::size_t repeat = first_repeat(row, scratch);
    if (repeat != row.size()) {
      scan.repeat.emplace(r, row[repeat]);
      break;
    }
  }
  return scan;
}

[[noreturn]] void refuse_dense_cells() {
  throw LorvaneError::invalid_data("data", "non-missing feature values must be finite");
}

}  // namespace

DMatrix::DMatrix(std::size_t n_rows, std::size_t n_cols, Storage storage)
    : feature_types_(n_cols, 0), storage_(std::move(storage)), n_rows_(n_rows), n_cols_(n_cols) {}

bool DMatrix::check_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols, float missing) {
  check_dense_shape(data.size(), n_rows, n_cols);
  const bool large = large_input(data.size());
  if (any_chunk(data.size(), large,
                [&](std::size_t begin, std::size_t end) { return any_refused_cell(data.data(), begin, end, missing); }))
    refuse_dense_cells();
  return large;
}

DMatrix DMatrix::from_dense_vec(std::vector<float> data, std::size_t n_rows, std::size_t n_cols) {
  check_dense(data, n_rows, n_cols, kNaN);
  return DMatrix(n_rows, n_cols, DenseStorage{std::move(data)});
}

DMatrix DMatrix::from_dense_with_missing(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                         float missing) {
  check_dense_shape(data.size(), n_rows, n_cols);
  // The copy is checked, never `data`: the caller's buffer may change while it
  // is read (another thread writing it), and a cell read twice could pass the
  // check with one value and be stored with another. Each chunk is scanned
  // right after it is copied, while it is still in cache.
  std::vector<float> copy(data.size());
  const bool refused = any_chunk(data.size(), large_input(data.size()), [&](std::size_t begin, std::size_t end) {
    std::memcpy(copy.data() + begin, data.data() + begin, (end - begin) * sizeof(float));
    return any_refused_cell(copy.data(), begin, end, missing);
  });
  if (refused) refuse_dense_cells();
  DMatrix matrix(n_rows, n_cols, DenseStorage{std::move(copy)});
  matrix.missing_ = missing;
  return matrix;
}

DMatrix DMatrix::from_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
                          std::vector<float> values, std::size_t n_cols) {
  if (indptr.empty()) throw LorvaneError::empty_dataset("from_csr: empty indptr");
  if (n_cols == 0 || indptr.size() == 1) throw LorvaneError::empty_dataset("from_csr: zero rows or columns");
  if (indices.size() != values.size())
    throw LorvaneError::dimension_mismatch("csr indices/values length", indices.size(), values.size());
  if (indptr.front() != 0) throw LorvaneError::invalid_data("csr indptr", "the first offset must be 0");
  // Offset r against offset r - 1, for every r from 1.
  if (any_chunk(indptr.size() - 1, large_input(indptr.size()), [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin + 1; r <= end; ++r)
          if (indptr[r] < indptr[r - 1] || indptr[r] > values.size()) return true;
        return false;
      }))
    throw LorvaneError::invalid_data("csr indptr", "offsets must be monotonic and within the values array");
  if (indptr.back() != values.size())
    throw LorvaneError::dimension_mismatch("csr indptr terminal", values.size(), indptr.back());
  const std::size_t n_rows = indptr.size() - 1;
  CsrStorage csr{std::move(indptr), std::move(indices), std::move(values)};
  // The remaining checks share one pass over the rows, whose work grows with
  // the rows and with the entries; their findings are then refused in check
  // order, and a repeated column in the first row, in row order, that has
  // one.
  const std::vector<CsrRowsScan> scans =
      parallel::map_chunks(n_rows, kRowChunk, large_input(std::max(n_rows, csr.values.size())),
                           [&](std::size_t begin, std::size_t end) { return scan_csr_rows(csr, begin, end); });
  std::uint32_t largest = 0;
  for (const CsrRowsScan& scan : scans) largest = std::max(largest, scan.largest_column);
  if (!csr.indices.empty() && largest >= n_cols) throw LorvaneError::feature_index_out_of_bounds(largest, n_cols);
  for (const CsrRowsScan& scan : scans)
    if (scan.non_finite) throw LorvaneError::invalid_data("csr values", "stored feature values must be finite");
  for (const CsrRowsScan& scan : scans)
    if (scan.repeat)
      throw LorvaneError::invalid_data(
          "csr indices", format("duplicate column {} in row {}", scan.repeat->second, scan.repeat->first));
  return DMatrix(n_rows, n_cols, std::move(csr));
}

DMatrix DMatrix::from_signed_csr(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                                 std::span<const float> values, std::size_t n_cols) {
  // The caller's arrays may change while they are read: each entry is read
  // once, and the value checked is the value kept.
  std::vector<std::uint64_t> offsets = std::vector<std::uint64_t>(indptr.size());
  first_refusal(indptr.size(), kScanChunk, large_input(indptr.size()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::int64_t offset = indptr[i];
      if (offset < 0) throw LorvaneError::invalid_data("csr indptr", format("negative entry {}", offset));
      offsets[i] = static_cast<std::uint64_t>(offset);
    }
  });
  std::vector<std::uint32_t> columns = std::vector<std::uint32_t>(indices.size());
  std::vector<float> copy = std::vector<float>(values.size());
  // Each chunk of entries converts its columns and copies its values. Arrays
  // of unequal lengths are refused by `from_csr` before it reads a value, so
  // values are copied only as far as the columns go.
  first_refusal(indices.size(), kScanChunk, large_input(indices.size()), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::int64_t column = indices[i];
      if (column < 0) throw LorvaneError::invalid_data("csr indices", format("negative entry {}", column));
      if (column > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        throw LorvaneError::invalid_data("csr indices", format("column {} does not fit in 32 bits", column));
      columns[i] = static_cast<std::uint32_t>(column);
    }
    const std::size_t copied = std::min(end, values.size());
    if (begin < copied) std::memcpy(copy.data() + begin, values.data() + begin, (copied - begin) * sizeof(float));
  });
  return from_csr(std::move(offsets), std::move(columns), std::move(copy), n_cols);
}

DMatrix DMatrix::clone() const { return DMatrix(*this); }

DMatrix DMatrix::with_weights(std::span<const float> weights) && {
  if (weights.size() != n_rows_) throw LorvaneError::dimension_mismatch("weights", n_rows_, weights.size());
  std::vector<float> kept(weights.begin(), weights.end());
  bool any_positive;
  if (!valid_weights(kept, any_positive))
    throw LorvaneError::invalid_data("weights", "weights must be finite and non-negative");
  if (!any_positive) throw LorvaneError::invalid_data("weights", "at least one weight must be positive");
  weights_ = std::move(kept);
  return std::move(*this);
}

DMatrix DMatrix::with_base_margin(std::span<const float> margin) && {
  if (margin.empty() || margin.size() % n_rows_ != 0)
    throw LorvaneError::invalid_data("base_margin", "length must be a non-zero multiple of n_rows");
  std::vector<float> kept(margin.begin(), margin.end());
  if (!all_finite(kept)) throw LorvaneError::invalid_data("base_margin", "all margins must be finite");
  base_margin_ = std::move(kept);
  return std::move(*this);
}

DMatrix DMatrix::with_group_sizes(std::span<const std::size_t> given) && {
  const std::vector<std::size_t> sizes(given.begin(), given.end());
  if (sizes.empty() || std::find(sizes.begin(), sizes.end(), std::size_t{0}) != sizes.end())
    throw LorvaneError::invalid_data("group_sizes", "groups must be non-empty and every group must contain a row");
  std::size_t sum = 0;
  for (std::size_t size : sizes)
    if (__builtin_add_overflow(sum, size, &sum))
      throw LorvaneError::invalid_data("group_sizes", "group-size sum overflows usize");
  if (sum != n_rows_) throw LorvaneError::dimension_mismatch("group sizes sum", n_rows_, sum);
  groups_ = GroupInfo::from_sizes(sizes);
  return std::move(*this);
}

DMatrix DMatrix::with_label_bounds(std::span<const float> lower, std::span<const float> upper) && {
  if (lower.size() != n_rows_) throw LorvaneError::dimension_mismatch("label_lower_bound", n_rows_, lower.size());
  if (upper.size() != n_rows_) throw LorvaneError::dimension_mismatch("label_upper_bound", n_rows_, upper.size());
  LabelBounds kept{{lower.begin(), lower.end()}, {upper.begin(), upper.end()}};
  if (any_nan(kept.lower)) throw LorvaneError::invalid_data("label_lower_bound", "label bounds must not be NaN");
  if (any_nan(kept.upper)) throw LorvaneError::invalid_data("label_upper_bound", "label bounds must not be NaN");
  label_bounds_ = std::move(kept);
  return std::move(*this);
}

DMatrix DMatrix::with_label_matrix(std::span<const float> values, std::size_t n_targets) && {
  if (n_targets == 0) throw LorvaneError::invalid_data("labels", "n_targets must be at least 1");
  std::size_t cells;
  if (__builtin_mul_overflow(n_rows_, n_targets, &cells))
    throw LorvaneError::invalid_data("labels", "n_rows * n_targets overflows usize");
  if (values.size() != cells) throw LorvaneError::dimension_mismatch("labels", cells, values.size());
  std::vector<float> kept(values.begin(), values.end());
  if (!all_finite(kept)) throw LorvaneError::invalid_data("labels", "all labels must be finite");
  labels_ = std::move(kept);
  n_targets_ = n_targets;
  return std::move(*this);
}

DMatrix DMatrix::with_feature_types(std::span<const std::uint8_t> given) && {
  if (given.size() != n_cols_) throw LorvaneError::dimension_mismatch("feature_types length", n_cols_, given.size());
  std::vector<std::uint8_t> types(given.begin(), given.end());
  // Every categorical byte, not only 1, gets the code check: binning reads any
  // non-zero byte as categorical and converts the cells to integer codes.
  std::vector<std::size_t> checked;
  for (std::size_t c = 0; c < n_cols_; ++c)
    if (types[c] != 0) checked.push_back(c);
  if (!checked.empty()) {
    // Report the lowest column with a bad cell and, within it, the lowest row.
    // Rows are walked in ascending order, so a column's first bad cell is its
    // lowest row; a later row only matters for a strictly lower column.
    std::size_t bad_col = n_cols_;
    float bad_value = 0.0f;
    if (const DenseStorage* d = dense()) {
      for (std::size_t r = 0; r < n_rows_ && bad_col != checked.front(); ++r) {
        const float* cells = d->values.data() + r * n_cols_;
        for (std::size_t c : checked) {
          if (c >= bad_col) break;
          const float v = cells[c];
          if (!is_missing(v) && !valid_category(v)) {
            bad_col = c;
            bad_value = v;
            break;
          }
        }
      }
    } else {
      for (std::size_t r = 0; r < n_rows_; ++r)
        for_each_in_row(r, [&](std::size_t c, float v) {
          if (c < bad_col && types[c] != 0 && !valid_category(v)) {
            bad_col = c;
            bad_value = v;
          }
        });
    }
    if (bad_col != n_cols_)
      throw LorvaneError::invalid_data("categorical feature",
                                       format("feature {} contains invalid category value {}", bad_col,
                                              format_f32_exact_whole(bad_value)));
  }
  feature_types_ = std::move(types);
  return std::move(*this);
}

DMatrix DMatrix::with_group_weights(std::span<const float> given) && {
  if (!groups_) throw LorvaneError::invalid_data("group_weights", "attach group sizes first");
  const GroupRanges ranges = groups_->iter_ranges();
  if (given.size() != ranges.size())
    throw LorvaneError::dimension_mismatch("group_weights length", ranges.size(), given.size());
  const std::vector<float> weights(given.begin(), given.end());
  bool any_positive;
  if (!valid_weights(weights, any_positive) || !any_positive)
    throw LorvaneError::invalid_data("group_weights",
                                     "weights must be finite and non-negative with at least one positive value");
  std::vector<float> rows(n_rows_);
  std::size_t k = 0;
  for (GroupRange group : ranges) {
    std::fill(rows.begin() + group.start, rows.begin() + group.end, weights[k]);
    ++k;
  }
  weights_ = std::move(rows);
  return std::move(*this);
}

DMatrix DMatrix::with_feature_weights(std::span<const float> weights) && {
  if (weights.size() != n_cols_) throw LorvaneError::dimension_mismatch("feature_weights", n_cols_, weights.size());
  std::vector<float> kept(weights.begin(), weights.end());
  bool any_positive;
  if (!valid_weights(kept, any_positive))
    throw LorvaneError::invalid_data("feature_weights", "feature weights must be finite and non-negative");
  if (!any_positive)
    throw LorvaneError::invalid_data("feature_weights", "at least one feature weight must be positive");
  feature_weights_ = std::move(kept);
  return std::move(*this);
}

std::optional<float> DMatrix::get(std::size_t row, std::size_t col) const {
  if (row >= n_rows_ || col >= n_cols_) return std::nullopt;
  float value;
  if (const DenseStorage* d = dense()) {
    value = d->values[row * n_cols_ + col];
  } else {
    const CsrStorage& s = *csr();
    std::size_t k = s.indptr[row];
    const std::size_t end = s.indptr[row + 1];
    while (k < end && s.indices[k] != col) ++k;
    if (k == end) return std::nullopt;
    value = s.values[k];
  }
  if (is_missing(value)) return std::nullopt;
  return value;
}

MetaInfo DMatrix::info() const {
  MetaInfo info;
  if (labels_) info.labels = std::span<const float>(*labels_);
  info.n_targets = n_targets_;
  if (label_bounds_) info.label_bounds = LabelBoundsView{label_bounds_->lower, label_bounds_->upper};
  if (weights_) info.weights = std::span<const float>(*weights_);
  info.groups = groups_ ? &*groups_ : nullptr;
  info.n_rows = n_rows_;
  return info;
}

CscMatrix DMatrix::to_csc() const {
  // Row ids are 32-bit in the column copy; more rows would wrap them.
  if (n_rows_ > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
    throw LorvaneError::invalid_data(
        "data", format("{} rows exceed the 32-bit row ids of the column-compressed copy", n_rows_));
  CscMatrix csc;
  csc.n_rows = n_rows_;
  csc.n_cols = n_cols_;
  csc.indptr.assign(checked_sum("column offsets", n_cols_, 1), 0);
  for (std::size_t r = 0; r < n_rows_; ++r) for_each_in_row(r, [&](std::size_t c, float) { ++csc.indptr[c + 1]; });
  for (std::size_t c = 0; c < n_cols_; ++c) csc.indptr[c + 1] += csc.indptr[c];
  const std::size_t present = csc.indptr[n_cols_];
  csc.indices.resize(present);
  csc.values.resize(present);
  std::vector<std::uint64_t> next(csc.indptr.begin(), csc.indptr.end() - 1);
  for (std::size_t r = 0; r < n_rows_; ++r)
    for_each_in_row(r, [&](std::size_t c, float v) {
      const std::uint64_t at = next[c]++;
      csc.indices[at] = static_cast<std::uint32_t>(r);
      csc.values[at] = v;
    });
  return csc;
}

std::optional<SelectedGroupSizes> DMatrix::selected_group_sizes(std::span<const std::size_t> rows) const {
  if (!groups_) return std::nullopt;
  const std::vector<std::uint64_t>& offsets = groups_->offsets;
  SelectedGroupSizes result;
  std::size_t at = 0;
  while (at < rows.size()) {
    const std::size_t row = rows[at];
    LORVANE_ENSURE(row < n_rows_, "selected row beyond the matrix");
    // The group k with offsets[k] <= row < offsets[k + 1].
    const std::size_t k = std::upper_bound(offsets.begin(), offsets.end(), row) - offsets.begin() - 1;
    const std::size_t start = offsets[k];
    const std::size_t end = offsets[k + 1];
    const std::size_t size = end - start;
    bool whole = rows.size() - at >= size;
    for (std::size_t i = 0; whole && i < size; ++i) whole = rows[at + i] == start + i;
    if (!whole) {
      result.sizes.clear();
      result.refusal = format(
          "split query group {} (rows {}..{}), reorder it, or interleave it with other rows; select whole groups, "
          "each group's rows together and in row order",
          k, start, end);
      return result;
    }
    result.sizes.push_back(size);
    at += size;
  }
  return result;
}

DMatrix DMatrix::select_rows(std::span<const std::size_t> rows) const {
  for (std::size_t row : rows)
    if (row >= n_rows_)
      throw LorvaneError::invalid_parameter("rows", format("row index {} is out of bounds for {} rows", row, n_rows_));
  const std::optional<SelectedGroupSizes> group_sizes = selected_group_sizes(rows);
  if (group_sizes && group_sizes->refused()) throw LorvaneError::invalid_parameter("rows", group_sizes->refusal);

  std::optional<DMatrix> selected;
  if (const DenseStorage* d = dense()) {
    if (rows.empty()) throw LorvaneError::empty_dataset("from_dense: zero rows or columns");
    std::vector<float> values = gather(d->values, rows, n_cols_, "data");
    // The copy's marker is NaN: former marker cells become NaN.
    if (!std::isnan(missing_)) std::replace(values.begin(), values.end(), missing_, kNaN);
    selected.emplace(rows.size(), n_cols_, DenseStorage{std::move(values)});
  } else {
    const CsrStorage& s = *csr();
    std::size_t stored = 0;
    for (std::size_t row : rows) stored = checked_sum("csr values", stored, s.indptr[row + 1] - s.indptr[row]);
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    indptr.reserve(checked_sum("csr indptr", rows.size(), 1));
    indices.reserve(stored);
    values.reserve(stored);
    indptr.push_back(0);
    for (std::size_t row : rows) {
      for (std::size_t k = s.indptr[row]; k < s.indptr[row + 1]; ++k) {
        if (is_missing(s.values[k])) continue;
        indices.push_back(s.indices[k]);
        values.push_back(s.values[k]);
      }
      indptr.push_back(values.size());
    }
    selected.emplace(from_csr(std::move(indptr), std::move(indices), std::move(values), n_cols_));
  }

  DMatrix& out = *selected;
  out.feature_types_ = feature_types_;
  out.feature_weights_ = feature_weights_;
  out.n_targets_ = n_targets_;
  if (labels_) out.labels_ = gather(*labels_, rows, n_targets_, "labels");
  if (label_bounds_)
    out.label_bounds_ =
        LabelBounds{gather(label_bounds_->lower, rows, 1, "label_lower_bound"),
                    gather(label_bounds_->upper, rows, 1, "label_upper_bound")};
  if (weights_) out.weights_ = gather(*weights_, rows, 1, "weights");
  if (base_margin_) out.base_margin_ = gather(*base_margin_, rows, base_margin_->size() / n_rows_, "base_margin");
  if (group_sizes && !group_sizes->sizes.empty()) out.groups_ = GroupInfo::from_sizes(group_sizes->sizes);
  return std::move(out);
}

std::span<float> DMatrix::mutable_values() {
  if (DenseStorage* d = std::get_if<DenseStorage>(&storage_)) return d->values;
  return std::get<CsrStorage>(storage_).values;
}

DMatrix DMatrix::with_nan_missing() && {
  if (std::isnan(missing_)) return std::move(*this);
  if (DenseStorage* d = std::get_if<DenseStorage>(&storage_))
    std::replace(d->values.begin(), d->values.end(), missing_, kNaN);
  missing_ = kNaN;
  return std::move(*this);
}

template <class T>
std::vector<T> transpose_dense(std::span<const T> values, std::size_t n_rows, std::size_t n_cols,
                               const Cancellation& cancel) {
  const std::size_t cells = checked_product("transposed data", {n_rows, n_cols});
  LORVANE_ENSURE(values.size() == cells, "transpose_dense: values do not hold n_rows x n_cols elements");
  std::vector<T> out(cells);
  if (cells == 0) return out;
  // Blocks of 8 columns: each row contributes one short contiguous read, and the
  // 8 write streams of a block stay in cache.
  parallel::for_chunks(n_cols, kTransposeBlock, cells >= kParallelTranspose, cancel,
                       [&](std::size_t, std::size_t first_col, std::size_t end_col) {
                         const std::size_t width = end_col - first_col;
                         T* block = out.data() + first_col * n_rows;
                         const T* source = values.data() + first_col;
                         for (std::size_t r = 0; r < n_rows; ++r, source += n_cols)
                           for (std::size_t j = 0; j < width; ++j) block[j * n_rows + r] = source[j];
                       });
  return out;
}

template std::vector<float> transpose_dense(std::span<const float>, std::size_t, std::size_t,
                                            const Cancellation&);
template std::vector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::size_t, std::size_t,
                                                    const Cancellation&);
template std::vector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::size_t, std::size_t,
                                                    const Cancellation&);

}  // namespace lorvane::data
