// Forest accumulation: margins computed row by row with `RegTree::predict_cells`,
// for models whose trees cannot be walked through the compact forest (linear
// leaves), and for the model paths that add a range of trees to margins.
//
// Use: the model describes its trees with `ForestTrees` and calls
// `accumulate_forest` with a tree range, the dataset and the margins to update.
// For every row, the trees of the range are added in increasing index order, each
// tree's output times its weight added to the row's margin of the tree's output
// group, in 32-bit floats (product rounded, then sum). Each row is written by one
// task, so the result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/dmatrix.h"
#include "tree/regtree.h"

namespace lorvane::tree {

// What the accumulation reads of a model.
struct ForestTrees {
  std::span<const RegTree> trees;
  // One weight per tree when the model has tree weights; weight 1 otherwise.
  std::optional<std::span<const float>> tree_weights;
  std::size_t num_parallel_tree = 1;
  std::size_t n_outputs = 1;

  // 0 when the model's first tree holds vector leaves, otherwise
  // (tree / num_parallel_tree) mod n_outputs.
  std::size_t output_group(std::size_t tree) const;
  float weight(std::size_t tree) const;
};

// How a caller scales each tree's output.
enum class TreeWeighting : std::uint8_t {
  Model,       // the model's tree weights (margins, prefix margins, DART rounds)
  Unweighted,  // the plain output (model shrinkage's `shrink_and_add`)
};

// Adds the outputs of trees [begin, end) to `margins` (`data.n_rows()` rows of k
// values, row-major). `dropped` is a DART dropout mask, one byte per tree
// indexed by the tree's index in the model: a tree whose byte is non-zero is
// left out; trees past the mask's end are kept. Rows run in parallel from 1,024
// rows on a pool of two threads or more, in tasks of 256 rows.
void accumulate_forest(const ForestTrees& forest, std::size_t begin, std::size_t end, const data::DMatrix& data,
                       std::span<float> margins, std::size_t k, TreeWeighting weighting,
                       std::span<const std::uint8_t> dropped = {});

}  // namespace lorvane::tree
