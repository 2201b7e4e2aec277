// The walks over the binned index that sum per-row values into histograms.
//
// Every walk adds a bin's rows one by one in row-list order onto what the bin
// held before; the layouts only change which memory is read, never that order.
// So the serial walk, the per-feature walk and the column walk give identical
// sums for the same row list, and the row-block walk of `cpu.h` fixes its own
// order of combination. The quantized path (`quantized.h`) runs the same walks
// over packed integers, where addition is exact.
//
// Inputs are trusted as the binned index guarantees them (every id lies in its
// own feature's range and below the cut count); row ids, row offsets and
// histogram lengths are checked, and a failed check is an internal error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "data/ghist.h"
#include "error.h"
#include "objective/grad_pair.h"
#include "text.h"
#include "tree/gain.h"
#include "tree/hist/packed.h"

namespace lorvane::tree::hist {

// How the float and the quantized backends share a node's histogram work out:
// nodes below kParallelRows rows are summed on the calling thread, parallel
// row walks take blocks of about kBlockRows rows, and partial histograms are
// combined kReduceBins bins per task.
inline constexpr std::size_t kParallelRows = 8192;
inline constexpr std::size_t kBlockRows = 4096;
inline constexpr std::size_t kReduceBins = 2048;

// One feature's bins of a histogram: its first global bin and its entries.
template <class Bin>
struct FeatureSlice {
  std::size_t first_bin = 0;
  std::span<Bin> bins;
};

// Cuts `hist` into one slice per feature, in feature order; each holds
// `stride` entries per bin of the feature. The slices must tile `hist` exactly.
template <class Bin>
std::vector<FeatureSlice<Bin>> feature_slices(const data::GHistIndex& index, std::span<Bin> hist,
                                               std::size_t stride);

// Whether row i of the list is rows[0] + i for every i (an empty list is not).
bool is_ascending_run(std::span<const std::uint32_t> rows);

// Whether the index has the feature-major copy of a dense index, which the
// column walks read.
bool has_dense_columns(const data::GHistIndex& index);

namespace walk {

// Rows first .. first + count - 1.
struct RowRange {
  std::uint32_t first = 0;
  std::size_t count = 0;
};
using RowSelection = std::variant<RowRange, std::span<const std::uint32_t>>;

// Adds the listed rows' values into `hist` (exactly the index's cut count long)
// without clearing it first. The packed overloads into 64-bit and 128-bit
// entries widen each row's 32-bit packed value to the entry's width.
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const objective::GradPair> values, std::span<GradStats> hist);
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const std::int32_t> values, std::span<std::int32_t> hist);
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const std::int32_t> values, std::span<std::int64_t> hist);
void accumulate(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                std::span<const std::int32_t> values, std::span<Int128> hist);
// The same over a run of rows the caller has already found to be one, read
// from the columns; requires `has_dense_columns(index)`.
void accumulate(const data::GHistIndex& index, RowRange rows, std::span<const objective::GradPair> values,
                std::span<GradStats> hist);

// `accumulate` restricted to the bins of features [first_feature, end_feature):
// no other bin of `hist` is read or written, so calls over disjoint feature
// ranges may run at once on one histogram, each adding its bins' rows in list
// order. Compressed rows are searched for the range by bisection when
// `ids_ascend` (see `row_ids_ascend`), else scanned whole.
void accumulate_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                         std::span<const objective::GradPair> values, std::span<GradStats> hist,
                         std::size_t first_feature, std::size_t end_feature, bool ids_ascend);

// Whether every listed row's ids strictly ascend (always so in a dense index;
// compressed rows keep the column order they were stored in).
bool row_ids_ascend(const data::GHistIndex& index, std::span<const std::uint32_t> rows);

// `accumulate` over an index of one feature with a dense feature-major copy,
// returning as well the sums of all the selected rows' values, widened and
// added in row order from +0.0.
GradStats accumulate_with_sums(const data::GHistIndex& index, const RowSelection& rows,
                               std::span<const objective::GradPair> values, std::span<GradStats> hist);

// The per-feature parallel walk: features are taken in consecutive groups of
// `features_per_task` (1 to 4), one task per group; each task zeroes its own
// slices and adds every selected row, in order, from the feature-major columns
// (a run is walked in chunks of rows that all groups finish together).
// Requires `has_dense_columns(index)`; `slices` come from `feature_slices` with
// stride 1.
void by_features(const data::GHistIndex& index, std::span<const FeatureSlice<GradStats>> slices,
                 const RowSelection& rows, std::span<const objective::GradPair> gpairs,
                 std::size_t features_per_task);
// The same over packed quanta (one per row id), widened to the slices' width.
void by_features(const data::GHistIndex& index, std::span<const FeatureSlice<std::int32_t>> slices,
                 const RowSelection& rows, std::span<const std::int32_t> packed, std::size_t features_per_task);
void by_features(const data::GHistIndex& index, std::span<const FeatureSlice<std::int64_t>> slices,
                 const RowSelection& rows, std::span<const std::int32_t> packed, std::size_t features_per_task);
void by_features(const data::GHistIndex& index, std::span<const FeatureSlice<Int128>> slices,
                 const RowSelection& rows, std::span<const std::int32_t> packed, std::size_t features_per_task);

namespace accumulate_columns {

// Rows begin .. end - 1 of feature `feature`'s column of a dense feature-major
// copy of `n_rows` rows.
template <class Id>
std::span<const Id> column(std::span<const Id> ids, std::size_t feature, std::size_t n_rows, std::size_t begin,
                           std::size_t end) {
  LORVANE_ENSURE(begin <= end && end <= n_rows && (feature + 1) * n_rows <= ids.size(),
                 "column rows outside the feature-major copy");
  return ids.subspan(feature * n_rows + begin, end - begin);
}

}  // namespace accumulate_columns

}  // namespace walk

template <class Bin>
std::vector<FeatureSlice<Bin>> feature_slices(const data::GHistIndex& index, std::span<Bin> hist,
                                               std::size_t stride) {
  const std::vector<std::uint32_t>& offsets = index.cuts.ptrs;
  LORVANE_ENSURE(offsets.size() >= index.n_features + 1, "cut offsets shorter than the feature count");
  std::vector<FeatureSlice<Bin>> slices;
  slices.reserve(index.n_features);
  std::size_t position = 0;
  std::span<Bin> tail = hist;
  for (std::size_t f = 0; f < index.n_features; ++f) {
    LORVANE_ENSURE(offsets[f] == position,
                   format("feature bin ranges must be contiguous and ordered ({} != {})", offsets[f], position));
    const std::size_t end = offsets[f + 1];
    LORVANE_ENSURE(end >= position && (end - position) * stride <= tail.size(),
                   "feature bin range runs past the end of the histogram");
    const std::size_t length = (end - position) * stride;
    slices.push_back({position, tail.first(length)});
    tail = tail.subspan(length);
    position = end;
  }
  LORVANE_ENSURE(tail.empty(), "feature bin ranges must cover the histogram");
  return slices;
}

}  // namespace lorvane::tree::hist
