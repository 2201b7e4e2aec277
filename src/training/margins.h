// The margins a training run keeps current: the training rows' (for the
// gradients) and every evaluation set's (for the metrics).
//
// Life cycle, for one run:
//   1. Built once from the model the run starts with (`MarginCaches`
//      constructor): the initial margins plus every existing tree.
//   2. Each round: `scale` first when model shrinkage is on; after each new
//      tree `add_tree` adds its output. Training margins come from the
//      builder's leaf row lists when the round loop passes them (no walk), else
//      from a walk of the tree; evaluation margins always from a walk.
//   3. A DART round that dropped trees replaces the lists wholesale instead
//      (`finish_dart`).
// Margins are row-major 32-bit floats: row r, output j at r × k + j. Every
// parallel form writes disjoint rows, so results never depend on the threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "tree/builder/shared.h"
#include "training/eval_set.h"
#include "tree/regtree.h"

namespace lorvane::training {

class MarginCaches {
 public:
  MarginCaches(const model::BoostedModel& model, const data::DMatrix& dtrain, std::span<const EvalSet> evals);

  // Adds the new tree's output to every list. `group` is the tree's output
  // column (ignored for vector leaves); `leaf_rows`, when given, covers every
  // training row exactly once.
  void add_tree(const tree::RegTree& tree, bool vector_leaf, std::size_t group,
                std::optional<std::span<const tree::builder::LeafRows>> leaf_rows);

  // Multiplies every margin by `factor` (64-bit product, rounded once); a
  // factor of exactly 1 touches nothing.
  void scale(double factor);

  // Replaces every list with the margins of the whole of `model` (DART rounds
  // that dropped trees).
  void recompute(const model::BoostedModel& model);

  std::size_t n_outputs() const { return n_outputs_; }

  std::vector<float> train_margins;
  std::vector<std::vector<float>> eval_margins;

 private:
  const data::DMatrix* dtrain_;
  std::span<const EvalSet> evals_;
  std::size_t n_outputs_;
};

// Walks `tree` for every row of `data` and adds its output to the row's
// margins (`stride` values per row): to column `group` for a scalar tree, to
// the first min(width, stride) columns for vector leaves.
void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& data, std::span<float> margins,
                      std::size_t stride, bool vector_leaf, std::size_t group);

// Adds each leaf's value to the margins of the rows of its entry (ascending
// row lists covering the rows once), as `add_tree_margins` would.
void apply_leaf_rows(const tree::RegTree& tree, std::span<const tree::builder::LeafRows> leaf_rows,
                     const data::DMatrix& data, std::span<float> margins, std::size_t stride, bool vector_leaf,
                     std::size_t group);

}  // namespace lorvane::training
