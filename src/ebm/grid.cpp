/*
 * Cuts the feature space of a one- or two-feature term into cells at the thresholds or categories
 * its trees split on, and records which cells reach each leaf. `build` makes the axes first, then
 * pushes whole sets of cells from each root down to the leaves, asking `cell_goes_left` about one
 * cell at a time. Rows are placed separately by `cell_of`, so the two must agree on which side of
 * an edge a value lies. `prefix` and `integrate_into` are the summed tables that make work over
 * boxes of cells cheap.
 */
#include "ebm/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "error.h"

namespace lorvane::ebm {

std::size_t Axis::cell_of(std::optional<float> value) const {
  // NaN must be caught before the search: it compares false with every edge, so `upper_bound`
  // would put it in the last numeric cell.
  if (!value || std::isnan(*value)) return missing_cell();
  if (!categorical) {
    // Counts the edges <= value, so a value equal to an edge lies right of it, as `value <
    // split_cond` sends it. With edges {1, 3}, 0.5 gives cell 0, 1 gives cell 1 and 3 gives cell
    // 2.
    return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), *value) - edges.begin());
  }
  // A value below zero is no category: it routes like every category outside
  // the split sets, which is the unseen cell.
  if (*value < 0.0f) return codes.size();
  const std::uint32_t id = tree::category_id(*value);
  const auto it = std::lower_bound(codes.begin(), codes.end(), id);
  if (it != codes.end() && *it == id) return static_cast<std::size_t>(it - codes.begin());
  return codes.size();
}

// Binary search for that first gap. Codes {0, 1, 3}: middle 1 matches, so low = 2; codes[2] is 3,
// so high = 2 and the answer is 2. Without a gap, as in {0, 1, 2}, it is the number of codes, 3.
std::uint32_t Axis::unseen_code() const {
  // Distinct ascending codes have codes[k] >= k, and codes[k] == k holds
  // exactly on a prefix: the first gap is where that prefix ends.
  std::size_t low = 0;
  std::size_t high = codes.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (codes[middle] == middle) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return static_cast<std::uint32_t>(low);
}

bool cell_goes_left(const Axis& axis, std::size_t cell, const tree::TreeCategories& categories, tree::NodeId id,
                    const tree::Node& node) {
  if (cell == axis.missing_cell()) return node.default_left;
  if (axis.categorical) {
    const std::uint32_t code = cell < axis.codes.size() ? axis.codes[cell] : axis.unseen_code();
    if (node.is_categorical) return tree::contains_id(categories.words().data(), categories.set(id), code);
    return static_cast<float>(code) < node.split_cond;
  }
  // The lowest value of a cell speaks for the whole cell, because each numeric threshold on this
  // feature is itself an edge. With edges {1, 3}, cell 1 holds [1, 3) and is tested as 1: right at
  // threshold 1, left at threshold 3. Cell 0 has no lower edge, hence minus infinity.
  const float value = cell == 0 ? -std::numeric_limits<float>::infinity() : axis.edges[cell - 1];
  if (node.is_categorical) return categories.contains(id, value);
  return value < node.split_cond;
}

