#include "training/margins.h"

#include <algorithm>

#include "error.h"
#include "model/predict.h"
#include "parallel.h"
#include "training/walk.h"

namespace lorvane::training {

namespace {

// Leaf-row updates go parallel from this many rows, in chunks of at least
// this many rows and, up to kLeafRowsMaxChunk, kLeafRowsPerEntry rows per leaf
// entry: every chunk searches each entry's list for its range, so smaller
// chunks spend more on the searches than on the rows. Each row takes one
// leaf's value, so the chunking never changes a result.
constexpr std::size_t kLeafRowsParallelRows = 16384;
constexpr std::size_t kLeafRowsChunk = 8192;
constexpr std::size_t kLeafRowsPerEntry = 256;
constexpr std::size_t kLeafRowsMaxChunk = 65536;
// Tree walks and scaling go parallel from this many rows, with at least this
// many rows per task.
constexpr std::size_t kWalkParallelRows = 4096;
constexpr std::size_t kWalkRowsPerTask = 1024;

// Adds leaf `node`'s vector (or its scalar value when the tree has no vectors)
// to the first columns of a row's margins.
void add_vector_leaf(const tree::RegTree& tree, std::size_t node, float* row_margins, std::size_t stride) {
  const std::size_t width = tree.size_leaf_vector;
  if (width < 2) {
    row_margins[0] += tree.nodes[node].leaf_value;
    return;
  }
  LORVANE_ENSURE((node + 1) * width <= tree.leaf_vectors.size(), "leaf vector outside leaf_vectors");
  const float* values = tree.leaf_vectors.data() + node * width;
  const std::size_t n = std::min(width, stride);
  for (std::size_t j = 0; j < n; ++j) row_margins[j] += values[j];
}

// The leaf-row update of training rows [row_begin, row_end): every entry's rows
// in that range (found by binary search in the ascending lists) get their
// leaf's value. Writes only the rows of the range.
void apply_leaf_values(const tree::RegTree& tree, std::span<const tree::builder::LeafRows> leaf_rows,
                       const data::DMatrix& data, std::span<float> margins, std::size_t stride, bool vector_leaf,
                       std::size_t group, std::size_t row_begin, std::size_t row_end) {
  const std::size_t n_nodes = tree.nodes.size();
  for (const tree::builder::LeafRows& entry : leaf_rows) {
    LORVANE_ENSURE(entry.node < n_nodes, "leaf row list names a node outside the tree");
    const auto first = std::lower_bound(entry.rows.begin(), entry.rows.end(), row_begin);
    const auto last = std::lower_bound(first, entry.rows.end(), row_end);
    const std::size_t node = entry.node;
    if (!vector_leaf && !tree.linear) {
      // The value read once: the stores into the margins could otherwise
      // alias the tree's nodes and reload it every row.
      const float value = tree.nodes[node].leaf_value;
      float* const column = margins.data() + group;
      const std::size_t n_rows = margins.size() / stride;
      for (auto it = first; it != last; ++it) {
        const std::size_t row = *it;
        LORVANE_ENSURE(row < n_rows, "leaf row outside the margins");
        column[row * stride] += value;
      }
      continue;
    }
    for (auto it = first; it != last; ++it) {
      const std::size_t row = *it;
      LORVANE_ENSURE((row + 1) * stride <= margins.size(), "leaf row outside the margins");
      float* row_margins = margins.data() + row * stride;
      if (vector_leaf) {
        add_vector_leaf(tree, node, row_margins, stride);
      } else if (tree.linear) {
        row_margins[group] += tree.linear->evaluate(node, tree.nodes[node].leaf_value, RowCells(data, row));
      } else {
        row_margins[group] += tree.nodes[node].leaf_value;
      }
    }
  }
}

void scale_list(std::vector<float>& margins, std::size_t stride, double factor) {
  const std::size_t rows = margins.size() / stride;
  parallel::for_chunks(rows, kWalkRowsPerTask, rows >= kWalkParallelRows,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin * stride; i < end * stride; ++i) {
                           margins[i] = static_cast<float>(static_cast<double>(margins[i]) * factor);
                         }
                       });
}

}  // namespace

void add_tree_margins(const tree::RegTree& tree, const data::DMatrix& data, std::span<float> margins,
                      std::size_t stride, bool vector_leaf, std::size_t group) {
  LORVANE_ENSURE(stride > 0, "margins without outputs");
  LORVANE_ENSURE(vector_leaf || group < stride, "tree output group outside the margins");
  const std::size_t rows = margins.size() / stride;
  LORVANE_ENSURE(rows <= data.n_rows(), "margins for more rows than the dataset holds");
  const tree::TreeCategories categories(tree);
  parallel::for_chunks(rows, kWalkRowsPerTask, rows >= kWalkParallelRows,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         for (std::size_t r = begin; r < end; ++r) {
                           float* row_margins = margins.data() + r * stride;
                           if (vector_leaf) {
                             add_vector_leaf(tree, leaf_of_row(tree, categories, data, r), row_margins, stride);
                           } else {
                             row_margins[group] += tree_output(tree, categories, data, r);
                           }
                         }
                       });
}

void apply_leaf_rows(const tree::RegTree& tree, std::span<const tree::builder::LeafRows> leaf_rows,
                     const data::DMatrix& data, std::span<float> margins, std::size_t stride, bool vector_leaf,
                     std::size_t group) {
  LORVANE_ENSURE(stride > 0, "margins without outputs");
  LORVANE_ENSURE(vector_leaf || group < stride, "tree output group outside the margins");
  const std::size_t rows = margins.size() / stride;
  const std::size_t chunk =
      std::clamp(kLeafRowsPerEntry * leaf_rows.size(), kLeafRowsChunk, kLeafRowsMaxChunk);
  parallel::for_chunks(rows, chunk, rows >= kLeafRowsParallelRows,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         apply_leaf_values(tree, leaf_rows, data, margins, stride, vector_leaf, group, begin, end);
                       });
}

MarginCaches::MarginCaches(const model::BoostedModel& model, const data::DMatrix& dtrain,
                           std::span<const EvalSet> evals)
    : dtrain_(&dtrain), evals_(evals), n_outputs_(model.n_outputs) {
  LORVANE_ENSURE(n_outputs_ > 0, "margin caches for a model without outputs");
  recompute(model);
}

void MarginCaches::recompute(const model::BoostedModel& model) {
  train_margins = model::margin_from_trees(model, *dtrain_, 0, model.num_trees());
  eval_margins.clear();
  eval_margins.reserve(evals_.size());
  for (const EvalSet& set : evals_) {
    eval_margins.push_back(model::margin_from_trees(model, *set.data, 0, model.num_trees()));
  }
}

void MarginCaches::add_tree(const tree::RegTree& tree, bool vector_leaf, std::size_t group,
                            std::optional<std::span<const tree::builder::LeafRows>> leaf_rows) {
  if (leaf_rows) {
    apply_leaf_rows(tree, *leaf_rows, *dtrain_, train_margins, n_outputs_, vector_leaf, group);
  } else {
    add_tree_margins(tree, *dtrain_, train_margins, n_outputs_, vector_leaf, group);
  }
  for (std::size_t i = 0; i < evals_.size(); ++i) {
    add_tree_margins(tree, *evals_[i].data, eval_margins[i], n_outputs_, vector_leaf, group);
  }
}

void MarginCaches::scale(double factor) {
  if (factor == 1.0) return;
  scale_list(train_margins, n_outputs_, factor);
  for (std::vector<float>& margins : eval_margins) scale_list(margins, n_outputs_, factor);
}

}  // namespace lorvane::training
