/*
 * Converts one tree between `RegTree` and the column layout of an XGBoost document. To write,
 * `tree_to_json` builds a `DocumentOrder`, fills one plain vector per column by document position,
 * and then copies those vectors into JSON members. To read, `tree_from_json` takes the node count
 * from `left_children`, lets `TreeCategories` and `NodeColumns` extract the other columns, and
 * builds the nodes under their document indices. The two directions apply the same swap to a
 * categorical split's children, so a round trip restores them. Faults found here in a document go
 * through `fail`; assumptions about a `RegTree` are held by `LORVANE_ENSURE`.
 */
#include "model/xgboost/tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json/release.h"
#include "model/xgboost/parse.h"
#include "text.h"

namespace lorvane::model::xgboost {

namespace {

using json::Json;
using tree::Node;
using tree::NodeId;
using tree::RegTree;

[[noreturn]] void fail(std::string message) { throw LorvaneError::model_format(std::move(message)); }

// XGBoost marks the split condition of a vector-leaf tree's categorical nodes and
// the condition of its leaves with the smallest positive subnormal.
const float kSmallestSubnormal = std::bit_cast<float>(std::uint32_t{1});
// Parent entry of the root in a scalar-leaf tree; the root of a vector-leaf tree gets -1 instead.
// `tree_from_json` does not read `parents` at all.
constexpr std::int64_t kScalarRootParent = 2147483647;

// Makes `slot`, a null member of a guarded value (json/release.h), the array
// of `values`.
void assign_floats(Json& slot, const std::vector<float>& values) {
  // Building the array inside `slot` keeps it part of the guarded value at every moment, so an
  // allocation that throws halfway leaves no elements outside it.
  slot = Json::array();
  auto& array = slot.get_ref<Json::array_t&>();
  array.reserve(values.size());
  // Widening a float to double is exact, so narrowing the stored number again gives back the same
  // float.
  for (const float v : values) array.emplace_back(static_cast<double>(v));
}

// Fills in place as `assign_floats` does, but hands each element over in its own integer type, so
// a 64-bit offset never passes through a double.
template <class T>
void assign_integers(Json& slot, const std::vector<T>& values) {
  slot = Json::array();
  auto& array = slot.get_ref<Json::array_t&>();
  array.reserve(values.size());
  for (const T v : values) array.emplace_back(v);
}

// The categorical segment of each node (none for nodes without one).
struct TreeCategories {
  // A half-open range of indices into `categories`.
  struct Slot {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
  };
  std::vector<std::uint64_t> categories;
  // Indexed by node number, with one entry per node of the tree.
  std::vector<std::optional<Slot>> slots;

  // Checks the four categorical arrays against each other and files each segment under its node.
  // With nodes [0, 2], segments [0, 2], sizes [2, 1] and three categories, slot 0 becomes [0, 2),
  // slot 2 becomes [2, 3), and the other slots stay empty.
  static TreeCategories read(const Json& object, std::size_t n) {
    TreeCategories out;
    out.categories = strict_nonnegative_integer_array(object, "categories");
    const auto nodes = strict_nonnegative_integer_array(object, "categories_nodes");
    const auto segments = strict_nonnegative_integer_array(object, "categories_segments");
    const auto sizes = strict_nonnegative_integer_array(object, "categories_sizes");
    if (segments.size() != nodes.size() || sizes.size() != nodes.size())
      fail("categorical node, segment, and size arrays have different lengths");
    out.slots.assign(n, std::nullopt);
    std::uint64_t total = 0;
    const std::uint64_t available = out.categories.size();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      const std::uint64_t start = segments[k];
      const std::uint64_t size = sizes[k];
      const std::uint64_t node = nodes[k];
      // Must come before the next check, whose `start + size` could otherwise wrap around to a
      // small number and pass as in range.
      if (start > std::numeric_limits<std::uint64_t>::max() - size) fail("categorical segment overflow");
      // `node >= n` is tested first because `out.slots[node]` is read in the same condition. An
      // empty segment and a second segment for the same node are refused too.
      if (node >= n || size == 0 || out.slots[node] || start + size > available) fail("invalid categorical arrays");
      // The sum saturates instead of wrapping. Holding it to the length of `categories` bounds
      // what `flatten_into` can copy: two nodes that both claim all of three categories add up to
      // 6 > 3 and are refused.
      total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + size;
      if (total > available) fail("invalid categorical arrays");
      // Checked while the values are still 64 bits wide, because `flatten_into` narrows them to 32
      // bits without looking again.
      for (std::uint64_t i = start; i < start + size; ++i)
        if (out.categories[i] > 4294967295u) fail("category exceeds u32");
      out.slots[node] = Slot{start, start + size};
    }
    return out;
  }

