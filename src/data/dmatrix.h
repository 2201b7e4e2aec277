// The feature matrix every training, prediction and evaluation entry receives.
//
// Life cycle:
//   1. One constructor validates the cells and builds the matrix:
//      `from_dense_vec` (takes the array over), `from_dense_with_missing` (copies,
//      with a missing-value marker) or `from_csr` (compressed sparse rows).
//   2. A chain of builders attaches meta information: each consumes the matrix
//      (`std::move(m).with_weights(w)`), copies its argument, validates the copy
//      against it and returns the extended matrix, or throws `LorvaneError` (the
//      matrix is then gone). A builder called again replaces the earlier value.
//   3. From then on the matrix is immutable and may be read from any number of
//      threads: through `get`, the row walk `for_each_in_row`, `info` (the borrowed
//      `MetaInfo` of objectives and metrics), `to_csc`, and the raw storage.
//      Changed matrices are new matrices: `select_rows` or `clone` (copies are
//      always explicit; the type is move-only).
//
// Whatever a constructor or builder copies, it checks the copy, never the
// caller's buffer: another thread may write that buffer meanwhile, and a value
// read once for the check and again for the copy could pass as one and be kept
// as the other. The matrix always holds values its checks saw.
//
// Missing cells: a cell is missing when it is not stored (CSR) or its value
// matches `missing()` (any NaN when the marker is NaN, else equality). After
// construction every dense cell that is not missing is finite; CSR values are
// all finite and the CSR marker is NaN, so no stored CSR value is missing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cancellation.h"
#include "data/meta.h"

namespace lorvane::data {

// n_rows × n_cols cells, row-major: cell (r, c) at r × n_cols + c.
struct DenseStorage {
  std::vector<float> values;
};

// Row r holds the entries [indptr[r], indptr[r + 1]) in stored order; columns
// within a row are distinct but need not be sorted.
struct CsrStorage {
  std::vector<std::uint64_t> indptr;   // n_rows + 1 offsets, first 0, last = stored cells
  std::vector<std::uint32_t> indices;  // column id of each stored cell
  std::vector<float> values;           // value of each stored cell
};

using Storage = std::variant<DenseStorage, CsrStorage>;

struct LabelBounds {
  std::vector<float> lower;
  std::vector<float> upper;
};

// Column-compressed copy of a matrix's present cells; row ids ascend within
// every column.
struct CscMatrix {
  std::vector<std::uint64_t> indptr;   // n_cols + 1 offsets
  std::vector<std::uint32_t> indices;  // row ids
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;

  struct Column {
    std::span<const std::uint32_t> rows;
    std::span<const float> values;
  };
  // Entries of column j < n_cols.
  Column column(std::size_t j) const {
    const std::size_t begin = indptr[j];
    const std::size_t end = indptr[j + 1];
    return {std::span<const std::uint32_t>(indices).subspan(begin, end - begin),
            std::span<const float>(values).subspan(begin, end - begin)};
  }
};

// The group sizes of a row selection, or why the selection cannot keep the
// groups (a plain message that callers embed in their own error).
struct SelectedGroupSizes {
  std::vector<std::size_t> sizes;
  std::string refusal;  // non-empty when refused
  bool refused() const { return !refusal.empty(); }
};

class DMatrix {
 public:
  // Assembles a matrix from ready storage without any check: type bytes 0, one
  // target, no meta, marker NaN. For storage that is valid by construction.
  DMatrix(std::size_t n_rows, std::size_t n_cols, Storage storage);

  // Takes `data` (n_rows × n_cols, row-major, NaN for missing) over without copying.
  static DMatrix from_dense_vec(std::vector<float> data, std::size_t n_rows, std::size_t n_cols);
  // Copies `data`; cells matching `missing` are missing and stored unchanged.
  static DMatrix from_dense_with_missing(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                         float missing);
  static DMatrix from_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint32_t> indices,
                          std::vector<float> values, std::size_t n_cols);
  // `from_csr` from CSR arrays as NumPy and SciPy hold them (signed 64-bit
  // offsets and columns), copied in: first the offsets, then the columns, are
  // refused at their first negative entry (and a column at its first that
  // does not fit in 32 bits). Large input is copied and checked in parallel.
  static DMatrix from_signed_csr(std::span<const std::int64_t> indptr, std::span<const std::int64_t> indices,
                                 std::span<const float> values, std::size_t n_cols);

