/*
 * Turns a trained model and a matrix into raw margins or leaf ids. The rows are loaded into
 * `RowBlock`s and taken down the compact forest by one of three routes: row by row on the calling
 * thread for a few rows, row by row on the pool for wide matrices, and 256 rows per block of trees
 * otherwise. A margin computation over the compact forest therefore supplies both a block body and
 * a row body, which must agree bit for bit. Tasks write to disjoint row ranges of one shared
 * output buffer and only read the forest, so they need no locks. Trees are added in ascending
 * order, and an iteration's shrinkage factor comes before its trees, because 32-bit sums depend on
 * the order.
 */
#include "model/predict.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "checked.h"
#include "error.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::model {

namespace {

// The linear booster's term goes to the pool from this many rows, in tasks of
// at least this many rows.
constexpr std::size_t kLinearParallelRows = 256;
constexpr std::size_t kLinearRowGrain = 256;

// The most bytes one load of rows takes for a forest of several blocks of
// trees: per row, two words of keys per feature (`RowBlock`), as many again in
// its membership frame beside the frame's column words, and its margins.
constexpr std::size_t kLoadBytes = std::size_t{4} << 20;

// Rows a load holds when the forest walks in several blocks of trees: each
// block's sets come in from memory once per load, so the more rows the
// better, within `kLoadBytes` and `rows_per_run`. No result depends on it.
std::size_t rows_per_load(std::size_t n_rows, std::size_t n_features) {
  // With 100 features a row takes 16 × 100 + 40 = 1640 bytes, so 4 MiB fits 2557 rows, which the
  // next line cuts down to 9 whole chunks, or 2304 rows.
  const std::size_t row_bytes = 16 * n_features + 40;
  // The floor of one chunk applies after both divisions, so a very wide row still gives 256 rows
  // even when these exceed `kLoadBytes`. Staying on multiples of 256 keeps the start of every pass
  // on a chunk boundary, as `TreePass` requires.
  const std::size_t fitting = std::max<std::size_t>(1, kLoadBytes / row_bytes / kPredictChunkRows) * kPredictChunkRows;
  return std::min(fitting, rows_per_run(n_rows));
}

// Runs fn(block, first row of the load, rows loaded, pass) over `data`, the
// passes of each load taking its rows through the trees of `forest` as
// `traverse_blocks` says; loads run on the pool when there are two or more,
// each task loading its rows into one walking block.
template <class Fn>
void for_each_pass(const data::DMatrix& data, const tree::CompactForest& forest, Fn&& fn) {
  const std::size_t n_trees = forest.trees.size();
  const std::span<const std::uint32_t> blocks = forest.tree_blocks;
  // With a single block of trees there is nothing to bring back into memory for later rows, so
  // larger loads would gain nothing and one chunk is enough.
  const std::size_t load_rows =
      blocks.size() > 1 ? rows_per_load(data.n_rows(), data.n_cols()) : kPredictChunkRows;
  parallel::for_chunks_with_scratch(
      data.n_rows(), load_rows, true, [&] { return RowBlock::for_walking(data); },
      [&](RowBlock& block, std::size_t, std::size_t first, std::size_t end) {
        const std::size_t count = end - first;
        block.load(first, count);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
          // A load takes a while: the exit check comes between its blocks too.
          if (b != 0) check_abandoned();
          // `tree_blocks` holds the first tree of each block, so a block ends where the next
          // begins and the last one ends at the tree count: starts {0, 40} with 100 trees give 0
          // .. 39 and 40 .. 99.
          const std::size_t tree_end = b + 1 < blocks.size() ? blocks[b + 1] : n_trees;
          for (std::size_t row = 0; row < count; row += kPredictChunkRows) {
            // Pass rows count from the start of the load, not of the matrix; a load of 600 rows
            // gives passes 0 .. 255, 256 .. 511 and 512 .. 599. The callback gets `first` and
            // `count` as well, to find the load's slice of the output.
            const TreePass pass{row, std::min(count, row + kPredictChunkRows), blocks[b], tree_end};
            fn(static_cast<const RowBlock&>(block), first, count, pass);
          }
        }
      });
}

