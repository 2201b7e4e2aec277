// Dividing a node's rows between its children, and the children's histograms.
//
// When tree growth (or the symmetric builder) applies a split:
//   1. `partition_rows` routes every row of the node by its bin id in the binned
//      index (never by raw values): the rows of each side keep their input
//      order, and the parent's buffer becomes one of the lists;
//   2. `child_histograms` builds the histogram of the child with fewer rows
//      through the backend and derives its sibling by subtracting it from the
//      parent's histogram, in the parent's buffer (sibling subtraction).
// Both read only shared immutable inputs and take no lock, so different nodes
// may be partitioned and histogrammed at the same time.
//
// Routing: under `Bin`(b) a row goes left when its id for the feature is at
// most b; under `MissingOnly` no row with a bin goes left; under a categorical
// rule a row goes left when its bin holds a listed category; a row without a
// bin for the feature goes left exactly when `default_left` is set. A dense
// feature-major copy has no missing cell, so `default_left` is not consulted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/builder/split.h"
#include "tree/builder/hist_pool.h"
#include "tree/gain.h"
#include "tree/hist/backend.h"

namespace lorvane::tree::builder {

using RowList = std::vector<std::uint32_t>;

struct PartitionedRows {
  RowList left;
  RowList right;
};

// Lists from this many rows are partitioned in parallel chunks of
// `kPartitionChunkRows` (when the pool has two threads or more); the result is
// the same as one pass over the whole list.
inline constexpr std::size_t kParallelPartitionRows = 32768;
inline constexpr std::size_t kPartitionChunkRows = 16384;

// Divides `rows` (taken over: its buffer becomes one of the lists) under the split
// `rule` on `feature`. A `Value` threshold belongs to the exact builder and is
// an internal error here. Scratch lists of large nodes come from `pool` when
// one is given.
PartitionedRows partition_rows(const data::GHistIndex& index, RowList rows, const SplitRule& rule,
                               std::uint32_t feature, bool default_left, HistogramPool* pool = nullptr);

// The categorical routing: rows whose bin of `feature` holds one of
// `categories` (any order, repeats harmless) go left.
PartitionedRows partition_categorical(const data::GHistIndex& index, RowList rows, std::uint32_t feature,
                                      bool default_left, std::span<const std::uint32_t> categories,
                                      HistogramPool* pool = nullptr);

struct ChildHistograms {
  std::vector<GradStats> left;
  std::vector<GradStats> right;
  // When not empty: a bit per bin of the built child, set for every bin that
  // may hold anything in it (its other bins hold +0.0 sums).
  std::vector<std::uint64_t> built_marks;
  // The same for the other child: the parent's support, when one was given.
  std::vector<std::uint64_t> sibling_marks;
  bool built_left = true;
};

// Both children's histograms from one backend build: the child with fewer rows
// (the left one on equal counts) is built, the other is `parent` minus it, bin
// by bin in 64 bits, computed in the parent's buffer. The row lists are those
// `partition_rows` returned for the split. The built child's buffer comes from
// `pool` when one is given, an all-zero one by preference (the build then
// skips clearing it). On sparse rows, a built child naming few bins gets their
// marks.
//
// `parent_support`, when not empty, marks every bin of `parent` that may hold
// anything (all others hold +0.0 sums, as in a histogram built from rows and
// every histogram derived from it by subtraction): both children's bins lie in
// it, so it becomes the sibling's marks, and the built child's where its own
// are not taken.
ChildHistograms child_histograms(const hist::HistogramBackend& backend, const data::GHistIndex& index,
                                 std::span<const objective::GradPair> gpairs, std::span<const std::uint32_t> left_rows,
                                 std::span<const std::uint32_t> right_rows, std::vector<GradStats> parent,
                                 HistogramPool* pool = nullptr, std::vector<std::uint64_t> parent_support = {});

// Both children's histograms of a split in an index of one feature, without
// its rows: the rows of a bin all go to one side, in their order, so where the
// backend sums every bin's rows in list order (`sums_in_list_order`) a child's
// histogram is the parent's on the bins that go its way and +0.0 sums on the
// others. That is also what building the smaller child and subtracting gives,
// bit for bit, as long as every bin of `parent` is finite (x - x is +0.0 then).
// The left child's buffer comes from `pool` when one is given; the right child
// is `parent`, its left bins cleared. `parent_support` becomes both children's
// marks. Rows without a bin lie in no histogram, wherever they go.
ChildHistograms children_by_bins(const data::GHistIndex& index, const SplitRule& rule, std::uint32_t feature,
                                 std::vector<GradStats> parent, HistogramPool* pool = nullptr,
                                 std::vector<std::uint64_t> parent_support = {});

}  // namespace lorvane::tree::builder