namespace {

Axis make_axis(std::span<const tree::RegTree* const> trees, std::uint32_t feature) {
  Axis axis;
  axis.feature = feature;
  // The kind of the axis needs a pass of its own over all trees, since it decides what the second
  // pass collects from each split.
  for (const tree::RegTree* tree : trees) {
    for (const tree::Node& node : tree->nodes) {
      if (!node.is_leaf() && node.split_feature == feature && node.is_categorical) axis.categorical = true;
    }
  }
  for (const tree::RegTree* tree : trees) {
    for (const tree::Node& node : tree->nodes) {
      if (node.is_leaf() || node.split_feature != feature) continue;
      if (axis.categorical) {
        if (!node.is_categorical) continue;
        // Bounds both ends of the range before they are turned into iterators.
        LORVANE_ENSURE(node.cat_begin <= node.cat_end && node.cat_end <= tree->categories.size(),
                       "category range outside the tree's categories");
        axis.codes.insert(axis.codes.end(), tree->categories.begin() + node.cat_begin,
                          tree->categories.begin() + node.cat_end);
      } else {
        axis.edges.push_back(node.split_cond);
      }
    }
  }
  // `cell_of` and `unseen_code` search these lists by halves and need them ascending and distinct.
  // A threshold repeated across trees would also add a cell that no value can reach.
  std::sort(axis.codes.begin(), axis.codes.end());
  axis.codes.erase(std::unique(axis.codes.begin(), axis.codes.end()), axis.codes.end());
  std::sort(axis.edges.begin(), axis.edges.end());
  axis.edges.erase(std::unique(axis.edges.begin(), axis.edges.end()), axis.edges.end());
  return axis;
}

// The maximal runs [begin, end) of set cells.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs(const std::vector<char>& mask) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  // Mask 1, 1, 0, 1 gives [0, 2) and [3, 4).
  std::size_t i = 0;
  while (i < mask.size()) {
    if (!mask[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < mask.size() && mask[j]) ++j;
    out.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    i = j;
  }
  return out;
}

}  // namespace

TermGrid TermGrid::build(std::span<const tree::RegTree* const> trees, std::span<const std::uint32_t> features) {
  LORVANE_ENSURE(!features.empty() && features.size() <= 2, "a term has one or two features");
  TermGrid grid;
  for (const std::uint32_t feature : features) grid.axes.push_back(make_axis(trees, feature));
  grid.n0 = grid.axes[0].cells();
  // One cell on the absent second axis keeps c0 × n1 + c1 valid for a single feature, where it is
  // just c0.
  grid.n1 = grid.axes.size() == 2 ? grid.axes[1].cells() : 1;

  struct Pending {
    std::size_t node;
    std::vector<char> mask0;
    std::vector<char> mask1;
  };
  std::vector<Pending> stack;
  for (const tree::RegTree* tree : trees) {
    const tree::TreeCategories categories(*tree);
    grid.tree_leaves.push_back(grid.leaves.size());
    const std::size_t first_node = grid.node_leaf.size();
    grid.tree_nodes.push_back(first_node);
    // Every node starts as -1; only leaves reached by the walk get an index.
    grid.node_leaf.resize(first_node + tree->nodes.size(), -1);
    stack.clear();
    // The root is reached by every cell, the missing and unseen ones included.
    stack.push_back(Pending{0, std::vector<char>(grid.n0, 1), std::vector<char>(grid.n1, 1)});
    while (!stack.empty()) {
      Pending item = std::move(stack.back());
      stack.pop_back();
      LORVANE_ENSURE(item.node < tree->nodes.size(), "node index outside its tree");
      const tree::Node& node = tree->nodes[item.node];
      if (node.is_leaf()) {
        grid.node_leaf[first_node + item.node] = static_cast<std::int64_t>(grid.leaves.size());
        Leaf leaf;
        leaf.node = static_cast<std::uint32_t>(item.node);
        const auto outer = runs(item.mask0);
        // A single-feature term gets the one inner run [0, 1), so its boxes have the same form as
        // a pair's.
        const auto inner = grid.axes.size() == 2 ? runs(item.mask1)
                                                 : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}};
        // The region of a leaf is a set of first-axis cells times a set of second-axis cells, so
        // pairing their runs covers it with disjoint boxes. One edge gives cells 0, 1 and 2
        // (missing); a left leaf that also takes missing values has runs [0, 1) and [2, 3), thus
        // two boxes. A leaf that no cell reaches is still stored, with no boxes.
        for (const auto& [a, b] : outer) {
          for (const auto& [c, d] : inner) leaf.boxes.push_back(Box{a, b, c, d});
        }
        grid.leaves.push_back(std::move(leaf));
        continue;
      }
      std::size_t axis_index = 0;
      if (node.split_feature != grid.axes[0].feature) {
        LORVANE_ENSURE(grid.axes.size() == 2 && node.split_feature == grid.axes[1].feature,
                       "a term's tree splits on a feature outside the term");
        axis_index = 1;
      }
      const Axis& axis = grid.axes[axis_index];
      // The left child copies the masks before the right child takes them over; the other order
      // would copy emptied vectors.
      Pending left{static_cast<std::size_t>(node.left), item.mask0, item.mask1};
      Pending right{static_cast<std::size_t>(node.right), std::move(item.mask0), std::move(item.mask1)};
      std::vector<char>& left_mask = axis_index == 0 ? left.mask0 : left.mask1;
      std::vector<char>& right_mask = axis_index == 0 ? right.mask0 : right.mask1;
      // Both children start with the parent's mask, and each set cell is cleared in exactly one of
      // them. The leaves of a tree therefore share out all cells without overlap.
      for (std::size_t cell = 0; cell < left_mask.size(); ++cell) {
        if (!left_mask[cell]) continue;
        if (cell_goes_left(axis, cell, categories, static_cast<tree::NodeId>(item.node), node)) {
          right_mask[cell] = 0;
        } else {
          left_mask[cell] = 0;
        }
      }
      // Right pushed first, so the left child is visited first.
      stack.push_back(std::move(right));
      stack.push_back(std::move(left));
    }
  }
  // The closing totals let tree t be read as the range from entry t to entry t + 1, for the last
  // tree too.
  grid.tree_leaves.push_back(grid.leaves.size());
  grid.tree_nodes.push_back(grid.node_leaf.size());
  return grid;
}

