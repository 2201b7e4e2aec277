// Margin and leaf prediction of a `BoostedModel` on a `DMatrix`.
//
// Use:
//   1. `predict_margin` (raw margins) or `predict_leaf` (leaf ids) check the
//      matrix against the model (feature count, base-margin length), resolve the
//      iteration range and compute; `prefix_margins` gives the margins of several
//      prefixes of the model in one pass.
//   2. Underneath, every margin path starts from `initial_margins` and adds
//      trees with `accumulate_forest` (weighted tree sum) or `shrink_and_add`
//      (the model-shrinkage recurrence), both over `traverse_blocks`: row
//      loads on the pool from 16 rows, each task reusing one `RowBlock`, and
//      each block of trees taken over a whole load at a time.
//   3. The boosting engine calls `margin_from_trees` and `accumulate_forest`
//      directly for its margin caches and DART rounds.
//
// Numerical contract: a row's margin of one output starts from its base margin
// or base score; each tree of the range whose output group is that output then
// adds the 32-bit product leaf × tree weight by a separate 32-bit addition, in
// ascending tree order (never a fused multiply-add). Margins therefore do not
// depend on the path, the chunking or the number of threads.
//
// Result sizes (rows × outputs, rows × trees, prefixes × rows × outputs) are
// checked products: a size that cannot exist is an `InvalidData` error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "data/dmatrix.h"
#include "model/iterations.h"
#include "model/model.h"
#include "model/row_block.h"
#include "model/shrinkage.h"
#include "tree/accumulate.h"

namespace lorvane::model {

// Margins of a prediction: n_rows × n_outputs values, row-major (row r, output
// o at r × n_outputs + o).
struct Margins {
  std::vector<float> values;
  std::size_t n_rows = 0;
  std::size_t n_outputs = 0;
};

// Leaf ids of a prediction: n_rows × n_trees `RegTree` node indices, row-major
// (row r, tree j at r × n_trees + j).
struct LeafIds {
  std::vector<std::uint32_t> ids;
  std::size_t n_rows = 0;
  std::size_t n_trees = 0;
};

// Rows per chunk of the parallel walks, and the row count from which the pool is
// used (below it every row is walked alone on the calling thread).
inline constexpr std::size_t kPredictChunkRows = 256;
inline constexpr std::size_t kPredictBlockRows = 16;

// Rows of one run when `n_rows` rows are cut into runs of whole
// `kPredictChunkRows` chunks, about two for every thread of the call (at least
// one chunk): the runs in which a walk of several blocks of trees takes each
// block over many rows before the next. No result depends on it.
std::size_t rows_per_run(std::size_t n_rows);

// The starting margins of every row (n_rows × base_scores.size()): the matrix's
// base margin when it holds n_rows × L values (copied) or n_rows values (each
// repeated L times), otherwise the base scores for every row. A base margin
// replaces the base scores; it is never added to them.
std::vector<float> initial_margins(std::span<const float> base_scores, const data::DMatrix& data);

// The checks every prediction makes first, in this order: the matrix has the
// model's feature count ("prediction feature count"), and a base margin holds
// n_rows or n_rows × n_outputs values ("prediction base_margin length").
void check_prediction_input(const BoostedModel& model, const data::DMatrix& data);

// What a block body walks: loaded rows `first` .. `end` - 1 (`first` a
// multiple of 256, `end` one or the loaded count) through the forest's trees
// `tree_first` .. `tree_end` - 1.
struct TreePass {
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t tree_first = 0;
  std::size_t tree_end = 0;
};

// Runs a computation over all rows of `data` (margins: n_rows × n_outputs)
// and the trees of `forest`. From 16 rows the rows are loaded, on the pool,
// into walking `RowBlock`s (one per task, which every load of the task
// reuses), and block_body(block, the load's margins, pass) is called for
// passes that together take every loaded row through every tree once: for a
// forest of one block of trees (`CompactForest::tree_blocks`), loads of 256
// rows and one pass each through all trees; otherwise loads of many rows,
// each block of trees passing over all of them, 256 rows at a time, before
// the next block. A row meets the trees in forest order either way. Below 16
// rows one block holds all rows on the calling thread and row_body(block,
// row, row margins) runs for each row in order. A wide matrix
// (`RowBlock::Form::Wide`) of 16 rows or more goes through row_body too, on
// the pool in loads of 256 rows: row bodies then run on several threads at
// once, each on its own task's block, and keep no other scratch. Both bodies
// must give the same per-row result.
template <class BlockBody, class RowBody>
void traverse_blocks(std::span<float> margins, std::size_t n_outputs, const data::DMatrix& data,
                     const tree::CompactForest& forest, BlockBody&& block_body, RowBody&& row_body);

// Adds weight(t) × the leaf value of every tree t of `trees` (tree indices) to
// every row's margins (n_rows × n_outputs): at the tree's output group for scalar
// leaves, to every output for vector leaves. `weighting` picks the model's tree
// weights or 1.0; a tree whose byte in `dropped` (a DART dropout mask indexed by
// tree, trees past its end kept) is non-zero is left out. A range holding a tree
// with linear leaves goes row by row through `tree::accumulate_forest`, any
// other through the compact forest. Preconditions (internal errors): the range
// lies within the trees; a weight per tree when the model has weights.
void accumulate_forest(const BoostedModel& model, const data::DMatrix& data, std::span<float> margins, IndexRange trees,
                       tree::TreeWeighting weighting = tree::TreeWeighting::Model,
                       std::span<const std::uint8_t> dropped = {});

// The margins of trees [first, end): `initial_margins` of the base scores, then
// the linear booster's term (a linear model ignores the range) or the weighted
// trees. Preconditions as for `accumulate_forest`; the caller has made the
// checks of `check_prediction_input`.
std::vector<float> margin_from_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t first,
                                     std::size_t end);