  // Validates dense input; returns whether it is large enough (2^20 values or
  // more, with a pool of two threads or more) for the parallel scan and copy.
  static bool check_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols, float missing);

  DMatrix(DMatrix&&) noexcept = default;
  DMatrix& operator=(DMatrix&&) noexcept = default;
  DMatrix& operator=(const DMatrix&) = delete;
  ~DMatrix() = default;

  // A deep copy of every field.
  DMatrix clone() const;

  // Builders: copy the argument in, validating the copy against the matrix.
  DMatrix with_weights(std::span<const float> weights) &&;
  DMatrix with_base_margin(std::span<const float> margin) &&;
  DMatrix with_group_sizes(std::span<const std::size_t> sizes) &&;
  DMatrix with_label_bounds(std::span<const float> lower, std::span<const float> upper) &&;
  DMatrix with_label_matrix(std::span<const float> values, std::size_t n_targets) &&;
  DMatrix with_feature_types(std::span<const std::uint8_t> types) &&;
  // One weight per query group, expanded to the rows; replaces `weights`.
  DMatrix with_group_weights(std::span<const float> weights) &&;
  DMatrix with_feature_weights(std::span<const float> weights) &&;

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_cols() const { return n_cols_; }
  float missing() const { return missing_; }
  // 0 numeric, any other byte categorical (1 is the only byte the library writes).
  std::span<const std::uint8_t> feature_types() const { return feature_types_; }
  std::size_t n_targets() const { return n_targets_; }

  const Storage& storage() const { return storage_; }
  bool is_dense() const { return std::holds_alternative<DenseStorage>(storage_); }
  // The storage of the one kind, or nullptr for the other.
  const DenseStorage* dense() const { return std::get_if<DenseStorage>(&storage_); }
  const CsrStorage* csr() const { return std::get_if<CsrStorage>(&storage_); }

  const std::optional<std::vector<float>>& labels() const { return labels_; }
  const std::optional<LabelBounds>& label_bounds() const { return label_bounds_; }
  const std::optional<std::vector<float>>& weights() const { return weights_; }
  // n_rows × k margins, row-major, for some k >= 1.
  const std::optional<std::vector<float>>& base_margin() const { return base_margin_; }
  const std::optional<GroupInfo>& groups() const { return groups_; }
  const std::optional<std::vector<float>>& feature_weights() const { return feature_weights_; }

  // Whether `value` matches the missing marker (NaN-aware).
  bool is_missing(float value) const { return std::isnan(missing_) ? std::isnan(value) : value == missing_; }

  // The value of cell (row, col), or nothing when it is out of range or missing.
  // CSR rows are scanned linearly; the first entry with the column is taken.
  std::optional<float> get(std::size_t row, std::size_t col) const;

  // Calls fn(column, value) for each present cell of row r < n_rows: dense rows
  // in ascending column order, CSR rows in stored order.
  template <class Fn>
  void for_each_in_row(std::size_t row, Fn&& fn) const;

  // The borrowed view for objectives and metrics; valid while the matrix lives.
  MetaInfo info() const;

  CscMatrix to_csc() const;

  // std::nullopt when the matrix has no groups; otherwise the sizes of the groups
  // a selection takes, each whole, contiguous and in row order, or the refusal.
  // Rows must be below n_rows.
  std::optional<SelectedGroupSizes> selected_group_sizes(std::span<const std::size_t> rows) const;

  // A new matrix of the listed rows in list order, same storage kind, per-row meta
  // gathered; rows may repeat when the matrix has no groups.
  DMatrix select_rows(std::span<const std::size_t> rows) const;

  // For matrices the caller owns and has not shared yet (encoders, generated
  // batches): the cell values of either storage, to rewrite in place. Written
  // values must keep the invariants above (finite, or missing in dense storage).
  std::span<float> mutable_values();
  // Replaces dense cells matching a non-NaN marker by NaN and makes NaN the
  // marker; a matrix whose marker is already NaN is returned unchanged.
  DMatrix with_nan_missing() &&;

 private:
  DMatrix(const DMatrix&) = default;  // through `clone` only

  std::vector<std::uint8_t> feature_types_;
  Storage storage_;
  std::optional<std::vector<float>> labels_;
  std::optional<LabelBounds> label_bounds_;
  std::optional<std::vector<float>> weights_;
  std::optional<std::vector<float>> base_margin_;
  std::optional<GroupInfo> groups_;
  std::optional<std::vector<float>> feature_weights_;
  std::size_t n_targets_ = 1;
  std::size_t n_rows_ = 0;
  std::size_t n_cols_ = 0;
  float missing_ = std::numeric_limits<float>::quiet_NaN();
};

// Column-major copy of a row-major n_rows × n_cols array: element (r, c) lands
// at c × n_rows + r. Defined for float, std::uint16_t and std::uint32_t. Throws
// `Cancelled` once `cancel` is requested, checked between blocks of columns.
template <class T>
std::vector<T> transpose_dense(std::span<const T> values, std::size_t n_rows, std::size_t n_cols,
                               const Cancellation& cancel = {});

extern template std::vector<float> transpose_dense(std::span<const float>, std::size_t, std::size_t,
                                                   const Cancellation&);
extern template std::vector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::size_t,
                                                            std::size_t, const Cancellation&);
extern template std::vector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::size_t,
                                                            std::size_t, const Cancellation&);

template <class Fn>
void DMatrix::for_each_in_row(std::size_t row, Fn&& fn) const {
  if (const DenseStorage* d = dense()) {
    const float* cells = d->values.data() + row * n_cols_;
    if (std::isnan(missing_)) {
      for (std::size_t c = 0; c < n_cols_; ++c)
        if (!std::isnan(cells[c])) fn(c, cells[c]);
    } else {
      for (std::size_t c = 0; c < n_cols_; ++c)
        if (cells[c] != missing_) fn(c, cells[c]);
    }
  } else {
    // Stored CSR values are finite and the CSR marker is NaN: nothing to skip.
    const CsrStorage& s = *csr();
    for (std::size_t k = s.indptr[row], end = s.indptr[row + 1]; k < end; ++k)
      fn(static_cast<std::size_t>(s.indices[k]), s.values[k]);
  }
}

}  // namespace lorvane::data
