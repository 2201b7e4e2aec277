// The binned index: a feature matrix with every present cell replaced by the
// global id of its histogram bin under a `HistCuts`.
//
// Life cycle of a `GHistIndex`:
//   1. Built once by `from_dmatrix` from a matrix and the cuts made for it (the
//      index keeps the cuts): rows are binned in parallel chunks through a
//      `BinSearch`, concatenated in row order, and a feature-major copy is added
//      when the matrix is complete (`Full`) or at least half full (`Marked`).
//      An index that is not complete but nearly so also gets `marked_rows`, a
//      row-major copy at a fixed stride, which the histogram walks read
//      without the row offsets.
//      A requested `Cancellation` skips the chunks not yet started and the
//      build throws `Cancelled`.
//   2. Shared read-only by the tree builders and histogram backends, which walk
//      `bins` through `row_ptr`, or whole feature columns of the feature-major
//      copy. `feature_columns` gives feature-local ids for the explainable
//      boosting trainer.
//   3. Never changed; dropped with the training run that built it.
//
// Ids are 16-bit when the cut table holds at most 65,536 values, else 32-bit;
// the feature-major copy has the same width, and its `Marked` form marks a
// missing cell with all ones (so a 16-bit `Marked` copy needs at most 65,534
// cut values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "cancellation.h"
#include "data/dmatrix.h"
#include "data/quantile.h"
#include "data/sparse_columns.h"

namespace lorvane::data {

// Width of the ids of one index.
enum class BinWidth : std::uint8_t {
  Narrow,  // unsigned 16-bit
  Wide,    // unsigned 32-bit
};

// An array of bin ids in one of the two widths. Hot loops dispatch once with
// `visit` (or `narrow`/`wide`) and then read a plain array.
class BinIds {
 public:
  BinIds() = default;
  explicit BinIds(std::vector<std::uint16_t> ids) : ids_(std::move(ids)) {}
  explicit BinIds(std::vector<std::uint32_t> ids) : ids_(std::move(ids)) {}
  static BinIds empty(BinWidth width) {
    return width == BinWidth::Narrow ? BinIds(std::vector<std::uint16_t>{}) : BinIds(std::vector<std::uint32_t>{});
  }

  BinWidth width() const { return ids_.index() == 0 ? BinWidth::Narrow : BinWidth::Wide; }
  bool is_narrow() const { return ids_.index() == 0; }
  std::size_t size() const {
    return std::visit([](const auto& ids) { return ids.size(); }, ids_);
  }
  // The id at position i (for tests and cold paths; hot loops use the arrays).
  std::uint32_t operator[](std::size_t i) const {
    return std::visit([i](const auto& ids) { return static_cast<std::uint32_t>(ids[i]); }, ids_);
  }
  // All ones in this width: the marker of a missing cell.
  std::uint32_t marker() const { return is_narrow() ? 0xFFFFu : 0xFFFFFFFFu; }

  // The arrays; each requires the matching width.
  const std::vector<std::uint16_t>& narrow() const { return std::get<0>(ids_); }
  const std::vector<std::uint32_t>& wide() const { return std::get<1>(ids_); }
  std::vector<std::uint16_t>& narrow() { return std::get<0>(ids_); }
  std::vector<std::uint32_t>& wide() { return std::get<1>(ids_); }
  // The array of id type T (std::uint16_t or std::uint32_t); requires that width.
  template <class T>
  const std::vector<T>& as() const {
    return std::get<std::vector<T>>(ids_);
  }

  // fn(const std::vector<T>&) with T the id type.
  template <class Fn>
  decltype(auto) visit(Fn&& fn) const {
    return std::visit(std::forward<Fn>(fn), ids_);
  }
  template <class Fn>
  decltype(auto) visit(Fn&& fn) {
    return std::visit(std::forward<Fn>(fn), ids_);
  }

  bool operator==(const BinIds&) const = default;

 private:
  std::variant<std::vector<std::uint16_t>, std::vector<std::uint32_t>> ids_;
};

// The feature-major copy: n_rows × n_features slots, feature after feature
// (row r, feature f at f × n_rows + r), holding global ids.
struct FeatureMajorBins {
  enum class Kind : std::uint8_t {
    Full,    // every row has every feature
    Marked,  // missing cells hold all ones
  };
  Kind kind = Kind::Full;
  BinIds bins;

