// Fitting the linear leaves of a tree grown with `linear_tree`.
//
// Life cycle, per tree: the boosting engine grows the tree, then (when the tree
// has more than one node and scalar leaves) calls `fit_linear_leaves` with the
// training matrix, the gradient pairs the tree was grown from, its rows and
// `linear_lambda`; the fit replaces the tree's `linear` field, and the tree is
// scaled afterwards.
//
// Each leaf gets a ridge-regularised second-order step in the numeric features
// split on along its path: (Σ h·x·xᵀ + λ·I′)·θ = −Σ g·x over the leaf's rows
// that hold all of those features, where x ends with a constant 1 for the
// intercept and λ does not apply to it. A leaf without enough complete rows,
// with a singular system or a non-finite solution keeps its constant value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/dmatrix.h"
#include "objective/grad_pair.h"
#include "tree/linear.h"
#include "tree/regtree.h"

namespace lorvane::tree {

// The fitted model of one node: its intercept and (feature, coefficient) terms.
struct LeafFit {
  double intercept = 0.0;
  std::vector<std::pair<std::uint32_t, double>> terms;

  bool operator==(const LeafFit&) const = default;
};

// The rows of one node, borrowed from the caller's leaf row lists.
struct NodeRows {
  std::size_t node = 0;
  std::span<const std::uint32_t> rows;
};

// Borrowed views of a list of leaf row records (anything with `node` and
// `rows` members, such as the builder's `LeafRows`).
template <class Records>
std::vector<NodeRows> node_rows_of(const Records& records) {
  std::vector<NodeRows> views;
  views.reserve(records.size());
  for (const auto& record : records) views.push_back({static_cast<std::size_t>(record.node), record.rows});
  return views;
}

// One sorted list per node of the distinct numeric features split on along its
// path (a leaf's list; internal nodes keep empty lists). Categorical splits and
// splits on features typed categorical contribute nothing; a feature beyond the
// end of `feature_types` counts as numeric.
std::vector<std::vector<std::uint32_t>> path_features(std::span<const Node> nodes,
                                                      std::span<const std::uint8_t> feature_types);

// The linear model of one leaf over its path features, or nothing when it has
// no more complete rows than features, its system is singular, or the solution
// is not finite. Rows are read with the missing-value rule of `DMatrix::get`.
std::optional<LeafFit> fit_leaf(std::span<const std::uint32_t> features, std::span<const std::uint32_t> rows,
                                const data::DMatrix& matrix, double lambda,
                                std::span<const objective::GradPair> gpairs);

// One model per node, in node order, fitted in parallel: internal nodes get
// intercept 0 and no terms, a leaf without a fit its `leaf_value`.
std::vector<LeafFit> fit_leaf_members(std::span<const Node> nodes,
                                      std::span<const std::vector<std::uint32_t>> features,
                                      std::span<const std::span<const std::uint32_t>> node_rows,
                                      const data::DMatrix& matrix, double lambda,
                                      std::span<const objective::GradPair> gpairs);

// Fits every leaf of `tree` and stores the result as its linear leaves. The
// rows of each node come from `leaf_rows` when the builder returned them (a node
// without an entry has no rows), else from routing `rows` through the tree.
const LinearLeaves& fit_linear_leaves(RegTree& tree, const data::DMatrix& matrix,
                                      std::span<const objective::GradPair> gpairs,
                                      std::span<const std::uint32_t> rows,
                                      std::optional<std::span<const NodeRows>> leaf_rows, double lambda);

}  // namespace lorvane::tree