// Wide matrices are walked a row at a time through every tree of the call:
// the row's stored entries go into the block's key table once for all the
// trees, where the walks tree by tree would write them once per tree. Runs
// fn(block, loaded row, matrix row) for every row of `data`, on the pool in
// loads of 256 rows, each task loading its rows into one walking block.
template <class Fn>
void for_each_wide_row(const data::DMatrix& data, Fn&& fn) {
  parallel::for_chunks_with_scratch(
      data.n_rows(), kPredictChunkRows, true, [&] { return RowBlock::for_walking(data); },
      [&](RowBlock& block, std::size_t, std::size_t first, std::size_t end) {
        block.load(first, end - first);
        // The block knows rows by their position in the load and the output knows them by matrix
        // row, so both indices are handed on. Mixing them up would go unnoticed in the first load,
        // where they are equal.
        for (std::size_t row = first; row < end; ++row) fn(static_cast<const RowBlock&>(block), row - first, row);
      });
}

bool is_wide(const data::DMatrix& data) { return RowBlock::walking_form(data) == RowBlock::Form::Wide; }

// Looks at the first tree alone and so relies on all trees of a model having the same kind of
// leaf. A model without trees counts as scalar.
bool has_vector_leaves(const BoostedModel& model) {
  return !model.trees().empty() && model.trees().front().size_leaf_vector > 1;
}

// Tests just the trees first .. end - 1, so a linear-leaf tree elsewhere in the model does not
// push this range off the compact forest.
bool any_linear_leaves(const BoostedModel& model, std::size_t first, std::size_t end) {
  const std::vector<tree::RegTree>& trees = model.trees();
  return std::any_of(trees.begin() + static_cast<std::ptrdiff_t>(first),
                     trees.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const tree::RegTree& tree) { return tree.linear.has_value(); });
}

// One tree of a range as the walks add it.
struct PlannedTree {
  // Index in the whole model, not in the requested range; the plan is sorted by it, which the
  // binary search in `accumulate_forest` needs.
  std::size_t tree;
  std::size_t group;  // output of a scalar-leaf tree; 0 for vector leaves
  float weight;
};

// Margin × factor in 64 bits, narrowed once; a factor of exactly 1.0 changes
// nothing and is skipped (a NaN factor is not 1.0).
void rescale(std::span<float> margins, double factor) {
  if (factor == 1.0) return;
  for (float& margin : margins) margin = static_cast<float>(static_cast<double>(margin) * factor);
}