// Raw margins over an iteration range ("iterations" in errors). A model with a
// shrinkage record needs a range starting at 0 and runs the recurrence.
Margins predict_margin(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations);

// For every row and every tree of iterations 0 .. end - 1, the `RegTree` node
// index of the leaf the row reaches. Ranges must start at iteration 0.
LeafIds predict_leaf(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations);

// The margins after iterations 0 .. end - 1 of the shrinkage recurrence of
// `record` (the model's own): from the record's intercepts, or from zeros with
// the base margin added once at the end when the matrix has one.
std::vector<float> shrunk_margins(const BoostedModel& model, const Shrinkage& record, const data::DMatrix& data,
                                  std::size_t end);

// Advances `margins` (n_rows × n_outputs) through iterations start .. end - 1:
// each iteration rescales every margin by its factor (64-bit product, narrowed
// once; skipped for a factor of exactly 1.0), then adds its trees at weight 1.
void shrink_and_add(const BoostedModel& model, std::span<const double> factors, const data::DMatrix& data,
                    std::span<float> margins, std::size_t start, std::size_t end);

// For each iteration count in `prefixes` (non-decreasing, at most the model's
// iterations), the margins of the model's first that-many iterations: one block
// of n_rows × n_outputs values per prefix, in list order, from one walk of the
// trees. Linear-booster models are the caller's to refuse.
std::vector<float> prefix_margins(const BoostedModel& model, const data::DMatrix& data,
                                  std::span<const std::size_t> prefixes);

// --- Implementation of `traverse_blocks` ----------------------------------------

namespace detail {

struct BlockCallbacks {
  void* block_context;
  void (*block)(void* context, const RowBlock& block, std::span<float> margins, const TreePass& pass);
  void* row_context;
  void (*row)(void* context, const RowBlock& block, std::size_t row, std::span<float> margins);
};

// The loop proper, kept out of line so that the pool's headers stay in one file.
void traverse_blocks(std::span<float> margins, std::size_t n_outputs, const data::DMatrix& data,
                     const tree::CompactForest& forest, const BlockCallbacks& callbacks);

}  // namespace detail

template <class BlockBody, class RowBody>
void traverse_blocks(std::span<float> margins, std::size_t n_outputs, const data::DMatrix& data,
                     const tree::CompactForest& forest, BlockBody&& block_body, RowBody&& row_body) {
  using Block = std::remove_reference_t<BlockBody>;
  using Row = std::remove_reference_t<RowBody>;
  const detail::BlockCallbacks callbacks{
      const_cast<void*>(static_cast<const void*>(std::addressof(block_body))),
      [](void* context, const RowBlock& block, std::span<float> load_margins, const TreePass& pass) {
        (*static_cast<Block*>(context))(block, load_margins, pass);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(row_body))),
      [](void* context, const RowBlock& block, std::size_t row, std::span<float> row_margins) {
        (*static_cast<Row*>(context))(block, row, row_margins);
      }};
  detail::traverse_blocks(margins, n_outputs, data, forest, callbacks);
}

}  // namespace lorvane::model