  // Appends the segments in node order, whatever order the document stored them in, and points
  // each node at its copy. `tree.nodes` must already have its full size.
  void flatten_into(RegTree& tree) const {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      const std::size_t begin = tree.categories.size();
      for (std::uint64_t k = slots[i]->begin; k < slots[i]->end; ++k)
        tree.categories.push_back(static_cast<std::uint32_t>(categories[k]));
      const std::size_t end = tree.categories.size();
      if (begin == end) fail("invalid categorical arrays");
      // The offsets are stored in 32 bits, so the end is checked before the casts below; `begin`
      // is smaller and needs no check of its own.
      if (end > std::numeric_limits<std::uint32_t>::max()) fail("too many categories");
      tree.nodes[i].cat_begin = static_cast<std::uint32_t>(begin);
      tree.nodes[i].cat_end = static_cast<std::uint32_t>(end);
    }
  }
};

// Returns 0 when the header or its member is absent. Both 0 and 1 mean scalar leaves to
// `tree_from_json`, which takes only widths from 2 up as vectors. For a model of 3 outputs, 0, 1
// and 3 are accepted and 2 is refused.
std::size_t leaf_vector_width(const Json& object, std::size_t n_outputs) {
  const Json* param = member(object, "tree_param");
  const Json* size = param ? member(*param, "size_leaf_vector") : nullptr;
  if (!size) return 0;
  const std::optional<double> value = scalar_f64(*size);
  if (value && *value == 0.0) return 0;
  if (value && *value == 1.0) return 1;
  if (value && *value == static_cast<double>(n_outputs)) return n_outputs;
  fail(format("`size_leaf_vector` {} is neither 0, 1, nor the model's {} outputs", rendered(*size), n_outputs));
}

struct NodeColumns {
  std::vector<std::int64_t> split_indices;
  std::vector<float> split_conditions;
  std::vector<std::int64_t> default_left;
  std::vector<float> sum_hessian;
  std::vector<float> loss_changes;

  static NodeColumns read(const Json& object, std::size_t n, std::size_t width) {
    // Guards the product `n * width` in the next line; the test for zero keeps the division
    // defined.
    if (width != 0 && n > std::numeric_limits<std::size_t>::max() / width) fail("`base_weights` length overflows");
    // The column is read only for its checks and the result is dropped, since no field of
    // `NodeColumns` keeps it.
    if (member(object, "base_weights")) float_column(object, "base_weights", true, n * width);
    NodeColumns out;
    out.split_indices = integer_column(object, "split_indices", n, 0, 4294967295);
    out.split_conditions = float_column(object, "split_conditions", true, n);
    out.default_left = integer_column(object, "default_left", n, 0, 1);
    // A document may leave out the hessian sums and the loss changes; every node then gets 0.
    out.sum_hessian =
        member(object, "sum_hessian") ? float_column(object, "sum_hessian", true, n) : std::vector<float>(n);
    out.loss_changes =
        member(object, "loss_changes") ? float_column(object, "loss_changes", true, n) : std::vector<float>(n);
    return out;
  }
};