std::size_t TermGrid::cell_of_row(const data::DMatrix& data, std::size_t row) const {
  const std::size_t c0 = axes[0].cell_of(data.get(row, axes[0].feature));
  const std::size_t c1 = axes.size() == 2 ? axes[1].cell_of(data.get(row, axes[1].feature)) : 0;
  return c0 * n1 + c1;
}

std::size_t TermGrid::leaf_of(std::size_t tree, std::size_t node) const {
  // The upper bound is the start of the next tree; a larger `node` would silently read that tree's
  // leaves.
  LORVANE_ENSURE(tree + 1 < tree_nodes.size() && tree_nodes[tree] + node < tree_nodes[tree + 1],
                 "node outside the grid's trees");
  const std::int64_t leaf = node_leaf[tree_nodes[tree] + node];
  LORVANE_ENSURE(leaf >= 0, "a split node has no leaf region");
  return static_cast<std::size_t>(leaf);
}

std::vector<double> TermGrid::prefix(std::size_t rows, std::size_t columns, std::span<const double> values) {
  const std::size_t stride = columns + 1;
  std::vector<double> table((rows + 1) * stride, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    double running = 0.0;
    for (std::size_t j = 0; j < columns; ++j) {
      running += values[i * columns + j];
      // Row sum so far plus the table entry above. For the rows {1, 2} and {3, 4}, the last entry
      // is 3 + 7 = 10.
      table[(i + 1) * stride + j + 1] = table[i * stride + j + 1] + running;
    }
  }
  return table;
}

// Undoes `TermGrid::spread`: 5 spread over rows [1, 3) of a 3 × 1 grid puts +5 in row 1 and -5 in
// row 3 of the first column, and summing gives 0, 5, 5. The extra last row and column of `diff`
// are never added in; they only take the ends of boxes that touch the border. `diff` must not view
// `out`, which is overwritten first.
void TermGrid::integrate_into(std::size_t rows, std::size_t columns, std::span<const double> diff,
                              std::vector<double>& out) {
  const std::size_t stride = columns + 1;
  out.assign(rows * columns, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    double running = 0.0;
    for (std::size_t j = 0; j < columns; ++j) {
      running += diff[i * stride + j];
      out[i * columns + j] = (i == 0 ? 0.0 : out[(i - 1) * columns + j]) + running;
    }
  }
}

}  // namespace lorvane::ebm
