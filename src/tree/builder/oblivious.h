// `SymmetricTreeBuilder`: symmetric (oblivious) growth, where all nodes of a
// level share one split: one feature, one threshold, one side for missing
// values.
//
// Life cycle: `HistTreeBuilder::build_inner` prepares the backend and hands the
// whole build to `build` when `grow_policy` is symmetric. Then, level by level
// up to `max_depth`:
//   1. the sampler gives the level one feature set (narrowed by the interaction
//      state of the path, which every node of the level shares);
//   2. `best_level_split` finds, per feature, the candidate whose summed
//      (gain - `gamma`) over the nodes where it is admissible is largest; the
//      best feature wins, ties to the lowest id;
//   3. every node for which that split is admissible is split; the others stop
//      as leaves at this depth;
//   4. the split nodes' rows are divided and their children histogrammed by
//      sibling subtraction (skipped for the last level).
// Validation admits symmetric growth only for numeric features without
// quantization, reuse penalties, extra trees or path smoothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/builder/partition.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"
#include "tree/hist/backend.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder {

// One node of the current level.
struct LevelNode {
  RowList rows;
  std::vector<GradStats> hist;  // one entry per global bin; empty on the last level
  std::size_t node = 0;         // index in the tree's nodes
  GradStats sums;
  WeightBounds bounds;
  float parent_gain = 0.0f;  // the node's own gain (`node_gain`)
};

// The best shared split a feature offers a level.
struct LevelSplit {
  std::size_t position = 0;  // candidate position p within the feature's bins
  double score = 0.0;        // sum of (gain - gamma) over the nodes where it is admissible
  std::uint32_t feature = 0;
  // false: bins first .. first + p go left, missing values right; true: bins
  // first + p .. end - 1 go right, missing values left.
  bool default_left = false;

  bool operator==(const LevelSplit&) const = default;
};

// Level searches go parallel over features from this many node-bins.
inline constexpr std::size_t kParallelLevelNodeBins = 8192;

struct SymmetricTreeBuilder {
  const BuilderConfig& config;
  hist::HistogramBackend& backend;

  // Grows the tree on `rows`; the leaf list is empty unless `keep_leaf_rows`
  // is set.
  std::pair<RegTree, std::vector<LeafRows>> build(const data::GHistIndex& index,
                                                  std::span<const objective::GradPair> gpairs,
                                                  std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                                  bool keep_leaf_rows) const;

  // The feature's best level split over `nodes`, or none when no candidate is
  // admissible in any node. Every node's histogram covers the feature's bins.
  static std::optional<LevelSplit> best_level_split(std::uint32_t feature, const data::GHistIndex& index,
                                                    std::span<const LevelNode> nodes, const BuilderConfig& config);
};

}  // namespace lorvane::tree::builder
