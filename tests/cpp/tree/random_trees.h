// Random trees and matrices for walk comparisons: thresholds and cell values
// come from one pool of awkward floats (both zeros, the float extremes, the
// infinities, neighbours of each other), so rows land exactly on thresholds;
// categorical features hold small ids, fractions, negatives and huge values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "rng.h"
#include "tree/regtree.h"

namespace lorvane::tree::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kMax = std::numeric_limits<float>::max();
inline constexpr float kTiny = std::numeric_limits<float>::denorm_min();

inline const std::vector<float>& numeric_pool() {
  static const std::vector<float> pool = {
      -kInf, -kMax, std::nextafter(-kMax, 0.0f), -2.5f, std::nextafter(-2.5f, 0.0f), -1.0f, -kTiny, -0.0f,
      0.0f,  kTiny, 0.5f, std::nextafter(0.5f, 0.0f), 1.0f, 2.5f, std::nextafter(2.5f, 0.0f), kMax, kInf,
  };
  return pool;
}

inline const std::vector<float>& category_pool() {
  static const std::vector<float> pool = {0.0f, 1.0f, 2.0f, 3.0f, 3.9f, 5.0f, 7.0f, -2.0f, 1e10f, 0.5f};
  return pool;
}

// Features below `n_categorical` are categorical in the generated trees and rows.
struct Shape {
  std::size_t n_features = 6;
  std::size_t n_categorical = 2;
  std::size_t n_splits = 12;
  std::size_t leaf_width = 0;  // 0 scalar leaves, else vector leaves of that width
  // Categorical sets of every lookup form (`wide_category_ids`) and cells that
  // hit and miss them (`wide_category_pool`), in place of a few small ids.
  bool wide_categories = false;
};

// Category ids for a split: hundreds of ids below 700 (a bitset of many
// words), ids at the top of the id range (a sorted list), or two small ids.
inline std::vector<std::uint32_t> wide_category_ids(Rng& rng) {
  std::vector<std::uint32_t> ids;
  switch (rng.below(3)) {
    case 0:
      for (std::uint32_t id = 0; id < 700; ++id) {
        if (rng.below(2) == 0) ids.push_back(id);
      }
      break;
    case 1:
      ids = {3, 64, 4294967040u, UINT32_MAX};
      break;
    default:
      ids = {static_cast<std::uint32_t>(rng.below(40)), static_cast<std::uint32_t>(32 + rng.below(8))};
  }
  return ids;
}

inline const std::vector<float>& wide_category_pool() {
  static const std::vector<float> pool = {0.0f,  -0.0f, 1.0f,  3.9f,  5.0f,   31.0f,  32.0f,  33.0f,  63.0f,
                                          64.0f, 257.0f, 511.5f, 699.0f, 700.0f, -2.0f, 0.5f, 1e10f, 1e30f,
                                          4294967040.0f, 1000.0f, 2.0f, 9.0f};
  return pool;
}

// A tree of three categorical splits on features 0 and 1 over overlapping
// ranges of one ten-id list: ranges no writer makes, whose sets stay lists.
inline RegTree overlapping_category_tree() {
  RegTree tree;
  const std::uint32_t ids[] = {9, 0, 700, 31, 4294967040u, 64, 2, 33, 5, 699};
  tree.expand(0, SplitSpec::categorical(0, true, ids), 0.0f, 1.0f, 0.0f, 1.0f);
  tree.expand(1, SplitSpec::categorical(1, false, ids), 1.0f, 1.0f, 2.0f, 1.0f);
  tree.expand(2, SplitSpec::categorical(0, false, ids), 3.0f, 1.0f, 4.0f, 1.0f);
  tree.nodes[1].cat_begin = 1;
  tree.nodes[2].cat_begin = 2;
  tree.nodes[1].cat_end = tree.nodes[2].cat_end = 10;
  tree.categories.resize(10);
  return tree;
}

template <class T>
const T& pick(Rng& rng, const std::vector<T>& items) {
  return items[rng.below(items.size())];
}

