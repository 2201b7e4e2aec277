// Trees of the JSON model document, as read.
//
// Use: the model document reader, positioned at the value of "trees", calls
// `read_trees`; it then checks the trees' leaf-vector widths against the model
// (a multi-output model needs `size_leaf_vector` stated in every tree), turns
// each tree into a `RegTree` with `into_unchecked` and validates the trees with
// `RegTree::is_valid_for_features`. The readers here enforce only the shape of
// the JSON: keys, kinds and ranges of values.
//
// Each record (tree, node, linear leaves) is an object with named keys (unknown
// keys skipped, repeated keys refused) or an array of its values in declared
// order. Errors are the JSON reader's, positioned where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "json/reader.h"
#include "tree/regtree.h"

namespace lorvane::tree {

struct UncheckedLinearLeaves {
  std::vector<std::uint32_t> offsets;
  std::vector<double> intercepts;
  std::vector<std::uint32_t> features;
  std::vector<double> coeffs;
};

struct UncheckedRegTree {
  std::vector<Node> nodes;
  std::vector<std::uint32_t> categories;
  std::optional<std::size_t> size_leaf_vector;  // none when the document does not state it
  std::vector<float> leaf_vectors;
  std::optional<UncheckedLinearLeaves> linear;

  // The tree with every list moved over unchanged and `size_leaf_vector` 0 when
  // not stated. Checks nothing.
  RegTree into_unchecked() &&;
};

// The list of trees ("a sequence" of "struct UncheckedRegTree").
std::vector<UncheckedRegTree> read_trees(json::Reader& in);
UncheckedRegTree read_tree(json::Reader& in);
// The value of "nodes" ("a sequence" of "struct Node").
std::vector<Node> read_nodes(json::Reader& in);
Node read_node(json::Reader& in);
// The value of "linear": null for none, else "struct UncheckedLinearLeaves".
std::optional<UncheckedLinearLeaves> read_linear(json::Reader& in);

}  // namespace lorvane::tree