// The document positions of the tree's nodes: `order[p]` is the node written
// at position p, and `position` maps back. XGBoost steps from a split to its
// `right_children` node as its `left_children` node plus one, whatever the
// array says, so the nodes are numbered breadth-first with each split's
// document-left child (the side its category segment does not list) right
// before its document-right child. Only the numbering moves: every array keeps
// its meaning.
struct DocumentOrder {
  std::vector<std::size_t> order;
  std::vector<std::size_t> position;

  // The children of split `node` as the document has them, left then right.
  static std::pair<std::size_t, std::size_t> document_children(const Node& node) {
    const auto left = static_cast<std::size_t>(node.left), right = static_cast<std::size_t>(node.right);
    return node.is_categorical ? std::pair{right, left} : std::pair{left, right};
  }

  // `order` serves as the breadth-first queue and as the result, so the loop bound grows while it
  // runs. Take a root whose children are 1 (a leaf) and 2 (a numeric split into 3 and 4). A
  // numeric root gives the order 0, 1, 2, 3, 4; a categorical one gives 0, 2, 1, 3, 4, so node 2
  // gets position 1.
  explicit DocumentOrder(const RegTree& tree) {
    const std::size_t n = tree.nodes.size();
    order.reserve(n);
    order.push_back(0);
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Node& node = tree.nodes[order[k]];
      if (node.is_leaf()) continue;
      // A model's trees reach every node once from the root.
      LORVANE_ENSURE(order.size() + 2 <= n, "a node reached twice in a tree");
      const auto [first, second] = document_children(node);
      order.push_back(first);
      order.push_back(second);
    }
    LORVANE_ENSURE(order.size() == n, "a tree node unreachable from the root");
    position.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) position[order[p]] = p;
  }
};

}  // namespace

