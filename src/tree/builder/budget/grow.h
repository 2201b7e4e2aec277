// Budget-mode tree growth: one leaf-wise tree per boosting round over the
// binned training matrix, grown without shape parameters.
//
// Life cycle, for one tree:
//   1. The budget driver makes a `NodeCtx` (learning rate, weight cap, and an
//      optional limit on the mean per-row decrement with its decrement function)
//      and calls `grow` with the binned index and one gradient pair per row.
//   2. `grow` expands the open leaf with the highest score, whose split must
//      pass the cross-fitted search of split.h, until no leaf can be split, the
//      tree reaches 9,999 nodes, or the mean decrement passes the limit.
//   3. The driver reads the child records and the stop reason, and adds the
//      leaf values to its training margins with `GrownTree::apply`, without
//      predicting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/builder/budget/split.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder::budget {

// Trees stop growing at this many nodes.
inline constexpr std::size_t kMaxNodes = 9999;
// Leaves with fewer rows are histogrammed, searched and charged serially; it
// is also the chunk size of the decrement evaluation.
inline constexpr std::size_t kParallelLeafRows = 4096;

enum class StopReason : std::uint8_t {
  Exhausted = 0,     // no open leaf was left
  LimitReached = 1,  // the mean decrement passed the limit
  NodeCap = 2,       // the tree reached its node cap
};

// One created child: its split's fold ratio, its five refitted weights and its
// row count.
struct ChildRecord {
  double ratio = 0.0;
  std::array<double, kFolds> fold_weights{};
  std::uint64_t rows = 0;

  bool operator==(const ChildRecord&) const = default;
};

// A final leaf and its range in the row array.
struct LeafRange {
  std::uint64_t node = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool operator==(const LeafRange&) const = default;
};

struct GrownTree {
  RegTree tree;
  // One per created child in creation order, the side holding the scan's
  // prefix before the other (the left child, unless the split's
  // `prefix_right`).
  std::vector<ChildRecord> children;
  std::vector<std::uint32_t> rows;    // every row id, permuted so that each leaf's rows form a range
  std::vector<LeafRange> leaves;
  StopReason stop = StopReason::Exhausted;

  // Adds each leaf's value to the margin of every row in its range (32-bit
  // additions); a row id beyond `margins` is an internal error.
  void apply(std::span<float> margins) const;
};

// Grows one tree over `index` from one pair per row. Throws the model-format
// `LorvaneError` when the root's hessian sum or value is not a finite 32-bit
// float.
GrownTree grow(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs, const NodeCtx& ctx);

}  // namespace lorvane::tree::builder::budget
