// One tree of an XGBoost model document and its conversions to and from
// `RegTree`.
//
// The document holds a tree in XGBoost's column layout: parallel arrays indexed
// by node number (children, parents, split features and conditions, default
// directions, node weights, gains, hessian sums, split types), the categorical
// segments, the leaf vectors of a vector-leaf tree, and a `tree_param` header.
// A document segment lists the categories that go to the node's right child
// where `RegTree` lists those going left, so both directions swap the children
// of a categorical node and invert its default direction.
//
// The writer numbers the nodes breadth-first, each split's document-left child
// first, because XGBoost takes a split's right child to be its left child plus
// one; the reader accepts any numbering whose child indices are in range.
#pragma once

#include <cstddef>

#include "json/value.h"
#include "tree/regtree.h"

namespace lorvane::model::xgboost {

// The tree object of tree `id`, in the numbering above; never fails on a valid
// tree. Linear leaves are not written (the document writer refuses such models
// first).
json::Json tree_to_json(std::size_t id, const tree::RegTree& tree, std::size_t n_features);

// The tree of one document element, for a model of `n_outputs` outputs;
// `BadModelFormat` on the first broken rule. Shape checks beyond the layout
// (reachability, finite values, feature range) are the model validation's. A
// numeric split with an infinite threshold is read with the lowest finite one,
// its children swapped under +inf: every row still reaches the same node.
tree::RegTree tree_from_json(const json::Json& value, std::size_t n_outputs);

}  // namespace lorvane::model::xgboost