  bool operator==(const FeatureMajorBins&) const = default;
};

// The ids of one chunk of consecutive rows, as `bin_rows` returns them.
struct BinnedRows {
  BinIds bins;                          // ids of the chunk's present cells, in row order
  std::vector<std::uint64_t> row_ends;  // ids of the chunk up to and including each row
  std::uint32_t largest_bin = 0;        // largest id written, 0 when none
  bool dense = true;                    // every row complete, in feature order
};

struct GHistIndex {
  BinIds bins;                                 // present cells, row after row, in storage order
  std::optional<FeatureMajorBins> feature_major;
  // Row r, feature f at r × n_features + f, a missing cell all ones. Present
  // only when the index is not `dense`, at most one cell in 16 is missing and
  // no row holds a feature twice, so that a row's slots hold exactly its ids.
  std::optional<BinIds> marked_rows;
  std::vector<std::uint64_t> row_ptr;          // n_rows + 1 offsets into `bins`
  HistCuts cuts;
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  // Every row holds exactly n_features cells in feature order: row r, feature f
  // is bins[r × n_features + f]. True exactly when `feature_major` is `Full`.
  bool dense = true;
  // Per feature: a numeric feature of a single bin that some row lacks (a
  // binary indicator stored sparse, say). Its one split puts the rows that
  // hold its value apart from those without it; a single-bin feature that
  // every row holds has no split. Empty, or false, for every other feature.
  std::vector<bool> lone_bin_with_missing;
  // Where `sparse_columns` keeps the cells regrouped by feature once built.
  std::shared_ptr<SparseColumnsOnce> sparse_columns_once = make_sparse_columns_once();

  GHistIndex() = default;
  GHistIndex(GHistIndex&&) noexcept = default;
  GHistIndex& operator=(GHistIndex&&) noexcept = default;
  GHistIndex(const GHistIndex&) = delete;
  GHistIndex& operator=(const GHistIndex&) = delete;

  // Bins `matrix` under `cuts`, which were made for it: one cut table feature
  // per column, at least one cut per feature, stored column ids below the
  // feature count. A broken precondition is an internal error. Runs on the pool
  // of the calling context; the result does not depend on its size. Throws
  // `Cancelled` once `cancel` is requested.
  static GHistIndex from_dmatrix(const DMatrix& matrix, HistCuts cuts, const Cancellation& cancel = {});

  // Whether the split searches consider numeric feature f: it has two bins or
  // more, or a single bin that some row lacks.
  bool numeric_splittable(std::size_t f) const {
    return cuts.ptrs[f + 1] - cuts.ptrs[f] >= 2 || (f < lone_bin_with_missing.size() && lone_bin_with_missing[f]);
  }

  // One array per feature of n_rows feature-local ids (global id minus the
  // feature's first id), 4,294,967,295 where the cell is missing. A row holding
  // a feature twice keeps its first cell.
  std::vector<std::vector<std::uint32_t>> feature_columns() const;
};

// Bins rows [start, end) of `matrix` with ids of the given width.
BinnedRows bin_rows(const DMatrix& matrix, const BinSearch& search, std::size_t start, std::size_t end,
                    BinWidth width);

// For `GHistIndex::lone_bin_with_missing`: per feature, whether it is a
// numeric feature of one bin that some row of `index` (rows and cuts set)
// lacks; empty when the cuts have no single-bin numeric feature. Rows are
// counted in parallel chunks when `parallel` holds.
std::vector<bool> lone_bins_with_missing(const GHistIndex& index, bool parallel, const Cancellation& cancel = {});

// The owning feature of every global bin id of `cuts`.
std::vector<std::uint32_t> bin_features(const HistCuts& cuts);

// The `Marked` feature-major copy of row-major ids: n_rows × n_features slots
// filled with the marker, then each row's first cell of every feature stored
// in its slot. Blocks of 8 features run in parallel when `parallel` holds;
// once `cancel` is requested the blocks not yet started are skipped and
// `Cancelled` is thrown.
BinIds transpose_sparse(const BinIds& bins, std::span<const std::uint64_t> row_ptr, std::size_t n_rows,
                        std::size_t n_features, std::span<const std::uint32_t> features_of_bins, bool parallel,
                        const Cancellation& cancel = {});

}  // namespace lorvane::data
