// The multi-output tree builder: one tree whose leaves hold a vector of values,
// one per output, grown from histograms that carry every target's sums.
//
// Life cycle, for one tree:
//   1. The round loop makes a `MultiTreeBuilder` from the tree's
//      `BuilderConfig` and calls `build` with the binned training index, the
//      tree's `MultiGradients`, its rows and its column sampler.
//   2. `build` sums the root, builds its histogram and searches it
//      (split.h); then it repeatedly selects open nodes (depthwise: one depth
//      at a time, in batches of at most 256; loss-guided: the best gain),
//      splits them, and builds the children's histograms, the smaller side
//      from rows and its sibling by subtraction from the parent's.
//   3. When selection yields nothing the open nodes become leaves and every
//      leaf gets its vector: its stored weights, or, with separate leaf pairs,
//      the weights of its rows' leaf pairs. The tree and the rows of every leaf
//      are returned.
// A categorical split sends its listed categories, the candidate's right side,
// to the tree's left child: everything attached to a child follows its
// candidate side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/ghist.h"
#include "objective/grad_pair.h"
#include "tree/builder/multi/split.h"
#include "tree/builder/shared.h"
#include "tree/regtree.h"
#include "tree/sampler.h"

namespace lorvane::tree::builder::multi {

// The gradients one vector-leaf tree is grown from, row-major.
struct MultiGradients {
  std::span<const objective::GradPair> split;  // split_width pairs per matrix row: structure and node sums
  std::size_t split_width = 0;
  // leaf_width pairs per row for the leaf vectors only; absent when the split
  // pairs serve (the widths are then equal).
  std::optional<std::span<const objective::GradPair>> leaf;
  std::size_t leaf_width = 0;
};

// Histograms of nodes with fewer row-feature cells are built row by row.
inline constexpr std::size_t kParallelHistCells = 65536;
// A depthwise batch splits at most this many nodes.
inline constexpr std::size_t kMaxBatch = 256;

class MultiTreeBuilder {
 public:
  explicit MultiTreeBuilder(const BuilderConfig& config) : config_(config) {}
  // The builder keeps a reference to the configuration: a temporary would dangle.
  explicit MultiTreeBuilder(BuilderConfig&&) = delete;

  // Grows one tree over `rows`; the leaf list holds one entry per leaf,
  // ascending by node index. Advances `sampler`.
  std::pair<RegTree, std::vector<LeafRows>> build(const data::GHistIndex& index, const MultiGradients& gradients,
                                                  std::span<const std::uint32_t> rows, ColumnSampler& sampler) const;

 private:
  const BuilderConfig& config_;
};

// The histogram of `rows`: `width` sums per global bin of `index`, bin-major.
std::vector<GradStats> build_hist(const data::GHistIndex& index, std::span<const objective::GradPair> pairs,
                                  std::size_t width, std::span<const std::uint32_t> rows);

}  // namespace lorvane::tree::builder::multi
