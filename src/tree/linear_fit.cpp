/*
 * Turns a grown tree into one with a linear model in each leaf. Rows are first assigned to nodes,
 * either from the lists handed in or by routing them through the splits, and the numeric features
 * on each leaf's path are collected. Each leaf then accumulates its own small symmetric system,
 * solves it by elimination and falls back to its constant value when that gives no usable answer.
 * The per-node results are finally flattened, in node order, into the offset and term arrays
 * stored on the tree. Parallel tasks write only to their own slots, and the flattening is serial.
 */
#include "tree/linear_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "error.h"
#include "parallel.h"
#include "tree/category_sets.h"

namespace lorvane::tree {

namespace {

using objective::GradPair;

constexpr std::size_t kRouteChunk = 4096;
constexpr double kEpsilon = 2.220446049250313e-16;
// The 32-bit float nearest to 1e-35, widened: smaller coefficients are dropped.
constexpr double kSmallestCoefficient = 1.0000000180025095e-35;

// The leaf that `row` of `matrix` reaches.
std::size_t leaf_of(const RegTree& tree, const TreeCategories& categories, const data::DMatrix& matrix,
                    std::size_t row) {
  std::size_t id = 0;
  for (;;) {
    const Node& node = tree.nodes[id];
    if (node.is_leaf()) return id;
    // A missing cell arrives here as an empty optional, so goes_left alone decides which way such
    // a row goes.
    const NodeId next = goes_left(categories, static_cast<NodeId>(id), node, matrix.get(row, node.split_feature))
                            ? node.left
                            : node.right;
    LORVANE_ENSURE(next >= 0 && static_cast<std::size_t>(next) < tree.nodes.size(),
                   "child index outside the tree's nodes");
    id = static_cast<std::size_t>(next);
  }
}

// Every row of `rows`, routed to its leaf; each node's list keeps the order of
// `rows`.
std::vector<std::vector<std::uint32_t>> route_rows(const RegTree& tree, const data::DMatrix& matrix,
                                                   std::span<const std::uint32_t> rows) {
  LORVANE_ENSURE(!tree.nodes.empty(), "routing rows through a tree without nodes");
  std::vector<std::uint32_t> leaves(rows.size());
  const TreeCategories categories(tree);
  // Chunks run in parallel but write disjoint elements of `leaves`; the lists are then filled
  // serially, which is what keeps each one in the order of `rows`.
  parallel::for_chunks(rows.size(), kRouteChunk, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      leaves[i] = static_cast<std::uint32_t>(leaf_of(tree, categories, matrix, rows[i]));
    }
  });
  std::vector<std::vector<std::uint32_t>> per_node(tree.nodes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) per_node[leaves[i]].push_back(rows[i]);
  return per_node;
}

