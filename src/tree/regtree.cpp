/*
 * Grows, rescales and checks a tree stored as a flat node array, with category ids and leaf
 * vectors in side arrays that are addressed from the nodes. `expand` turns a leaf into a split and
 * enlarges the side arrays in step with the nodes, so an index taken earlier stays good.
 * `scale_leaves` then rewrites the leaf outputs in place. `is_valid_for_features` tests bounds
 * before it follows links, because its final walk indexes without checks.
 */
#include "tree/regtree.h"

#include <cmath>
#include <limits>

namespace lorvane::tree {

namespace {

// The largest index is 2^31 - 1, so 2^31 nodes still fit. The cast comes before the addition
// because adding 1 in `NodeId` would overflow.
constexpr std::size_t kMaxNodes = static_cast<std::size_t>(std::numeric_limits<NodeId>::max()) + 1;

Node new_leaf(float value, float hess) {
  Node leaf;
  leaf.leaf_value = value;
  leaf.sum_hess = hess;
  return leaf;
}

// An empty range is refused here although `goes_left` tolerates one. With 5 ids in the list, [2,
// 5) passes while [5, 5) and [3, 6) fail.
bool owns_category_range(const Node& node, std::size_t n_categories) {
  return node.cat_begin < node.cat_end && node.cat_end <= n_categories;
}

}  // namespace

// Worked case: threshold +inf, left 3, right 4, missing values left. The node gets the lowest
// threshold, left 4, right 3 and missing values right, so both a 7.0 and a missing value still
// reach node 3.
void set_numeric_split(Node& node, float threshold, bool default_left, NodeId left, NodeId right) {
  const bool every_value_left = threshold == std::numeric_limits<float>::infinity();
  node.split_cond = std::isinf(threshold) ? std::numeric_limits<float>::lowest() : threshold;
  node.default_left = every_value_left ? !default_left : default_left;
  node.left = every_value_left ? right : left;
  node.right = every_value_left ? left : right;
}

// `nid` must be a leaf: splitting an internal node would overwrite its links and orphan its old
// children. Both size limits are tested before the tree is changed.
std::pair<NodeId, NodeId> RegTree::expand(NodeId nid, const SplitSpec& split, float left_value, float left_hess,
                                          float right_value, float right_hess) {
  LORVANE_ENSURE(nid >= 0 && static_cast<std::size_t>(nid) < nodes.size(), "expand of a node outside the tree");
  const std::size_t n = nodes.size();
  LORVANE_ENSURE(n + 2 <= kMaxNodes, "a tree cannot hold more than 2^31 nodes");
  Node& node = nodes[static_cast<std::size_t>(nid)];
  if (const auto* ids = std::get_if<std::span<const std::uint32_t>>(&split.condition)) {
    // Taken before the append, so the new ids lie at the end of the list: with 4 ids held and 2
    // added, the node owns [4, 6).
    const std::size_t begin = categories.size();
    LORVANE_ENSURE(ids->size() <= std::size_t{UINT32_MAX} - begin, "a tree cannot hold 2^32 category ids");
    categories.insert(categories.end(), ids->begin(), ids->end());
    node.is_categorical = true;
    node.cat_begin = static_cast<std::uint32_t>(begin);
    node.cat_end = static_cast<std::uint32_t>(categories.size());
  } else {
    node.split_cond = std::get<float>(split.condition);
  }
  node.split_feature = split.feature;
  node.default_left = split.default_left;
  node.left = static_cast<NodeId>(n);
  node.right = static_cast<NodeId>(n + 1);
  // `node` is not used past here: the appends may move the nodes.
  nodes.push_back(new_leaf(left_value, left_hess));
  nodes.push_back(new_leaf(right_value, right_hess));
  // Vectors lie node after node, so growing at the end leaves the earlier ones in place. At width
  // 2, going from 3 to 5 nodes takes the list from 6 values to 10.
  if (size_leaf_vector >= 2) leaf_vectors.resize(nodes.size() * size_leaf_vector, 0.0f);
  return {static_cast<NodeId>(n), static_cast<NodeId>(n + 1)};
}

void RegTree::scale_leaves(float factor) {
  const std::size_t width = size_leaf_vector >= 2 ? size_leaf_vector : 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    // Internal nodes keep their old `leaf_value` unscaled, since prediction reads the value of the
    // leaf it ends at.
    if (!node.is_leaf()) continue;
    node.leaf_value *= factor;
    if (width != 0) {
      LORVANE_ENSURE((i + 1) * width <= leaf_vectors.size(), "leaf vector outside leaf_vectors");
      for (std::size_t j = i * width; j < (i + 1) * width; ++j) leaf_vectors[j] *= factor;
    }
  }
  if (linear) linear->scale(static_cast<double>(factor));
}

bool RegTree::is_valid_for_features(std::size_t n_features) const {
  if (nodes.empty()) return false;
  const std::size_t n = nodes.size();
  for (const Node& node : nodes) {
    if (!std::isfinite(node.sum_hess) || !std::isfinite(node.leaf_value) || !std::isfinite(node.split_cond) ||
        !std::isfinite(node.split_gain)) {
      return false;
    }
    if (node.is_leaf()) {
      // A vector-leaf tree never reads a leaf's categorical flag.
      if (size_leaf_vector < 2 && node.is_categorical && !owns_category_range(node, categories.size())) return false;
      continue;
    }
    // A node with just one child set to -1 is no leaf by `is_leaf`, so it arrives here and fails.
    if (node.left < 0 || node.split_feature >= n_features || node.right < 0) return false;
    if (static_cast<std::size_t>(node.left) >= n || static_cast<std::size_t>(node.right) >= n) return false;
    if (node.is_categorical && !owns_category_range(node, categories.size())) return false;
  }
  if (linear && !linear->is_valid_for(nodes, n_features)) return false;
  if (size_leaf_vector >= 2) {
    // Dividing first keeps the product on the next line from wrapping around and matching a wrong
    // size by chance.
    if (n > std::numeric_limits<std::size_t>::max() / size_leaf_vector) return false;
    if (leaf_vectors.size() != n * size_leaf_vector) return false;
    for (float value : leaf_vectors) {
      if (!std::isfinite(value)) return false;
    }
  }
  if (size_leaf_vector == 0 && !leaf_vectors.empty()) return false;
  if (size_leaf_vector == 1) return false;
  if (size_leaf_vector >= 2 && linear) return false;

  // Every node reached exactly once from the root: no shared children, no
  // cycles, nothing unreachable. The stack never holds more than n + 1 entries
  // before a revisit is caught.
  std::vector<bool> visited(n, false);
  std::vector<std::size_t> stack{0};
  std::size_t reached = 0;
  while (!stack.empty()) {
    const std::size_t id = stack.back();
    stack.pop_back();
    // A second visit means two links to one node or a link back to an ancestor, including a child
    // index of 0, the root.
    if (visited[id]) return false;
    visited[id] = true;
    ++reached;
    const Node& node = nodes[id];
    if (!node.is_leaf()) {
      stack.push_back(static_cast<std::size_t>(node.left));
      stack.push_back(static_cast<std::size_t>(node.right));
    }
  }
  // Nodes cut off from the root pass the loop unnoticed and show up here as a count below n.
  return reached == n;
}

}  // namespace lorvane::tree