// Fills every column by document position `p` while reading the tree by its own index `i`. Mixing
// the two up goes unnoticed on trees whose numbering happens to agree, so child and parent entries
// are always translated through `numbering.position`.
Json tree_to_json(std::size_t id, const RegTree& tree, std::size_t n_features) {
  const std::size_t n = tree.nodes.size();
  // A leaf vector size of 0 or 1 is written as a scalar tree. `w` is the number of `base_weights`
  // per node, which is 1 in that case.
  const std::size_t width = tree.size_leaf_vector >= 2 ? tree.size_leaf_vector : 0;
  const bool vector_leaves = width >= 2;
  const std::size_t w = std::max<std::size_t>(width, 1);
  const DocumentOrder numbering(tree);

  // The loop overwrites `parents` only for the children of splits, so the root keeps the initial
  // value given here.
  std::vector<std::int64_t> left(n), right(n), parents(n, vector_leaves ? -1 : kScalarRootParent);
  std::vector<std::uint32_t> split_indices(n);
  std::vector<float> conditions(n), base_weights(n * w, 0.0f), loss_changes(n), sum_hessian(n), leaf_weights;
  std::vector<std::uint8_t> default_left(n), split_type(n);
  std::vector<std::uint32_t> categories;
  std::vector<std::uint64_t> cat_nodes, cat_segments, cat_sizes;
  std::int64_t leaves = 0;

  // `p` is the document position, `i` the tree's own index of the node there.
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t i = numbering.order[p];
    const Node& node = tree.nodes[i];
    sum_hessian[p] = node.sum_hess;
    split_type[p] = node.is_categorical ? 1 : 0;
    if (node.is_leaf()) {
      left[p] = -1;
      if (vector_leaves) {
        conditions[p] = kSmallestSubnormal;
        // In a vector-leaf tree the right child of a leaf holds the index of its vector in
        // `leaf_weights`. Vectors are appended as leaves are met, so the third leaf gets 2 and, at
        // width 3, owns values 6 to 8.
        right[p] = leaves;
        default_left[p] = 0;
        for (std::size_t j = 0; j < width; ++j) {
          const float v = tree.leaf_vectors[i * width + j];
          base_weights[p * width + j] = v;
          leaf_weights.push_back(v);
        }
      } else {
        conditions[p] = node.leaf_value;
        right[p] = node.right;
        default_left[p] = 1;
        base_weights[p] = node.leaf_value;
      }
      ++leaves;
    } else {
      const auto [first, second] = DocumentOrder::document_children(node);
      split_indices[p] = node.split_feature;
      loss_changes[p] = node.split_gain;
      // `DocumentOrder` pushed the two children together, so the right position is the left one
      // plus 1.
      left[p] = static_cast<std::int64_t>(numbering.position[first]);
      right[p] = static_cast<std::int64_t>(numbering.position[second]);
      parents[numbering.position[first]] = static_cast<std::int64_t>(p);
      parents[numbering.position[second]] = static_cast<std::int64_t>(p);
      if (node.is_categorical) {
        conditions[p] = vector_leaves ? kSmallestSubnormal : node.split_cond;
        // Inverted because the children were swapped: rows that default to the tree's left child
        // must go to the document's right child.
        default_left[p] = node.default_left ? 0 : 1;
      } else {
        conditions[p] = node.split_cond;
        default_left[p] = node.default_left ? 1 : 0;
      }
    }
    // In a scalar tree the segment follows `is_categorical` even on a leaf, matching `split_type`;
    // leaves of a vector-leaf tree get none.
    if (node.is_categorical && !(vector_leaves && node.is_leaf())) {
      cat_nodes.push_back(p);
      // Taken before the insertion below, so it is the start of this node's segment. Two nodes
      // with 2 and 3 categories yield segments 0, 2 and sizes 2, 3.
      cat_segments.push_back(categories.size());
      cat_sizes.push_back(node.cat_end - node.cat_begin);
      categories.insert(categories.end(), tree.categories.begin() + node.cat_begin,
                        tree.categories.begin() + node.cat_end);
    }
  }

  Json out = json::object_with_room(17);  // every member below
  // Declared after `out` and therefore destroyed before it, so the lambda still finds a live
  // value.
  const json::OnUnwind released([&] { json::release(out); });
  out["id"] = id;
  json::assign_strings(out["tree_param"],
                       {{"num_deleted", "0"},
                        {"num_feature", std::to_string(n_features)},
                        {"num_nodes", std::to_string(n)},
                        {"size_leaf_vector", vector_leaves ? std::to_string(width) : std::string("0")}});
  assign_integers(out["left_children"], left);
  assign_integers(out["right_children"], right);
  assign_integers(out["parents"], parents);
  assign_integers(out["split_indices"], split_indices);
  assign_floats(out["split_conditions"], conditions);
  assign_integers(out["default_left"], default_left);
  assign_floats(out["base_weights"], base_weights);
  assign_floats(out["loss_changes"], loss_changes);
  assign_floats(out["sum_hessian"], sum_hessian);
  assign_integers(out["split_type"], split_type);
  assign_integers(out["categories"], categories);
  assign_integers(out["categories_nodes"], cat_nodes);
  assign_integers(out["categories_segments"], cat_segments);
  assign_integers(out["categories_sizes"], cat_sizes);
  // `tree_from_json` asks for this column only when the leaf vector width is at least 2.
  if (vector_leaves) assign_floats(out["leaf_weights"], leaf_weights);
  return out;
}