// The linear booster's bias and weighted features added to every row.
void add_linear_term(const LinearModel& linear, std::size_t n_outputs, const data::DMatrix& data,
                     std::span<float> margins) {
  const std::size_t n_rows = data.n_rows();
  const std::size_t n_features = data.n_cols();
  // Dividing the weight count avoids the overflow that features × outputs could have. `n_outputs`
  // must not be zero here, which `margin_from_trees` ensures before calling.
  LORVANE_ENSURE(linear.weights.size() / n_outputs >= n_features, "linear weights shorter than features × outputs");
  // A bias list shorter than the outputs is accepted: the outputs past its end get no bias.
  const std::size_t n_bias = std::min(linear.bias.size(), n_outputs);
  const float* weights = linear.weights.data();

  // Features in ascending order: the sums depend on it.
  auto add_feature = [&](float* row_margins, std::size_t feature, float x) {
    // Weights are stored feature by feature: with 3 outputs, feature 2 owns entries 6 .. 8.
    const float* feature_weights = weights + feature * n_outputs;
    for (std::size_t o = 0; o < n_outputs; ++o) {
      // The product is rounded to 32 bits on its own before the addition; a fused multiply-add
      // would round once instead of twice and could change the last bit of a margin.
      const float product = feature_weights[o] * x;
      row_margins[o] = product + row_margins[o];
    }
  };
  // Must run before the row's first feature, since adding the bias later would round differently.
  auto start_row = [&](float* row_margins) {
    for (std::size_t o = 0; o < n_bias; ++o) row_margins[o] = linear.bias[o] + row_margins[o];
  };

  const bool parallel = n_rows >= kLinearParallelRows;
  if (const data::DenseStorage* dense = data.dense()) {
    parallel::for_chunks(n_rows, kLinearRowGrain, parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        float* row_margins = margins.data() + r * n_outputs;
        start_row(row_margins);
        const float* cells = dense->values.data() + r * n_features;
        for (std::size_t f = 0; f < n_features; ++f) {
          // A missing cell is skipped rather than multiplied, so it leaves the margins of all
          // outputs untouched.
          if (!data.is_missing(cells[f])) add_feature(row_margins, f, cells[f]);
        }
      }
    });
    return;
  }
  // Relies on a matrix without dense storage having CSR storage.
  const data::CsrStorage& csr = *data.csr();
  // A task's rows share one entry buffer.
  using Entries = std::vector<std::pair<std::uint32_t, float>>;
  // Stored entries may come in any column order, so each row is copied and sorted to add its
  // features in the same ascending order as the dense branch. Clearing the buffer keeps its
  // capacity, which spares an allocation per row.
  const auto add_rows = [&](Entries& entries, std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* row_margins = margins.data() + r * n_outputs;
      start_row(row_margins);
      entries.clear();
      for (std::size_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e)
        entries.emplace_back(csr.indices[e], csr.values[e]);
      // Stable, so that of a column stored twice the first entry is taken.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // The duplicate test comes before the missing test, so the first entry of a column decides
        // even when it is missing: (5, missing) followed by (5, 2.0) adds nothing for column 5.
        if (i > 0 && entries[i].first == entries[i - 1].first) continue;
        if (!data.is_missing(entries[i].second)) add_feature(row_margins, entries[i].first, entries[i].second);
      }
    }
  };
  parallel::for_chunks_with_scratch(n_rows, kLinearRowGrain, parallel, [] { return Entries{}; }, add_rows);
}

}  // namespace

std::size_t rows_per_run(std::size_t n_rows) {
  const std::size_t share = parallel::chunk_count(n_rows, 2 * static_cast<std::size_t>(parallel::max_threads()));
  // Rounds the share down to whole chunks, with a minimum of one. For 16000 rows and 8 threads the
  // share is 16000 / 16 = 1000 rows, which becomes 3 chunks or 768 rows, so there are 21 runs
  // rather than 16.
  return std::max<std::size_t>(1, share / kPredictChunkRows) * kPredictChunkRows;
}

namespace detail {

void traverse_blocks(std::span<float> margins, std::size_t n_outputs, const data::DMatrix& data,
                     const tree::CompactForest& forest, const BlockCallbacks& callbacks) {
  LORVANE_ENSURE(n_outputs != 0, "margins with no outputs");
  const std::size_t n_rows = data.n_rows();
  // The remainder and the quotient are tested together instead of multiplying rows by outputs,
  // which could wrap around and match by accident.
  LORVANE_ENSURE(margins.size() % n_outputs == 0 && margins.size() / n_outputs == n_rows,
                 "margins do not hold n_outputs values per row");
  if (n_rows == 0) return;
  if (n_rows < kPredictBlockRows) {
    RowBlock block = RowBlock::for_walking(data);
    block.load(0, n_rows);
    // The load starts at row 0, so `r` is both the loaded row and the matrix row.
    for (std::size_t r = 0; r < n_rows; ++r) {
      callbacks.row(callbacks.row_context, block, r, margins.subspan(r * n_outputs, n_outputs));
    }
    return;
  }
  if (is_wide(data)) {
    for_each_wide_row(data, [&](const RowBlock& block, std::size_t row, std::size_t matrix_row) {
      callbacks.row(callbacks.row_context, block, row, margins.subspan(matrix_row * n_outputs, n_outputs));
    });
    return;
  }
  for_each_pass(data, forest,
                [&](const RowBlock& block, std::size_t first, std::size_t count, const TreePass& pass) {
                  // The body receives the margins of the whole load, not just of the pass, and
                  // must apply `pass.first` and `pass.end` itself.
                  callbacks.block(callbacks.block_context, block,
                                  margins.subspan(first * n_outputs, count * n_outputs), pass);
                });
}

}  // namespace detail

