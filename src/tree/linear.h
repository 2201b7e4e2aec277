// Linear leaves: the per-node linear models of a tree grown with `linear_tree`.
//
// Life cycle:
//   1. Fitted once per tree after growth (or read from a model file), one entry
//      per node of the tree: an intercept and a range of terms.
//   2. Scaled once with the tree's leaves (`RegTree::scale_leaves`).
//   3. Then only read: evaluated at the leaf a row reaches, validated with the
//      tree (`RegTree::is_valid_for_features`), written by the model formats.
//
// Node i's terms are the entries [offsets[i], offsets[i + 1]) of `features` and
// `coeffs`. Internal nodes carry no terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace lorvane::tree {

struct Node;

struct LinearLeaves {
  std::vector<std::uint32_t> offsets;  // one more than the tree has nodes, first 0
  std::vector<double> intercepts;      // one per node
  std::vector<std::uint32_t> features;  // feature id of each term
  std::vector<double> coeffs;          // coefficient of each term

  bool operator==(const LinearLeaves&) const = default;

  // The value of node `node`'s model for a row whose cells `cell(feature)`
  // gives (std::optional<float>, none when missing). Summed in 64 bits and
  // rounded once; a row missing any of the terms' features gets the node's
  // constant `leaf_value` instead.
  template <class Cell>
  float evaluate(std::size_t node, float leaf_value, Cell&& cell) const;

  // The invariants of a tree of `nodes` over `n_features` features: consistent
  // offsets, finite numbers, one entry per node, no terms in internal nodes,
  // term features below `n_features`.
  bool is_valid_for(std::span<const Node> nodes, std::size_t n_features) const;

  // Multiplies every intercept and coefficient by `factor`.
  void scale(double factor);
};

template <class Cell>
float LinearLeaves::evaluate(std::size_t node, float leaf_value, Cell&& cell) const {
  LORVANE_ENSURE(node + 1 < offsets.size() && node < intercepts.size(), "linear leaf node outside the linear leaves");
  const std::size_t begin = offsets[node];
  const std::size_t end = offsets[node + 1];
  LORVANE_ENSURE(begin <= end && end <= features.size() && end <= coeffs.size(),
                 "linear leaf terms outside the term lists");
  double sum = intercepts[node];
  for (std::size_t term = begin; term < end; ++term) {
    const std::optional<float> value = cell(features[term]);
    if (!value) return leaf_value;
    sum += coeffs[term] * static_cast<double>(*value);
  }
  return static_cast<float>(sum);
}

}  // namespace lorvane::tree