// The length of `left_children` defines the node count the other columns are measured against.
// Nodes keep their document indices, so only the links of a categorical split change sides. The
// order of the reads decides which fault of a broken document is reported.
RegTree tree_from_json(const Json& value, std::size_t n_outputs) {
  const std::size_t n = column(value, "left_children", false, 0).size();
  if (n == 0) fail("tree contains no nodes");
  const auto left = integer_column(value, "left_children", n, -1, 2147483647);
  const auto right = integer_column(value, "right_children", n, -1, 2147483647);
  const auto split_type = strict_nonnegative_integer_array(value, "split_type");
  // An empty `split_type` is accepted and makes every split numeric.
  if (!split_type.empty() && split_type.size() != n) fail("`split_type` length does not match the node count");
  const TreeCategories categories = TreeCategories::read(value, n);
  const std::size_t width = leaf_vector_width(value, n_outputs);
  const bool vector_leaves = width >= 2;
  const NodeColumns columns = NodeColumns::read(value, n, std::max<std::size_t>(width, 1));

  RegTree tree;
  tree.nodes.assign(n, Node{});
  std::size_t leaves = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Node& node = tree.nodes[i];
    node.sum_hess = columns.sum_hessian[i];
    // A left child of -1 alone marks a leaf. Its value sits in `split_conditions`, unless the
    // leaves are vectors, which are filled in after this loop.
    if (left[i] == -1) {
      node.leaf_value = vector_leaves ? 0.0f : columns.split_conditions[i];
      ++leaves;
      continue;
    }
    // The sign is tested before the casts, since a negative index would turn into a huge unsigned
    // one. A split whose right child is -1 is refused here.
    if (left[i] < 0 || right[i] < 0 || static_cast<std::uint64_t>(left[i]) >= n ||
        static_cast<std::uint64_t>(right[i]) >= n)
      fail(format("node {} has an invalid child index", i));
    const bool categorical = !split_type.empty() && split_type[i] != 0;
    if (categorical && !categories.slots[i]) fail(format("categorical node {} has no category segment", i));
    node.split_feature = static_cast<std::uint32_t>(columns.split_indices[i]);
    const float condition = columns.split_conditions[i];
    node.split_gain = columns.loss_changes[i];
    node.leaf_value = 0.0f;
    node.is_categorical = categorical;
    if (categorical) {
      // A categorical split never reads its condition; XGBoost before 3.0
      // stores NaN there.
      node.split_cond = std::isfinite(condition) ? condition : 0.0f;
      // With document children 1 and 2 and `default_left` 1, the node gets left 2, right 1 and a
      // default to the right, so missing values still reach node 1.
      node.left = static_cast<NodeId>(right[i]);
      node.right = static_cast<NodeId>(left[i]);
      node.default_left = columns.default_left[i] != 1;
    } else {
      // XGBoost writes +inf for the split between a feature's values and its
      // missing ones when the values reach 2^127; node numbers stay as read.
      tree::set_numeric_split(node, condition, columns.default_left[i] == 1, static_cast<NodeId>(left[i]),
                              static_cast<NodeId>(right[i]));
    }
  }

  if (vector_leaves) {
    const auto weights = float_column(value, "leaf_weights", false, 0);
    // A binary tree with L leaves has 2L - 1 nodes: 5 nodes need exactly 3 leaves, as 6 = 5 + 1.
    if (2 * leaves != n + 1) fail(format("tree has {} nodes, but a binary tree with {} leaves has {}", n, leaves,
                                         leaves == 0 ? 0 : 2 * leaves - 1));
    // Division rounds down, so an incomplete last vector does not count: 7 values of width 3 hold
    // 2 vectors. Surplus vectors are allowed.
    const std::size_t available = weights.size() / width;
    if (available < leaves)
      fail(format("`leaf_weights` holds {} values, fewer than {} leaf vectors of width {}", weights.size(), leaves,
                  width));
    if (n > std::numeric_limits<std::size_t>::max() / width) fail("leaf vector storage overflows");
    tree.leaf_vectors.assign(n * width, 0.0f);
    // Moves the vectors from leaf order to node order. At width 3, leaf node 4 with leaf index 2
    // copies values 6 to 8 into 12 to 14; the rows of split nodes stay zero.
    for (std::size_t i = 0; i < n; ++i) {
      if (left[i] != -1) continue;
      const std::int64_t k = right[i];
      if (k < 0 || static_cast<std::uint64_t>(k) >= available)
        fail(format("leaf {} has an invalid leaf index {}", i, k));
      for (std::size_t j = 0; j < width; ++j)
        tree.leaf_vectors[i * width + j] = weights[static_cast<std::size_t>(k) * width + j];
    }
    tree.size_leaf_vector = width;
  }
  categories.flatten_into(tree);
  return tree;
}

}  // namespace lorvane::model::xgboost