std::vector<float> initial_margins(std::span<const float> base_scores, const data::DMatrix& data) {
  const std::size_t n_rows = data.n_rows();
  const std::size_t width = base_scores.size();
  const std::size_t total = checked_product("prediction margins", {n_rows, width});
  const std::optional<std::vector<float>>& base_margin = data.base_margin();
  // The full length is tested first; with one output both accepted lengths coincide and the base
  // margin is simply copied.
  if (base_margin && base_margin->size() == total) return *base_margin;
  std::vector<float> margins(total);
  if (base_margin && base_margin->size() == n_rows) {
    for (std::size_t r = 0; r < n_rows; ++r) {
      // One value per row is spread over the row's outputs: {0.5, 1.0} with 3 outputs becomes 0.5,
      // 0.5, 0.5, 1.0, 1.0, 1.0.
      std::fill_n(margins.begin() + static_cast<std::ptrdiff_t>(r * width), width, (*base_margin)[r]);
    }
    return margins;
  }
  // A base margin of any other length also ends up here and is ignored without an error, which is
  // why `check_prediction_input` has to run first to reject it.
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::copy(base_scores.begin(), base_scores.end(), margins.begin() + static_cast<std::ptrdiff_t>(r * width));
  }
  return margins;
}

void check_prediction_input(const BoostedModel& model, const data::DMatrix& data) {
  if (model.n_features != data.n_cols()) {
    throw LorvaneError::dimension_mismatch("prediction feature count", model.n_features, data.n_cols());
  }
  if (const auto& base_margin = data.base_margin()) {
    const std::size_t n_rows = data.n_rows();
    const std::size_t expected = checked_product("prediction margins", {n_rows, model.n_outputs});
    if (base_margin->size() != n_rows && base_margin->size() != expected) {
      // The error names the full length n_rows × n_outputs as expected, although one value per row
      // is accepted too.
      throw LorvaneError::dimension_mismatch("prediction base_margin length", expected, base_margin->size());
    }
  }
}