// Solves a·θ = rhs (n × n, row-major, both overwritten) by Gaussian elimination
// with complete pivoting; nothing when a pivot falls to the singularity bound
// set by the first pivot. The scan order, the strict comparison and the order
// of every sum fix the result bit for bit.
std::optional<std::vector<double>> solve(std::vector<double>& a, std::vector<double>& rhs, std::size_t n) {
  // variable_at[c] is the original unknown that column c now stands for; column swaps update it so
  // the solution can be put back in order at the end.
  std::vector<std::size_t> variable_at(n);
  std::iota(variable_at.begin(), variable_at.end(), std::size_t{0});
  double first_pivot = 0.0;
  for (std::size_t s = 0; s < n; ++s) {
    std::size_t pivot_row = s;
    std::size_t pivot_column = s;
    double largest = std::fabs(a[s * n + s]);
    for (std::size_t i = s; i < n; ++i) {
      for (std::size_t j = s; j < n; ++j) {
        const double magnitude = std::fabs(a[i * n + j]);
        if (magnitude > largest) {
          largest = magnitude;
          pivot_row = i;
          pivot_column = j;
        }
      }
    }
    if (s == 0) first_pivot = largest;
    // The bound is relative to the first pivot, so it follows the scale of the system. An all-zero
    // matrix gives 0 <= 0 and stops here, before any division. A NaN pivot makes the comparison
    // false and passes through; fit_leaf rejects the resulting solution.
    if (largest <= first_pivot * kEpsilon * static_cast<double>(n)) return std::nullopt;
    if (pivot_row != s) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[s * n + j], a[pivot_row * n + j]);
      std::swap(rhs[s], rhs[pivot_row]);
    }
    if (pivot_column != s) {
      // The swap covers the finished rows above s as well, since back substitution reads their
      // entries by the new column order.
      for (std::size_t i = 0; i < n; ++i) std::swap(a[i * n + s], a[i * n + pivot_column]);
      std::swap(variable_at[s], variable_at[pivot_column]);
    }
    const double pivot = a[s * n + s];
    for (std::size_t i = s + 1; i < n; ++i) {
      const double factor = a[i * n + s] / pivot;
      if (factor == 0.0) continue;
      for (std::size_t j = s; j < n; ++j) a[i * n + j] -= factor * a[s * n + j];
      rhs[i] -= factor * rhs[s];
    }
  }
  std::vector<double> permuted(n);
  // Back substitution from the last row up: row i needs only the unknowns after it, which are
  // already known. With n = 3 the order is 2, 1, 0, and the first sum is empty.
  for (std::size_t i = n; i-- > 0;) {
    double sum = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) sum += a[i * n + j] * permuted[j];
    permuted[i] = (rhs[i] - sum) / a[i * n + i];
  }
  std::vector<double> solution(n);
  // Undoes the column swaps: if variable_at is {2, 0, 1}, permuted[0] becomes solution[2].
  for (std::size_t i = 0; i < n; ++i) solution[variable_at[i]] = permuted[i];
  return solution;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types) {
  std::vector<std::vector<std::uint32_t>> result(nodes.size());
  if (nodes.empty()) return result;
  // Each stack entry carries its own feature list for the path down to that node, so siblings
  // cannot affect one another.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack;
  stack.emplace_back(0, std::vector<std::uint32_t>{});
  while (!stack.empty()) {
    auto [id, features] = std::move(stack.back());
    stack.pop_back();
    LORVANE_ENSURE(id < nodes.size(), "child index outside the tree's nodes");
    const Node& node = nodes[id];
    if (node.is_leaf()) {
      result[id] = std::move(features);
      continue;
    }
    const std::uint32_t feature = node.split_feature;
    const bool numeric = feature >= feature_types.size() || feature_types[feature] == 0;
    if (!node.is_categorical && numeric) {
      // Insertion at the lower bound keeps the list sorted and distinct: splits on 5, 2 and 5
      // again leave {2, 5}.
      const auto at = std::lower_bound(features.begin(), features.end(), feature);
      if (at == features.end() || *at != feature) features.insert(at, feature);
    }
    LORVANE_ENSURE(node.left >= 0 && node.right >= 0, "an internal node has two children");
    // The left child takes a copy and the right child the original, so the copy has to be made
    // before the move.
    stack.emplace_back(static_cast<std::size_t>(node.left), features);
    stack.emplace_back(static_cast<std::size_t>(node.right), std::move(features));
  }
  return result;
}

std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& matrix, double lambda, std::span<const GradPair> gpairs) {
  const std::size_t k = features.size();
  // One unknown per feature plus the intercept, which takes the last position, k.
  const std::size_t n = k + 1;
  // Upper triangle of A, row after row, and b.
  std::vector<double> triangle(n * (n + 1) / 2, 0.0);
  std::vector<double> b(n, 0.0);
  std::vector<float> values(n);
  std::size_t used = 0;
  for (const std::uint32_t row : rows) {
    LORVANE_ENSURE(row < gpairs.size(), "row id beyond the gradient pairs");
    bool complete = true;
    // A row lacking any one of the features is left out entirely and adds nothing to either sum,
    // matching evaluation, where such a row gets the constant.
    for (std::size_t m = 0; m < k; ++m) {
      const std::optional<float> value = matrix.get(row, features[m]);
      if (!value) {
        complete = false;
        break;
      }
      values[m] = *value;
    }
    if (!complete) continue;
    values[k] = 1.0f;
    const double g = static_cast<double>(gpairs[row].grad);
    const double h = static_cast<double>(gpairs[row].hess);
    std::size_t position = 0;
    for (std::size_t m = 0; m < n; ++m) {
      const double xm = static_cast<double>(values[m]);
      b[m] += g * xm;
      const double weighted = xm * h;
      // `position` runs through the triangle in the order it is stored: for n = 3 the entries are
      // (0,0), (0,1), (0,2), (1,1), (1,2), (2,2). The unpacking loop further down must use the
      // same order.
      for (std::size_t j = m; j < n; ++j) triangle[position++] += static_cast<double>(values[j]) * weighted;
    }
    ++used;
  }
  // There must be at least as many complete rows as unknowns: two features need three rows. With
  // no features one row is enough, and the fit is then just the intercept, -Σg / Σh.
  if (used <= k) return std::nullopt;

  std::vector<double> a(n * n);
  std::size_t position = 0;
  for (std::size_t m = 0; m < n; ++m) {
    for (std::size_t j = m; j < n; ++j) {
      a[m * n + j] = triangle[position];
      a[j * n + m] = triangle[position];
      ++position;
    }
  }
  // The loop stops before k, which leaves the intercept's diagonal entry without the penalty.
  for (std::size_t m = 0; m < k; ++m) a[m * n + m] += lambda;
  std::vector<double> rhs(n);
  for (std::size_t m = 0; m < n; ++m) rhs[m] = -b[m];

  const std::optional<std::vector<double>> theta = solve(a, rhs, n);
  if (!theta) return std::nullopt;
  if (!std::all_of(theta->begin(), theta->end(), [](double v) { return std::isfinite(v); })) return std::nullopt;

  LeafFit fit;
  fit.intercept = (*theta)[k];
  // Terms keep the ascending feature order of the input. A dropped term also no longer counts at
  // evaluation, so a row missing only that feature still gets the linear value.
  for (std::size_t m = 0; m < k; ++m)
    if (std::fabs((*theta)[m]) > kSmallestCoefficient) fit.terms.emplace_back(features[m], (*theta)[m]);
  return fit;
}

