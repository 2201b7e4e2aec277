#include "tree/accumulate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/category_sets.h"

namespace lorvane::tree {

namespace {

constexpr std::size_t kParallelRows = 1024;
constexpr std::size_t kRowGrain = 256;
constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

// One tree of the range as the row loop needs it.
struct PlannedTree {
  const RegTree* tree;
  TreeCategories categories;
  std::size_t group;
  float weight;
};

// The cells of one dense row. Dense cells that are not missing are finite, so
// one test covers a NaN marker and any other.
struct DenseCells {
  const float* cells;
  std::size_t n_cols;
  float missing;

  std::optional<float> operator()(std::uint32_t feature) const {
    if (feature >= n_cols) return std::nullopt;
    const float value = cells[feature];
    if (std::isnan(value) || value == missing) return std::nullopt;
    return value;
  }
};

// The cells of one sparse row spread over a scratch row of NaN (stored CSR
// values are finite). Features at or past `width` are read by no tree of the
// range or lie beyond the matrix.
struct ScratchCells {
  const float* cells;
  std::size_t width;

  std::optional<float> operator()(std::uint32_t feature) const {
    if (feature >= width) return std::nullopt;
    const float value = cells[feature];
    if (std::isnan(value)) return std::nullopt;
    return value;
  }
};

template <class Cells>
void add_trees(std::span<const PlannedTree> plan, const Cells& cells, float* row_margins) {
  for (const PlannedTree& planned : plan) {
    const float value = planned.tree->predict_cells(planned.categories, cells);
    // Rounded product, then rounded sum: never a fused multiply-add.
    const float product = planned.weight * value;
    row_margins[planned.group] = product + row_margins[planned.group];
  }
}

// One past the largest feature any planned tree reads.
std::size_t features_read(std::span<const PlannedTree> plan) {
  std::size_t width = 0;
  for (const PlannedTree& planned : plan) {
    for (const Node& node : planned.tree->nodes) {
      if (!node.is_leaf()) width = std::max<std::size_t>(width, std::size_t{node.split_feature} + 1);
    }
    if (planned.tree->linear) {
      for (std::uint32_t feature : planned.tree->linear->features) {
        width = std::max<std::size_t>(width, std::size_t{feature} + 1);
      }
    }
  }
  return width;
}

}  // namespace

std::size_t ForestTrees::output_group(std::size_t tree) const {
  LORVANE_ENSURE(!trees.empty(), "output group of a tree of an empty model");
  if (trees.front().size_leaf_vector > 1) return 0;
  LORVANE_ENSURE(num_parallel_tree != 0 && n_outputs != 0, "num_parallel_tree and n_outputs must be at least 1");
  return (tree / num_parallel_tree) % n_outputs;
}

float ForestTrees::weight(std::size_t tree) const {
  if (!tree_weights) return 1.0f;
  LORVANE_ENSURE(tree < tree_weights->size(), "tree weight missing for a tree");
  return (*tree_weights)[tree];
}

void accumulate_forest(const ForestTrees& forest, std::size_t begin, std::size_t end, const data::DMatrix& data,
                       std::span<float> margins, std::size_t k, TreeWeighting weighting,
                       std::span<const std::uint8_t> dropped) {
  LORVANE_ENSURE(k != 0, "margins with no output group");
  LORVANE_ENSURE(begin <= end && end <= forest.trees.size(), "tree range outside the model's trees");
  const std::size_t n_rows = data.n_rows();
  LORVANE_ENSURE(margins.size() % k == 0 && margins.size() / k == n_rows, "margins do not hold k values per row");

  std::vector<PlannedTree> plan;
  plan.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    // A dropped tree would add 0 × its output: skipping it gives the same sum
    // without turning an infinite linear-leaf output into NaN.
    if (i < dropped.size() && dropped[i] != 0) continue;
    const std::size_t group = forest.output_group(i);
    LORVANE_ENSURE(group < k, "output group outside the margins");
    // Weight 1 adds the output itself: 1 × v is v exactly.
    const float weight = weighting == TreeWeighting::Model ? forest.weight(i) : 1.0f;
    plan.push_back({&forest.trees[i], TreeCategories(forest.trees[i]), group, weight});
  }
  if (plan.empty() || n_rows == 0) return;

  const bool parallel = n_rows >= kParallelRows;
  float* all_margins = margins.data();
  if (const data::DenseStorage* dense = data.dense()) {
    const float* values = dense->values.data();
    const std::size_t n_cols = data.n_cols();
    const float missing = data.missing();
    parallel::for_chunks(n_rows, kRowGrain, parallel, [&](std::size_t, std::size_t first, std::size_t last) {
      for (std::size_t row = first; row < last; ++row) {
        add_trees<DenseCells>(plan, DenseCells{values + row * n_cols, n_cols, missing}, all_margins + row * k);
      }
    });
    return;
  }

  const data::CsrStorage& csr = *data.csr();
  const std::size_t width = std::min(data.n_cols(), features_read(plan));
  // One scratch row per task's range of chunks, all NaN between rows. Not
  // oneTBB's per-thread storage: that allocates through oneTBB's allocator on
  // any thread, where a child of a fork waits for good on a lock a parent
  // thread held (see parallel.h).
  const auto blank_row = [width] { return std::vector<float>(width, kMissing); };
  parallel::for_chunks_with_scratch(
      n_rows, kRowGrain, parallel, blank_row,
      [&](std::vector<float>& scratch_row, std::size_t, std::size_t first, std::size_t last) {
        float* const scratch = scratch_row.data();
        for (std::size_t row = first; row < last; ++row) {
          const std::size_t entries_begin = csr.indptr[row];
          const std::size_t entries_end = csr.indptr[row + 1];
          // Stored in reverse so that, as with `DMatrix::get`, the first entry
          // of a column wins.
          for (std::size_t e = entries_end; e-- > entries_begin;) {
            if (csr.indices[e] < width) scratch[csr.indices[e]] = csr.values[e];
          }
          add_trees<ScratchCells>(plan, ScratchCells{scratch, width}, all_margins + row * k);
          for (std::size_t e = entries_begin; e < entries_end; ++e) {
            if (csr.indices[e] < width) scratch[csr.indices[e]] = kMissing;
          }
        }
      });
}

}  // namespace lorvane::tree