void accumulate_forest(const BoostedModel& model, const data::DMatrix& data, std::span<float> margins, IndexRange trees,
                       tree::TreeWeighting weighting, std::span<const std::uint8_t> dropped) {
  const std::size_t n_outputs = model.n_outputs;
  LORVANE_ENSURE(n_outputs != 0, "margins with no outputs");
  LORVANE_ENSURE(trees.begin <= trees.end && trees.end <= model.num_trees(), "tree range outside the model's trees");
  if (trees.empty()) return;
  const bool vector_leaves = has_vector_leaves(model);
  // The compact walks below add a constant per leaf, so a single linear-leaf tree sends the entire
  // range to the row-by-row version, which is given the same weighting and dropout mask.
  if (!vector_leaves && any_linear_leaves(model, trees.begin, trees.end)) {
    tree::accumulate_forest(model.forest_trees(), trees.begin, trees.end, data, margins, n_outputs, weighting, dropped);
    return;
  }

  // The plan settles dropout, weight and output group once, before any task starts; the walks then
  // share it read-only. It is filled in ascending tree order, and that order is also the order of
  // the additions.
  std::vector<PlannedTree> plan;
  plan.reserve(trees.size());
  for (std::size_t t = trees.begin; t < trees.end; ++t) {
    if (t < dropped.size() && dropped[t] != 0) continue;
    const float weight = weighting == tree::TreeWeighting::Model ? model.tree_weights.weight(t) : 1.0f;
    // Trees come in runs of `num_parallel_tree` per output: with 2 parallel trees and 3 outputs,
    // trees 0 and 1 go to output 0, 2 and 3 to output 1, 4 and 5 to output 2, and tree 6 starts
    // again at output 0.
    const std::size_t group = vector_leaves ? 0 : (t / model.num_parallel_tree) % n_outputs;
    plan.push_back({t, group, weight});
  }
  if (plan.empty() || data.n_rows() == 0) return;

  // Holding the shared pointer keeps the forest alive until the walk returns; the reference below
  // does not own it.
  const std::shared_ptr<const tree::CompactForest> held = model.compact_forest();
  const tree::CompactForest& forest = *held;

  // The planned trees of a pass.
  auto planned_in = [&](const TreePass& pass) {
    const auto by_tree = [](const PlannedTree& planned, std::size_t tree) { return planned.tree < tree; };
    // Passes cover all trees of the forest, not just the requested ones, so the planned part may
    // be empty. With planned trees 10, 11 and 13, a pass over trees 11 .. 13 yields 11 and 13.
    const auto begin = std::lower_bound(plan.begin(), plan.end(), pass.tree_first, by_tree);
    return std::span<const PlannedTree>(begin, std::lower_bound(begin, plan.end(), pass.tree_end, by_tree));
  };
  if (vector_leaves) {
    traverse_blocks(
        margins, n_outputs, data, forest,
        [&](const RowBlock& block, std::span<float> load, const TreePass& pass) {
          for (const PlannedTree& planned : planned_in(pass)) {
            block.accumulate_vector(forest, planned.tree, pass.first, pass.end, load, planned.weight, n_outputs);
          }
        },
        [&](const RowBlock& block, std::size_t row, std::span<float> row_margins) {
          const std::span<const std::uint32_t> positions =
              block.leaf_positions_for_row(forest, row, trees.begin, trees.end);
          // `positions` has an entry for each tree of the range, dropped ones included, so it is
          // indexed by tree minus `trees.begin` and not by place in the plan.
          for (const PlannedTree& planned : plan) {
            // For vector leaves the payload is an offset into `leaf_vectors`; in the scalar walk
            // below the same field holds the bits of the leaf's float.
            const std::size_t offset = forest.nodes[positions[planned.tree - trees.begin]].payload;
            LORVANE_ENSURE(offset + n_outputs <= forest.leaf_vectors.size(), "leaf vector outside the forest's table");
            for (std::size_t o = 0; o < n_outputs; ++o) {
              const float product = forest.leaf_vectors[offset + o] * planned.weight;
              row_margins[o] = row_margins[o] + product;
            }
          }
        });
    return;
  }
  traverse_blocks(
      margins, n_outputs, data, forest,
      [&](const RowBlock& block, std::span<float> load, const TreePass& pass) {
        for (const PlannedTree& planned : planned_in(pass)) {
          // Starting the view at the tree's group and stepping by `n_outputs` reaches that same
          // output in each row of the row-major load.
          block.accumulate(forest, planned.tree, pass.first, pass.end, load.subspan(planned.group), planned.weight,
                           n_outputs);
        }
      },
      [&](const RowBlock& block, std::size_t row, std::span<float> row_margins) {
        const std::span<const std::uint32_t> positions =
            block.leaf_positions_for_row(forest, row, trees.begin, trees.end);
        for (const PlannedTree& planned : plan) {
          const float leaf = std::bit_cast<float>(forest.nodes[positions[planned.tree - trees.begin]].payload);
          const float product = leaf * planned.weight;
          row_margins[planned.group] = row_margins[planned.group] + product;
        }
      });
}

