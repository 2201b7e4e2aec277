// The exact tree builder: level-wise greedy growth that considers every split
// point between consecutive distinct values of a node's rows, instead of bins.
//
// Life cycle, for one training run:
//   1. Data preparation sorts the training matrix once, column by column
//      (`SortedColumns::from_dmatrix`); the result is read-only afterwards and
//      shared by every tree.
//   2. For every tree the caller makes an `ExactTreeBuilder` from the run's
//      `BuilderConfig` and, when reuse penalties are on, a copy of the forest's
//      `ReuseSet`, and calls `build_inner` once with the tree's gradient pairs,
//      rows and column sampler.
//   3. Each level draws one feature set, walks every sampled column once per
//      direction for all open nodes at once, splits the nodes whose best gain
//      passes, and moves the rows of split nodes to their children by their
//      raw values.
//   4. Leaf values come from `finalize_leaf_values`; with `keep_leaf_rows` the
//      rows of every leaf are returned beside the tree.
// Split scoring, the categorical sweep, column sampling and interaction
// constraints are the histogram builder's shared services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "objective/grad_pair.h"
#include "tree/builder/shared.h"
#include "tree/regtree.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder {

// The present cells of a matrix, column by column, each column ascending by
// value (equal values in ascending row order).
struct SortedColumns {
  std::vector<std::uint64_t> offsets{0};  // column j owns entries offsets[j] .. offsets[j + 1] - 1
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
  std::size_t n_rows = 0;

  // Sorts columns in parallel when the matrix holds more than 65,535 present
  // cells and the pool has two threads or more; the result is the same.
  static SortedColumns from_dmatrix(const data::DMatrix& matrix);

  std::size_t n_columns() const { return offsets.size() - 1; }
};

// Matrices with more present cells are sorted column-parallel.
inline constexpr std::size_t kParallelSortCells = 65535;
// Levels over fewer matrix rows scan and move rows on the calling thread.
inline constexpr std::size_t kExactParallelRows = 4096;

class ExactTreeBuilder {
 public:
  // `reuse` is this tree's copy of the forest's reuse record (absent when both
  // penalties are 0); the builder adds every split it accepts to it.
  ExactTreeBuilder(const BuilderConfig& config, std::optional<ReuseSet> reuse)
      : config_(config), reuse_(std::move(reuse)) {}
  // The builder keeps a reference to the configuration: a temporary would dangle.
  ExactTreeBuilder(BuilderConfig&&, std::optional<ReuseSet>) = delete;

  // Grows one tree from one pair per matrix row over the listed rows.
  std::pair<RegTree, std::vector<LeafRows>> build_inner(const SortedColumns& columns, const data::DMatrix& matrix,
                                                       std::span<const objective::GradPair> gpairs,
                                                       std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                                       bool keep_leaf_rows);

  // Tests only: score every numeric candidate instead of skipping those whose
  // gain provably cannot beat the node's best.
  bool skip_bounded_candidates = true;

 private:
  const BuilderConfig& config_;
  std::optional<ReuseSet> reuse_;
};

}  // namespace lorvane::tree::builder