std::vector<LeafFit> fit_leaf_members(std::span<const Node> nodes, std::span<const std::vector<std::uint32_t>> features,
                                      std::span<const std::span<const std::uint32_t>> node_rows,
                                      const data::DMatrix& matrix, double lambda, std::span<const GradPair> gpairs) {
  LORVANE_ENSURE(features.size() == nodes.size() && node_rows.size() == nodes.size(),
                 "one path feature list and one row list per node");
  std::vector<LeafFit> fits(nodes.size());
  parallel::for_each_index(nodes.size(), 1, true, [&](std::size_t i) {
    const Node& node = nodes[i];
    if (!node.is_leaf()) return;  // internal nodes keep intercept 0 and no terms
    std::optional<LeafFit> fit = fit_leaf(features[i], node_rows[i], matrix, lambda, gpairs);
    // The fallback carries no terms, so evaluating it gives the leaf's constant for every row.
    fits[i] = fit ? std::move(*fit) : LeafFit{static_cast<double>(node.leaf_value), {}};
  });
  return fits;
}

const LinearLeaves& fit_linear_leaves(RegTree& tree, const data::DMatrix& matrix, std::span<const GradPair> gpairs,
                                      std::span<const std::uint32_t> rows,
                                      std::optional<std::span<const NodeRows>> leaf_rows, double lambda) {
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<std::vector<std::uint32_t>> routed;
  // These spans only borrow their rows. `routed` is declared outside the branch because it must
  // outlive the fitting below. Nodes without an entry keep an empty span, and a leaf with one ends
  // up with its constant.
  std::vector<std::span<const std::uint32_t>> node_rows(n_nodes);
  if (leaf_rows) {
    for (const NodeRows& entry : *leaf_rows) {
      LORVANE_ENSURE(entry.node < n_nodes, "leaf row list names a node outside the tree");
      // If two entries name the same node, the later one replaces the earlier; the lists are not
      // joined.
      node_rows[entry.node] = entry.rows;
    }
  } else {
    routed = route_rows(tree, matrix, rows);
    for (std::size_t i = 0; i < n_nodes; ++i) node_rows[i] = routed[i];
  }

  const std::vector<std::vector<std::uint32_t>> features = path_features(tree.nodes, matrix.feature_types());
  const std::vector<LeafFit> fits = fit_leaf_members(tree.nodes, features, node_rows, matrix, lambda, gpairs);

  LinearLeaves leaves;
  leaves.offsets.reserve(n_nodes + 1);
  leaves.intercepts.reserve(n_nodes);
  // The leading 0 and one push per node make node i's terms the range from offsets[i] to offsets[i
  // + 1]. Nodes with 0, 2 and 1 terms give 0, 0, 2, 3.
  leaves.offsets.push_back(0);
  for (const LeafFit& fit : fits) {
    leaves.intercepts.push_back(fit.intercept);
    for (const auto& [feature, coefficient] : fit.terms) {
      leaves.features.push_back(feature);
      leaves.coeffs.push_back(coefficient);
    }
    // Checked before the cast, which would otherwise wrap a larger count silently.
    LORVANE_ENSURE(leaves.features.size() <= std::numeric_limits<std::uint32_t>::max(),
                   "linear leaf terms past the 32-bit offset range");
    leaves.offsets.push_back(static_cast<std::uint32_t>(leaves.features.size()));
  }
  // Replaces any earlier linear leaves; the returned reference points into the tree and is tied to
  // its lifetime.
  tree.linear = std::move(leaves);
  return *tree.linear;
}

}  // namespace lorvane::tree