std::vector<float> margin_from_trees(const BoostedModel& model, const data::DMatrix& data, std::size_t first,
                                     std::size_t end) {
  std::vector<float> margins = initial_margins(model.base_score, data);
  if (model.linear) {
    // The starting margins are as wide as `base_score`, which need not match `n_outputs`; a
    // mismatch would make the linear term write outside its row.
    LORVANE_ENSURE(model.n_outputs != 0 && margins.size() == data.n_rows() * model.n_outputs,
                   "margins do not hold n_outputs values per row");
    add_linear_term(*model.linear, model.n_outputs, data, margins);
    return margins;
  }
  accumulate_forest(model, data, margins, {first, end});
  return margins;
}

Margins predict_margin(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations) {
  check_prediction_input(model, data);
  const IndexRange range = model.resolve_iterations(iterations, "iterations");
  Margins result;
  result.n_rows = data.n_rows();
  result.n_outputs = model.n_outputs;
  if (model.shrinkage) {
    if (range.begin != 0) {
      throw LorvaneError::incompatible_model(
          "iterations", format("a model trained with model shrinkage rescales its earlier iterations every "
                               "iteration, so {}..{} has no meaning; use a range starting at 0",
                               range.begin, range.end));
    }
    // Passes an iteration count, whereas `margin_from_trees` below takes tree indices.
    result.values = shrunk_margins(model, *model.shrinkage, data, range.end);
    return result;
  }
  const IndexRange trees = model.tree_range(range);
  result.values = margin_from_trees(model, data, trees.begin, trees.end);
  return result;
}

LeafIds predict_leaf(const BoostedModel& model, const data::DMatrix& data, const Iterations& iterations) {
  check_prediction_input(model, data);
  const IndexRange range = model.resolve_iterations(iterations, "iterations");
  const IndexRange trees = model.tree_range(range);
  if (trees.begin != 0) {
    throw LorvaneError::invalid_parameter(
        "iterations",
        format("{} supports only ranges starting at iteration 0; slice the model instead", "leaf prediction"));
  }
  LeafIds result;
  result.n_rows = data.n_rows();
  // The range starts at tree 0, as checked above, so its end is also the number of trees and a
  // tree's index is its column in the result.
  result.n_trees = trees.end;
  result.ids.assign(checked_product("leaf ids", {result.n_rows, result.n_trees}), 0);
  if (result.n_trees == 0 || result.n_rows == 0) return result;

  const std::shared_ptr<const tree::CompactForest> held = model.compact_forest();
  const tree::CompactForest& forest = *held;
  const std::size_t n_trees = result.n_trees;
  std::span<std::uint32_t> ids(result.ids);
  if (result.n_rows < kPredictBlockRows) {
    RowBlock block = RowBlock::for_walking(data);
    block.load(0, result.n_rows);
    for (std::size_t r = 0; r < result.n_rows; ++r) {
      block.original_leaf_ids_for_row(forest, r, ids.subspan(r * n_trees, n_trees), n_trees);
    }
    return result;
  }
  if (is_wide(data)) {
    for_each_wide_row(data, [&](const RowBlock& block, std::size_t row, std::size_t matrix_row) {
      block.original_leaf_ids_for_row(forest, row, ids.subspan(matrix_row * n_trees, n_trees), n_trees);
    });
    return result;
  }
  for_each_pass(data, forest, [&](const RowBlock& block, std::size_t first, std::size_t count, const TreePass& pass) {
    const std::span<std::uint32_t> load = ids.subspan(first * n_trees, count * n_trees);
    // The forest may hold more trees than were asked for; the clip drops the surplus, and a pass
    // starting past `n_trees` does nothing.
    for (std::size_t j = pass.tree_first; j < std::min(pass.tree_end, n_trees); ++j) {
      block.original_leaf_ids(forest, j, pass.first, pass.end, load.subspan(j), n_trees);
    }
  });
  return result;
}