// A tree grown by `expand` on random leaves.
inline RegTree random_tree(Rng& rng, const Shape& shape) {
  RegTree tree;
  tree.size_leaf_vector = shape.leaf_width;
  tree.leaf_vectors.assign(shape.leaf_width, 0.0f);
  tree.nodes[0].leaf_value = rng.next_f32() - 0.5f;
  std::vector<NodeId> leaves{0};
  for (std::size_t s = 0; s < shape.n_splits; ++s) {
    const std::size_t slot = rng.below(leaves.size());
    const NodeId leaf = leaves[slot];
    const auto feature = static_cast<std::uint32_t>(rng.below(shape.n_features));
    const bool default_left = rng.below(2) == 1;
    std::vector<std::uint32_t> ids;
    SplitSpec split;
    if (feature < shape.n_categorical && shape.wide_categories) {
      ids = wide_category_ids(rng);
      split = SplitSpec::categorical(feature, default_left, ids);
    } else if (feature < shape.n_categorical) {
      const std::size_t n_ids = 1 + rng.below(4);
      for (std::size_t i = 0; i < n_ids; ++i) ids.push_back(static_cast<std::uint32_t>(rng.below(8)));
      if (rng.below(4) == 0) ids.push_back(UINT32_MAX);
      split = SplitSpec::categorical(feature, default_left, ids);
    } else {
      split = SplitSpec::numeric(feature, default_left, pick(rng, numeric_pool()));
    }
    const auto [left, right] =
        tree.expand(leaf, split, rng.next_f32() - 0.5f, 1.0f, rng.next_f32() - 0.5f, 1.0f);
    leaves[slot] = left;
    leaves.push_back(right);
  }
  for (float& value : tree.leaf_vectors) value = rng.next_f32() - 0.5f;
  return tree;
}

// One row's cells: NaN for a missing cell.
inline std::vector<float> random_cells(Rng& rng, const Shape& shape, std::size_t n_rows) {
  std::vector<float> cells(n_rows * shape.n_features);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t f = 0; f < shape.n_features; ++f) {
      float value = rng.below(5) == 0 ? kNaN : pick(rng, f >= shape.n_categorical ? numeric_pool()
                                                              : shape.wide_categories ? wide_category_pool()
                                                                                      : category_pool());
      // Dense cells must be finite or missing.
      if (std::isinf(value)) value = std::copysign(kMax, value);
      cells[r * shape.n_features + f] = value;
    }
  }
  return cells;
}

// `cells` (n_rows × n_cols, NaN for missing) as CSR with the columns of each
// row shuffled, in a matrix of `width` columns (at least n_cols): past n_cols
// every third row also stores 1.0 in the last column, which the cells' trees
// never split on, so the rows read alike in any width.
inline data::DMatrix csr_form(Rng& rng, std::span<const float> cells, std::size_t n_rows, std::size_t n_cols,
                              std::size_t width) {
  std::vector<std::uint64_t> indptr{0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::vector<std::uint32_t> columns;
    for (std::size_t c = 0; c < n_cols; ++c) {
      if (!std::isnan(cells[r * n_cols + c])) columns.push_back(static_cast<std::uint32_t>(c));
    }
    rng.shuffle(std::span<std::uint32_t>(columns));
    for (std::uint32_t c : columns) {
      indices.push_back(c);
      values.push_back(cells[r * n_cols + c]);
    }
    if (width > n_cols && r % 3 == 0) {
      indices.push_back(static_cast<std::uint32_t>(width - 1));
      values.push_back(1.0f);
    }
    indptr.push_back(indices.size());
  }
  return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), width);
}

// The three forms of input, all holding `cells`: dense with NaN for missing,
// dense with a marker, and CSR with the columns of each row shuffled.
inline constexpr float kMarker = -999.0f;

inline std::vector<data::DMatrix> matrix_forms(Rng& rng, std::span<const float> cells, std::size_t n_rows,
                                               std::size_t n_cols) {
  std::vector<data::DMatrix> forms;
  forms.push_back(data::DMatrix::from_dense_vec(std::vector<float>(cells.begin(), cells.end()), n_rows, n_cols));
  std::vector<float> marked(cells.begin(), cells.end());
  for (float& value : marked) {
    if (std::isnan(value)) value = kMarker;
  }
  forms.push_back(data::DMatrix::from_dense_with_missing(marked, n_rows, n_cols, kMarker));
  forms.push_back(csr_form(rng, cells, n_rows, n_cols, n_cols));
  return forms;
}

// The leaf a row reaches, walked with `goes_left` over `DMatrix::get`.
inline NodeId leaf_of(const RegTree& tree, const data::DMatrix& data, std::size_t row) {
  NodeId id = 0;
  while (!tree.nodes[id].is_leaf()) {
    const Node& node = tree.nodes[id];
    id = goes_left(tree.categories, node, data.get(row, node.split_feature)) ? node.left : node.right;
  }
  return id;
}

}  // namespace lorvane::tree::testing
