/*
 * Checks how a RegTree is written to and read back from the JSON tree layout of XGBoost, where a
 * node is one position shared by parallel arrays. The tests build small trees, write them with
 * tree_to_json, compare single arrays, then pass the document to tree_from_json and compare the
 * tree that returns. Categorical splits need the most care: their children trade places between
 * the two forms, so links, default directions and per-node values must move together. The refusal
 * tests edit a valid document and compare the whole error text, so rewording a message in the
 * reader breaks them.
 */
#include "model/xgboost/tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/model_fixture.h"

namespace lorvane::model::xgboost {
namespace {

using json::Json;
using testing::error_text;

TEST(XgboostTree, SingleLeafRoundTrip) {
  const tree::RegTree leaf = testing::leaf(0.25f);
  const Json object = tree_to_json(4, leaf, 3);
  EXPECT_EQ(object["left_children"], Json({-1}));
  EXPECT_EQ(object["right_children"], Json({-1}));
  // A scalar tree gives its root the parent 2^31 - 1, while the vector-leaf tree further down uses
  // -1.
  EXPECT_EQ(object["parents"], Json({2147483647}));
  // A leaf has no threshold, so this array holds its value instead. 0.25 is exact in binary, which
  // allows an exact comparison.
  EXPECT_EQ(object["split_conditions"], Json({0.25}));
  EXPECT_EQ(object["base_weights"], Json({0.25}));
  EXPECT_EQ(object["default_left"], Json({1}));
  EXPECT_EQ(object["tree_param"]["num_feature"], "3");
  EXPECT_FALSE(object.contains("leaf_weights"));
  // The second argument is the number of outputs of the model, which the reader checks vector
  // leaves against.
  EXPECT_EQ(tree_from_json(object, 1), leaf);
}

TEST(XgboostTree, CategoricalSplitsSwapChildrenBothWays) {
  tree::RegTree tree;
  const std::uint32_t ids[] = {2, 5};
  // In memory, categories 2 and 5 go left to a leaf of value -1 and hessian sum 2; the rest go
  // right to value 1 and hessian sum 3.
  tree.expand(0, tree::SplitSpec::categorical(1, true, ids), -1.0f, 2.0f, 1.0f, 3.0f);
  const Json object = tree_to_json(0, tree, 3);
  // The document's left child (categories outside {2, 5}) is numbered first.
  EXPECT_EQ(object["left_children"], Json({1, -1, -1}));
  EXPECT_EQ(object["right_children"], Json({2, -1, -1}));
  EXPECT_EQ(object["parents"], Json({2147483647, 0, 0}));
  // Position 1 holds the value 1 leaf, which is the right child in memory: the values follow their
  // nodes, as do the hessian sums 3 and 2 below.
  EXPECT_EQ(object["split_conditions"], Json({0.0, 1.0, -1.0}));
  EXPECT_EQ(object["sum_hessian"], Json({0.0, 3.0, 2.0}));
  // The default direction flips with the children, so a missing value still reaches the leaf of
  // value -1, now on the right.
  EXPECT_EQ(object["default_left"][0], 0);
  EXPECT_EQ(object["split_type"], Json({1, 0, 0}));
  EXPECT_EQ(object["categories"], Json({2, 5}));
  EXPECT_EQ(object["categories_nodes"], Json({0}));
  EXPECT_EQ(object["categories_sizes"], Json({2}));

  // Reading keeps the node numbers of the document and swaps only the links back: the value 1 leaf
  // stays node 1 but becomes the right child of the root.
  tree::RegTree renumbered = tree;
  std::swap(renumbered.nodes[1], renumbered.nodes[2]);
  renumbered.nodes[0].left = 2;
  renumbered.nodes[0].right = 1;
  EXPECT_EQ(tree_from_json(object, 1), renumbered);
  // The output depends on the shape of the tree, not on its numbering in memory, so both
  // numberings give the same document.
  EXPECT_EQ(tree_to_json(0, renumbered, 3), object);

  // Documents numbered otherwise (as this writer once swapped the children in
  // place) still read back to the same tree.
  Json in_place = object;
  // Here node 1 is the value -1 leaf and the document's right child. The reader turns that into
  // the left child in memory, which is the original tree.
  in_place["left_children"] = Json({2, -1, -1});
  in_place["right_children"] = Json({1, -1, -1});
  in_place["split_conditions"] = Json({0.0, -1.0, 1.0});
  in_place["sum_hessian"] = Json({0.0, 2.0, 3.0});
  EXPECT_EQ(tree_from_json(in_place, 1), tree);
}

// Numeric and categorical splits at several depths, grown out of breadth-first
// order: every split's right child is its left child plus one, the nodes run
// breadth-first, and the tree read back routes every row to the same leaf.
TEST(XgboostTree, NodesNumberedBreadthFirstLeftBeforeRight) {
  tree::RegTree tree;
  const std::uint32_t low[] = {3};
  const std::uint32_t pair[] = {0, 1};
  // The trailing numbers are the in-memory ids of the new children. Node 2 is split before node 1,
  // so these ids are not breadth-first.
  tree.expand(0, tree::SplitSpec::numeric(0, true, 0.5f), 0.0f, 1.0f, 0.0f, 1.0f);  // 1, 2
  tree.expand(2, tree::SplitSpec::categorical(1, false, pair), 1.0f, 1.0f, 2.0f, 1.0f);  // 3, 4
  tree.expand(4, tree::SplitSpec::numeric(2, false, -1.0f), 3.0f, 1.0f, 4.0f, 1.0f);  // 5, 6
  tree.expand(1, tree::SplitSpec::categorical(1, true, low), 5.0f, 1.0f, 6.0f, 1.0f);  // 7, 8
  tree.expand(7, tree::SplitSpec::categorical(2, true, pair), 7.0f, 1.0f, 8.0f, 1.0f);  // 9, 10
  // Each split gets ten times its in-memory id as hessian sum (node 7 gets 70), while leaves keep
  // 1. That makes a split recognizable after renumbering.
  for (tree::Node& node : tree.nodes)
    if (!node.is_leaf()) node.sum_hess = 10.0f * static_cast<float>(&node - tree.nodes.data());
  const Json object = tree_to_json(0, tree, 3);

  const Json& left = object["left_children"];
  const Json& right = object["right_children"];
  std::int64_t splits = 0;
  for (std::size_t p = 0; p < left.size(); ++p) {
    if (left[p] == -1) continue;
    // Every earlier split placed two nodes after the root, so split number k in this order has its
    // left child at 2k + 1.
    EXPECT_EQ(left[p], 2 * splits + 1) << p;
    EXPECT_EQ(right[p], left[p].get<std::int64_t>() + 1) << p;
    EXPECT_EQ(object["parents"][left[p].get<std::size_t>()], p);
    EXPECT_EQ(object["parents"][right[p].get<std::size_t>()], p);
    ++splits;
  }
  EXPECT_EQ(splits, 5);
  // The per-node arrays moved with their nodes: hessian sums of the splits in
  // breadth-first order, and each segment sits at its own node.
  EXPECT_EQ(object["sum_hessian"], Json({0.0, 10.0, 20.0, 1.0, 70.0, 40.0, 1.0, 1.0, 1.0, 1.0, 1.0}));
  // In-memory nodes 1, 2 and 7 are the categorical ones. Node 7 is a left child, so the swap puts
  // it after its sibling 8, at position 4.
  EXPECT_EQ(object["categories_nodes"], Json({1, 2, 4}));
  EXPECT_EQ(object["categories"], Json({3, 0, 1, 0, 1}));

  const tree::RegTree back = tree_from_json(object, 1);
  EXPECT_TRUE(back.is_valid_for_features(3));
  // A document already numbered breadth-first must survive another read and write unchanged.
  EXPECT_EQ(tree_to_json(0, back, 3), object);
  // The values fall on both sides of the thresholds 0.5 and -1, inside and outside the category
  // sets, and NaN stands for a missing cell. Three features give 6^3 = 216 rows.
  const float values[] = {-2.0f, 0.0f, 1.0f, 3.0f, 4.0f, std::numeric_limits<float>::quiet_NaN()};
  for (const float a : values)
    for (const float b : values)
      for (const float c : values) {
        const auto cell = [&](std::uint32_t feature) -> std::optional<float> {
          const float v = feature == 0 ? a : feature == 1 ? b : c;
          if (std::isnan(v)) return std::nullopt;
          return v;
        };
        EXPECT_EQ(back.predict_cells(cell), tree.predict_cells(cell)) << a << " " << b << " " << c;
      }
}

TEST(XgboostTree, VectorLeaves) {
  tree::RegTree tree = testing::vector_stump(3);
  // The vectors take 3 floats per node, the root included, so the leaves own indices 3 to 8.
  for (std::size_t j = 3; j < 9; ++j) tree.leaf_vectors[j] = static_cast<float>(j);
  const Json object = tree_to_json(0, tree, 2);
  EXPECT_EQ(object["parents"], Json({-1, 0, 0}));
  // Leaves have no right child, so their entries hold an index into leaf_weights: node 1 has
  // vector 0 and node 2 has vector 1.
  EXPECT_EQ(object["right_children"], Json({2, 0, 1}));
  EXPECT_EQ(object["base_weights"].size(), 9u);
  // Only leaves are listed here, 2 x 3 values, whereas base_weights covers all three nodes.
  EXPECT_EQ(object["leaf_weights"], Json({3.0, 4.0, 5.0, 6.0, 7.0, 8.0}));
  EXPECT_EQ(object["tree_param"]["size_leaf_vector"], "3");
  // The entry is an integer stored in the bits of a float. Pattern 1 is a tiny subnormal, so it
  // must pass through JSON without being rounded to zero.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(object["split_conditions"][1].get<float>()), 1u);
  tree::RegTree back = tree_from_json(object, 3);
  EXPECT_EQ(back.leaf_vectors, tree.leaf_vectors);
  EXPECT_EQ(back.size_leaf_vector, 3u);

  Json two = object;
  // The writer stores a string, but the reader takes a number too: the expected refusal is about
  // the width, not the type.
  two["tree_param"]["size_leaf_vector"] = 2;
  EXPECT_EQ(error_text([&] { tree_from_json(two, 3); }),
            "model format error: `size_leaf_vector` 2 is neither 0, 1, nor the model's 3 outputs");
  Json short_weights = object;
  short_weights["leaf_weights"] = Json({1.0, 2.0, 3.0, 4.0});
  EXPECT_EQ(error_text([&] { tree_from_json(short_weights, 3); }),
            "model format error: `leaf_weights` holds 4 values, fewer than 2 leaf vectors of width 3");
  Json bad_index = object;
  bad_index["right_children"][2] = 7;
  EXPECT_EQ(error_text([&] { tree_from_json(bad_index, 3); }),
            "model format error: leaf 2 has an invalid leaf index 7");
}

TEST(XgboostTree, ReaderMessages) {
  tree::RegTree categorical;
  const std::uint32_t ids[] = {1};
  categorical.expand(0, tree::SplitSpec::categorical(0, false, ids), -1.0f, 1.0f, 1.0f, 1.0f);
  const Json valid = tree_to_json(0, categorical, 2);
  // Each edit works on a fresh copy, so one broken entry cannot affect the next case.
  const auto broken = [&](auto&& edit) {
    Json object = valid;
    edit(object);
    return error_text([&] { tree_from_json(object, 1); });
  };
  const std::string prefix = "model format error: ";
  EXPECT_EQ(broken([](Json& o) { o["left_children"] = Json::array(); }), prefix + "tree contains no nodes");
  EXPECT_EQ(broken([](Json& o) { o.erase("left_children"); }), prefix + "missing `left_children`");
  EXPECT_EQ(broken([](Json& o) { o["left_children"][0] = -2; }),
            prefix + "`left_children` contains an invalid entry -2");
  EXPECT_EQ(broken([](Json& o) { o["left_children"][0] = 5; }), prefix + "node 0 has an invalid child index");
  // A node with just one child is refused: both links are set or neither is.
  EXPECT_EQ(broken([](Json& o) { o["right_children"][0] = -1; }), prefix + "node 0 has an invalid child index");
  EXPECT_EQ(broken([](Json& o) { o["split_type"] = Json({1, 0}); }),
            prefix + "`split_type` length does not match the node count");
  EXPECT_EQ(broken([](Json& o) { o["categories_nodes"] = Json({7}); }), prefix + "invalid categorical arrays");
  // A categorical split needs at least one category, so an empty segment is refused.
  EXPECT_EQ(broken([](Json& o) { o["categories_sizes"] = Json({0}); }), prefix + "invalid categorical arrays");
  EXPECT_EQ(broken([](Json& o) { o["categories_sizes"] = Json::array(); }),
            prefix + "categorical node, segment, and size arrays have different lengths");
  EXPECT_EQ(broken([](Json& o) {
              // All three arrays have matching lengths here, so the refusal comes from node 0
              // being listed twice.
              o["categories_nodes"] = Json({0, 0});
              o["categories_segments"] = Json({0, 0});
              o["categories_sizes"] = Json({1, 1});
            }),
            prefix + "invalid categorical arrays");
  // 2^32 is the first value that no longer fits a 32-bit category.
  EXPECT_EQ(broken([](Json& o) { o["categories"] = Json({4294967296.0}); }), prefix + "category exceeds u32");
  // The start is 2^64 - 1, so adding the segment size 1 would wrap to 0 and slip past a plain
  // bounds check.
  EXPECT_EQ(broken([](Json& o) { o["categories_segments"] = Json({18446744073709551615u}); }),
            prefix + "categorical segment overflow");
  EXPECT_EQ(broken([](Json& o) {
              o["categories_nodes"] = Json::array();
              o["categories_segments"] = Json::array();
              o["categories_sizes"] = Json::array();
            }),
            prefix + "categorical node 0 has no category segment");
  EXPECT_EQ(broken([](Json& o) { o.erase("split_conditions"); }), prefix + "missing `split_conditions`");
  EXPECT_EQ(broken([](Json& o) { o["default_left"][0] = 2; }), prefix + "`default_left` contains an invalid entry 2");
  // Optional columns read as zeros; an empty `split_type` means numeric splits.
  Json plain = valid;
  plain.erase("sum_hessian");
  plain.erase("loss_changes");
  // The category arrays remain in the document, yet the node reads as numeric because split_type
  // decides.
  plain["split_type"] = Json::array();
  const tree::RegTree read = tree_from_json(plain, 1);
  EXPECT_FALSE(read.nodes[0].is_categorical);
  EXPECT_EQ(read.nodes[0].sum_hess, 0.0f);
  // A vector-leaf tree of 4 nodes holds no whole binary tree.
  Json vector = tree_to_json(0, testing::vector_stump(2), 1);
  // Node 3 is a leaf that no split points to. The per-node columns below grow to 4 entries so that
  // their lengths do not cause the refusal.
  vector["left_children"] = Json({1, -1, -1, -1});
  for (const char* key : {"right_children", "split_indices", "split_conditions", "default_left", "sum_hessian",
                          "loss_changes", "split_type"})
    vector[key].push_back(0);
  vector["right_children"] = Json({2, 0, 1, 0});
  vector["base_weights"] = Json::array();
  // Four nodes of width 2 need 8 values.
  for (int i = 0; i < 8; ++i) vector["base_weights"].push_back(0.0);
  EXPECT_EQ(error_text([&] { tree_from_json(vector, 2); }),
            prefix + "tree has 4 nodes, but a binary tree with 3 leaves has 5");
}

}  // namespace
}  // namespace lorvane::model::xgboost