std::vector<float> shrunk_margins(const BoostedModel& model, const Shrinkage& record, const data::DMatrix& data,
                                  std::size_t end) {
  if (!data.base_margin()) {
    std::vector<float> margins = initial_margins(record.base_score, data);
    shrink_and_add(model, record.factors, data, margins, 0, end);
    return margins;
  }
  // The base margin is not part of the recurrence: it is added once, after the
  // last iteration, and never rescaled.
  std::vector<float> margins(checked_product("prediction margins", {data.n_rows(), record.base_score.size()}));
  // With factors 1.0 and 0.5, trees adding 2 and then 3, and a base margin of 10, the recurrence
  // gives (0 + 2) × 0.5 + 3 = 5 - 1 = 4 and the result is 14. Starting from the base margin
  // instead would halve it as well and give 9.
  shrink_and_add(model, record.factors, data, margins, 0, end);
  const std::vector<float> base = initial_margins(record.base_score, data);
  const std::size_t n = std::min(margins.size(), base.size());
  for (std::size_t i = 0; i < n; ++i) margins[i] = margins[i] + base[i];
  return margins;
}

void shrink_and_add(const BoostedModel& model, std::span<const double> factors, const data::DMatrix& data,
                    std::span<float> margins, std::size_t start, std::size_t end) {
  const std::size_t n_outputs = model.n_outputs;
  const std::size_t per_iteration = model.trees_per_iteration();
  LORVANE_ENSURE(n_outputs != 0 && per_iteration != 0, "margins with no outputs");
  LORVANE_ENSURE(start <= end, "shrinkage iterations run backwards");
  LORVANE_ENSURE(end <= factors.size(), "fewer shrinkage factors than iterations");
  // Bounding `end` by a division also guarantees that the products with `per_iteration` below
  // cannot overflow.
  LORVANE_ENSURE(end <= model.num_trees() / per_iteration, "tree range outside the model's trees");
  if (start == end) return;
  const std::size_t first_tree = start * per_iteration;
  const std::size_t end_tree = end * per_iteration;
  const bool vector_leaves = has_vector_leaves(model);

  if (!vector_leaves && any_linear_leaves(model, first_tree, end_tree)) {
    const tree::ForestTrees trees = model.forest_trees();
    for (std::size_t k = start; k < end; ++k) {
      // Here the whole matrix finishes one iteration before the next begins, so rescaling all
      // margins at once gives each row the same sequence of operations as the block walk.
      rescale(margins, factors[k]);
      tree::accumulate_forest(trees, k * per_iteration, (k + 1) * per_iteration, data, margins, n_outputs,
                              tree::TreeWeighting::Unweighted);
    }
    return;
  }
  if (data.n_rows() == 0) return;

  const std::shared_ptr<const tree::CompactForest> held = model.compact_forest();
  const tree::CompactForest& forest = *held;
  auto group_of = [&](std::size_t t) { return vector_leaves ? 0 : (t / model.num_parallel_tree) % n_outputs; };

  traverse_blocks(
      margins, n_outputs, data, forest,
      [&](const RowBlock& block, std::span<float> load, const TreePass& pass) {
        // Limited to the rows of this pass: the other rows of the load have passes of their own,
        // and rescaling them here would apply the factor more than once.
        const std::span<float> rows = load.subspan(pass.first * n_outputs, (pass.end - pass.first) * n_outputs);
        for (std::size_t t = std::max(first_tree, pass.tree_first); t < std::min(end_tree, pass.tree_end); ++t) {
          // The rescale of an iteration comes between its predecessor's trees
          // and its own, row by row.
          if (t % per_iteration == 0) rescale(rows, factors[t / per_iteration]);
          if (vector_leaves) {
            block.accumulate_vector(forest, t, pass.first, pass.end, load, 1.0f, n_outputs);
          } else {
            block.accumulate(forest, t, pass.first, pass.end, load.subspan(group_of(t)), 1.0f, n_outputs);
          }
        }
      },
      [&](const RowBlock& block, std::size_t row, std::span<float> row_margins) {
        const std::span<const std::uint32_t> positions =
            block.leaf_positions_for_row(forest, row, first_tree, end_tree);
        for (std::size_t k = start; k < end; ++k) {
          rescale(row_margins, factors[k]);
          for (std::size_t t = k * per_iteration; t < (k + 1) * per_iteration; ++t) {
            // Positions are relative to `first_tree`, the start of the range given to
            // `leaf_positions_for_row`.
            const tree::CompactNode& leaf = forest.nodes[positions[t - first_tree]];
            if (vector_leaves) {
              LORVANE_ENSURE(std::size_t{leaf.payload} + n_outputs <= forest.leaf_vectors.size(),
                             "leaf vector outside the forest's table");
              for (std::size_t o = 0; o < n_outputs; ++o) {
                row_margins[o] = row_margins[o] + forest.leaf_vectors[leaf.payload + o];
              }
            } else {
              const std::size_t group = group_of(t);
              row_margins[group] = row_margins[group] + std::bit_cast<float>(leaf.payload);
            }
          }
        }
      });
}

