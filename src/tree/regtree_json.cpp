/*
 * Reads trees from JSON by pairing a table of field names with a switch over positions in that
 * table. Control descends from `read_trees` through `read_tree` to the node and linear readers,
 * and `into_unchecked` then moves the result into a `RegTree`. The case numbers are table
 * positions, so a table and its switch must change together.
 */
#include "tree/regtree_json.h"

#include <utility>

namespace lorvane::tree {

namespace {

using json::Field;
using json::Presence;

// `size_leaf_vector` and `leaf_vectors` may be left out; their cases then need not run, and the
// members keep their initial none and empty list.
constexpr Field kTreeFields[] = {
    {"nodes"},
    {"categories"},
    {"size_leaf_vector", Presence::Optional},
    {"leaf_vectors", Presence::Defaulted},
    {"linear"},
};
constexpr json::StructShape kTreeShape{"struct UncheckedRegTree", kTreeFields};

// Inserting a name in the middle would shift the case numbers in `read_node` and the meaning of
// nodes written as plain arrays.
constexpr Field kNodeFields[] = {
    {"split_feature"}, {"split_cond"},  {"default_left"}, {"left"},      {"right"},  {"leaf_value"},
    {"sum_hess"},      {"split_gain"},  {"is_categorical"}, {"cat_begin"}, {"cat_end"},
};
constexpr json::StructShape kNodeShape{"struct Node", kNodeFields};

constexpr Field kLinearFields[] = {{"offsets"}, {"intercepts"}, {"features"}, {"coeffs"}};
constexpr json::StructShape kLinearShape{"struct UncheckedLinearLeaves", kLinearFields};

}  // namespace

// Consumes the object: its lists are moved from afterwards. A caller that must tell an unstated
// width from a stated 0 has to look before this call, since both become 0.
RegTree UncheckedRegTree::into_unchecked() && {
  RegTree tree;
  tree.nodes = std::move(nodes);
  tree.categories = std::move(categories);
  tree.size_leaf_vector = size_leaf_vector.value_or(0);
  tree.leaf_vectors = std::move(leaf_vectors);
  if (linear) {
    // Filled by position. `offsets` and `features` share a type, as do `intercepts` and `coeffs`,
    // so a swapped pair would still compile.
    tree.linear = LinearLeaves{std::move(linear->offsets), std::move(linear->intercepts), std::move(linear->features),
                               std::move(linear->coeffs)};
  }
  return tree;
}

std::vector<UncheckedRegTree> read_trees(json::Reader& in) {
  std::vector<UncheckedRegTree> trees;
  in.read_seq([&] { trees.push_back(read_tree(in)); });
  return trees;
}

UncheckedRegTree read_tree(json::Reader& in) {
  UncheckedRegTree tree;
  in.read_struct(kTreeShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        tree.nodes = read_nodes(in);
        break;
      case 1:
        in.read_vec(tree.categories);
        break;
      case 2:
        // An explicit null ends up like an absent key: no width here, and 0 after
        // `into_unchecked`.
        if (in.take_null()) {
          tree.size_leaf_vector.reset();
        } else {
          tree.size_leaf_vector = in.read_usize();
        }
        break;
      case 3:
        in.read_vec(tree.leaf_vectors);
        break;
      case 4:
        tree.linear = read_linear(in);
        break;
    }
  });
  return tree;
}

std::vector<Node> read_nodes(json::Reader& in) {
  std::vector<Node> nodes;
  // Document order becomes the node index that `left` and `right` refer to, so elements must not
  // be skipped or reordered.
  in.read_seq([&] { nodes.push_back(read_node(in)); });
  return nodes;
}

Node read_node(json::Reader& in) {
  Node node;
  in.read_struct(kNodeShape, [&](std::size_t field) {
    switch (field) {
      case 0: node.split_feature = in.read_u32(); break;
      case 1: node.split_cond = in.read_f32(); break;
      case 2: node.default_left = in.read_bool(); break;
      // Child links are read as signed numbers because -1 marks a missing child; the range of
      // other values is left to validation.
      case 3: node.left = in.read_i32(); break;
      case 4: node.right = in.read_i32(); break;
      case 5: node.leaf_value = in.read_f32(); break;
      case 6: node.sum_hess = in.read_f32(); break;
      case 7: node.split_gain = in.read_f32(); break;
      case 8: node.is_categorical = in.read_bool(); break;
      case 9: node.cat_begin = in.read_u32(); break;
      case 10: node.cat_end = in.read_u32(); break;
    }
  });
  return node;
}

std::optional<UncheckedLinearLeaves> read_linear(json::Reader& in) {
  // The null has to be taken before `read_struct`, which reads a record. None here leaves the tree
  // with plain leaf values.
  if (in.take_null()) return std::nullopt;
  UncheckedLinearLeaves linear;
  in.read_struct(kLinearShape, [&](std::size_t field) {
    switch (field) {
      case 0: in.read_vec(linear.offsets); break;
      case 1: in.read_vec(linear.intercepts); break;
      case 2: in.read_vec(linear.features); break;
      case 3: in.read_vec(linear.coeffs); break;
    }
  });
  return linear;
}

}  // namespace lorvane::tree
