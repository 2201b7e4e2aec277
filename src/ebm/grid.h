// `TermGrid`: the cells on which one EBM term's contribution is constant.
//
// Life cycle:
//   1. `TermGrid::build` takes the term's trees (model order) and features:
//      every split threshold or category of the term's trees becomes an axis
//      value, and every leaf of every tree is mapped, by routing whole cells
//      (never rows) through the tree, to the boxes of cells that reach it.
//   2. Then only read: `cell_of_row` places data rows in cells, `raw_values`
//      (shape.h) evaluates the term on every cell, and the term kernel reads the
//      leaf regions.
//
// Cells of an axis with L values: a numeric axis has cells 0..L (the values
// with exactly c edges <= v) and cell L + 1 for missing values; a categorical
// axis has cells 0..L-1 (its codes), cell L for any other category (also a
// value below zero, which no split set holds) and cell L + 1 for missing values.
// A pair term's flat cell index is c0 × n1 + c1, first axis major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "tree/category_sets.h"
#include "tree/regtree.h"

namespace lorvane::ebm {

struct Axis {
  std::uint32_t feature = 0;
  bool categorical = false;
  std::vector<float> edges;          // numeric: ascending, distinct
  std::vector<std::uint32_t> codes;  // categorical: ascending, distinct

  std::size_t values() const { return categorical ? codes.size() : edges.size(); }
  std::size_t cells() const { return values() + 2; }
  std::size_t missing_cell() const { return values() + 1; }

  // The cell of a value (none or NaN: missing).
  std::size_t cell_of(std::optional<float> value) const;

  // The category that stands for the unseen cell: the smallest non-negative
  // integer that is not a code.
  std::uint32_t unseen_code() const;
};

// The cells [a, b) × [c, d).
struct Box {
  std::uint32_t a = 0, b = 0, c = 0, d = 0;

  bool operator==(const Box&) const = default;
};

struct Leaf {
  std::vector<Box> boxes;  // disjoint; together the cells that reach the leaf
  std::uint32_t node = 0;  // the leaf's node in its tree
};

// Whether cell `cell` of `axis` goes left at the split `node` (node `id` of a
// tree whose sets `categories` holds).
bool cell_goes_left(const Axis& axis, std::size_t cell, const tree::TreeCategories& categories, tree::NodeId id,
                    const tree::Node& node);

struct TermGrid {
  std::vector<Axis> axes;                   // one per term feature, in term order
  std::vector<Leaf> leaves;                 // tree by tree, depth first, left before right
  std::vector<std::size_t> tree_leaves;     // first leaf of each tree, then the total
  std::vector<std::int64_t> node_leaf;      // leaf of every node of every tree, -1 at splits
  std::vector<std::size_t> tree_nodes;      // first node of each tree, then the total
  std::size_t n0 = 0;
  std::size_t n1 = 1;

  static TermGrid build(std::span<const tree::RegTree* const> trees, std::span<const std::uint32_t> features);

  std::size_t n_cells() const { return n0 * n1; }
  std::size_t n_trees() const { return tree_leaves.empty() ? 0 : tree_leaves.size() - 1; }

  // The flat cell of row `row` of `data`.
  std::size_t cell_of_row(const data::DMatrix& data, std::size_t row) const;

  // The leaf region of node `node` of tree `tree` (a leaf node).
  std::size_t leaf_of(std::size_t tree, std::size_t node) const;

  // (rows + 1) × (columns + 1) inclusive prefix sums with a zero first row and
  // column.
  static std::vector<double> prefix(std::size_t rows, std::size_t columns, std::span<const double> values);

  // out = the rows × columns inclusive running sums of the (rows + 1) ×
  // (columns + 1) difference array `diff`.
  static void integrate_into(std::size_t rows, std::size_t columns, std::span<const double> diff,
                             std::vector<double>& out);

  // Sum of a (rows + 1) × (columns + 1) prefix table over the box.
  static double box_sum(std::span<const double> prefix_table, std::size_t columns, const Box& box) {
    const std::size_t stride = columns + 1;
    return prefix_table[box.b * stride + box.d] - prefix_table[box.a * stride + box.d] -
           prefix_table[box.b * stride + box.c] + prefix_table[box.a * stride + box.c];
  }

  // Adds `value` over the box to a (n0 + 1) × (n1 + 1) difference array.
  void spread(std::span<double> diff, const Box& box, double value) const {
    const std::size_t stride = n1 + 1;
    diff[box.a * stride + box.c] += value;
    diff[box.a * stride + box.d] -= value;
    diff[box.b * stride + box.c] -= value;
    diff[box.b * stride + box.d] += value;
  }
};

}  // namespace lorvane::ebm