std::vector<float> prefix_margins(const BoostedModel& model, const data::DMatrix& data,
                                  std::span<const std::size_t> prefixes) {
  check_prediction_input(model, data);
  const std::size_t n_rows = data.n_rows();
  std::vector<float> result;
  // Computes the full size up front, so an impossible one fails before any tree is walked and the
  // appends below need no reallocation.
  result.reserve(checked_product("prefix margins", {prefixes.size(), n_rows, model.n_outputs}));
  std::size_t previous = 0;

  if (model.shrinkage) {
    const Shrinkage& record = *model.shrinkage;
    if (!data.base_margin()) {
      std::vector<float> running = initial_margins(record.base_score, data);
      for (std::size_t prefix : prefixes) {
        // Each step walks just the iterations added since the last prefix: {2, 5} runs 0 .. 1,
        // copies the margins, then runs 2 .. 4. A repeated prefix runs nothing and copies the same
        // margins again; a decreasing one fails the order check in `shrink_and_add`.
        shrink_and_add(model, record.factors, data, running, previous, prefix);
        result.insert(result.end(), running.begin(), running.end());
        previous = prefix;
      }
      return result;
    }
    // The running margins never hold the base margin: it is added to each block
    // once, unscaled.
    std::vector<float> running(checked_product("prediction margins", {n_rows, record.base_score.size()}));
    for (std::size_t prefix : prefixes) {
      shrink_and_add(model, record.factors, data, running, previous, prefix);
      const std::size_t block_start = result.size();
      result.insert(result.end(), running.begin(), running.end());
      const std::vector<float> base = initial_margins(record.base_score, data);
      const std::size_t n = std::min(running.size(), base.size());
      // The base margin goes into the copy in `result`, not into `running`, where the next
      // iteration's factor would rescale it.
      for (std::size_t i = 0; i < n; ++i) result[block_start + i] = result[block_start + i] + base[i];
      previous = prefix;
    }
    return result;
  }

  const std::size_t per_iteration = model.trees_per_iteration();
  std::vector<float> running = initial_margins(model.base_score, data);
  for (std::size_t prefix : prefixes) {
    LORVANE_ENSURE(previous <= prefix && prefix <= model.num_boost_rounds(), "prefixes out of order or past the model");
    // Converts iteration counts to tree indices: with 3 trees per iteration, going from prefix 2
    // to 5 adds trees 6 .. 14. The order check above has to come first, since a smaller prefix
    // would give a reversed range.
    accumulate_forest(model, data, running, {previous * per_iteration, prefix * per_iteration});
    result.insert(result.end(), running.begin(), running.end());
    previous = prefix;
  }
  return result;
}

}  // namespace lorvane::model
