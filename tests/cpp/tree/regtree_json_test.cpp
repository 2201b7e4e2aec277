/*
 * Checks the reading of trees from JSON, both the accepted forms and the exact wording of
 * refusals. Helpers run a reader over a text, parse one tree or a list, and then require the input
 * to be used up. The result is an unchecked tree, so the tests convert it with `into_unchecked`
 * before comparing it or asking whether it is valid. Structural validity is thus a separate step
 * from parsing: a text can read without error and still give an invalid tree.
 */
#include "tree/regtree_json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "json/reader.h"

namespace lorvane::tree {
namespace {

// `finish` runs after the trees are read, so content left over behind the list is not silently
// ignored.
std::vector<UncheckedRegTree> trees_from(std::string_view text) {
  json::Reader in(text);
  std::vector<UncheckedRegTree> trees = read_trees(in);
  in.finish();
  return trees;
}

UncheckedRegTree tree_from(std::string_view text) {
  json::Reader in(text);
  UncheckedRegTree tree = read_tree(in);
  in.finish();
  return tree;
}

// The description of the JSON error that reading `text` as one tree throws,
// without its position; "" when it reads.
std::string tree_error(std::string_view text) {
  // The parsed tree is dropped, since only the failure matters here. An error of another class is
  // not caught and fails the test, and the kind check rejects a `LorvaneError` that is not a JSON
  // error.
  try {
    tree_from(text);
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json) << text;
    return e.message();
  }
  return "";
}

// The integer 0 for `split_cond` and 2 for `sum_hess` are deliberate: float fields accept integer
// literals. `node_field` below depends on this exact layout, with one space after each colon and
// scalar values only.
constexpr std::string_view kLeaf =
    R"({"split_feature": 0, "split_cond": 0, "default_left": true, "left": -1, "right": -1, "leaf_value": 0.5,)"
    R"( "sum_hess": 2, "split_gain": 0, "is_categorical": false, "cat_begin": 0, "cat_end": 0})";

// Replaces just the first LEAF. The pattern must contain one, because `replace` throws
// `std::out_of_range` when `find` returns npos.
std::string with_leaf(std::string_view pattern) {
  std::string text(pattern);
  text.replace(text.find("LEAF"), 4, kLeaf);
  return text;
}

TEST(TreeJson, ReadsAllForms) {
  // A root split on categorical feature 1 (node in array form), two leaves.
  const std::string text = with_leaf(R"([{
    "nodes": [[1, 0.0, false, 1, 2, 0.0, 4.0, 1.5, true, 0, 2], LEAF,
              {"cat_end": 0, "cat_begin": 0, "is_categorical": false, "split_gain": 0, "sum_hess": 2,
               "leaf_value": -0.25, "right": -1, "left": -1, "default_left": true, "split_cond": 1, "split_feature": 0}],
    "categories": [4, 4294967295],
    "size_leaf_vector": null,
    "linear": {"offsets": [0, 0, 1, 1], "intercepts": [0, 1e39, 2], "features": [3], "coeffs": [0.5]},
    "unknown": {"nested": [1, {"deep": null}]}
  }])");
  std::vector<UncheckedRegTree> trees = trees_from(text);
  ASSERT_EQ(trees.size(), 1u);
  // The unchecked form keeps a null width as an empty optional, distinct from a stated number.
  EXPECT_FALSE(trees[0].size_leaf_vector.has_value());
  const RegTree tree = std::move(trees[0]).into_unchecked();

  // Built from default nodes with only the differing fields set, so the comparison also ties the
  // leaf text to the defaults of `Node`. The object under `unknown` must leave no trace. The
  // intercept 1e39 survives because intercepts are doubles; as a float leaf value it is refused
  // below.
  RegTree expected;
  Node root;
  root.split_feature = 1;
  root.default_left = false;
  root.left = 1;
  root.right = 2;
  root.sum_hess = 4.0f;
  root.split_gain = 1.5f;
  root.is_categorical = true;
  root.cat_end = 2;
  Node left;
  left.leaf_value = 0.5f;
  left.sum_hess = 2.0f;
  Node right = left;
  right.leaf_value = -0.25f;
  right.split_cond = 1.0f;
  expected.nodes = {root, left, right};
  expected.categories = {4, UINT32_MAX};
  expected.linear = LinearLeaves{{0, 0, 1, 1}, {0, 1e39, 2}, {3}, {0.5}};
  EXPECT_EQ(tree, expected);
  EXPECT_TRUE(tree.is_valid_for_features(4));
  EXPECT_FALSE(tree.is_valid_for_features(3));  // the linear term reads feature 3

  // The array form of a tree reads like the object form.
  const RegTree from_array = tree_from(with_leaf(R"([[LEAF], [], null, [], null])")).into_unchecked();
  const RegTree from_object = tree_from(with_leaf(R"({"nodes": [LEAF], "categories": [], "linear": null})")).into_unchecked();
  EXPECT_EQ(from_array, from_object);
  // The text gives no width, and the conversion settles on 0, which means scalar leaves.
  EXPECT_EQ(from_object.size_leaf_vector, 0u);
  EXPECT_TRUE(from_object.leaf_vectors.empty());
  EXPECT_FALSE(from_object.linear.has_value());

  // A stated width and leaf vectors.
  const UncheckedRegTree vector_tree =
      tree_from(with_leaf(R"({"nodes": [LEAF], "categories": [], "size_leaf_vector": 2, "leaf_vectors": [1, 0.1], "linear": null})"));
  // Checked before conversion, where the stated width is still an optional. The value 0.1 is
  // expected as the nearest float, not as a double.
  EXPECT_EQ(vector_tree.size_leaf_vector, std::optional<std::size_t>(2));
  EXPECT_EQ(vector_tree.leaf_vectors, (std::vector<float>{1.0f, 0.1f}));

  // An empty node list reads, and fails validation.
  EXPECT_FALSE(tree_from(R"({"nodes": [], "categories": [], "linear": null})").into_unchecked().is_valid_for_features(1));
}

TEST(TreeJson, Refusals) {
  // Two required fields are absent, `left` and `sum_hess`, and the error is expected to name
  // `left`.
  const std::string node_without_left_and_hess =
      R"({"split_feature": 0, "split_cond": 0, "default_left": true, "right": -1, "leaf_value": 0,)"
      R"( "split_gain": 0, "is_categorical": false, "cat_begin": 0, "cat_end": 0})";
  // Swaps one value in the leaf text and wraps the node in a whole tree. The key is searched with
  // its quotes, so `left` does not match inside `default_left`. The value starts two characters
  // after the colon and ends at the next comma or brace; the brace is what ends `cat_end`, the
  // last field.
  const auto node_field = [&](std::string_view key, std::string_view value) {
    std::string text(kLeaf);
    const std::size_t at = text.find(std::string("\"") + std::string(key) + "\"");
    const std::size_t begin = text.find(':', at) + 2;
    const std::size_t end = text.find_first_of(",}", begin);
    text.replace(begin, end - begin, value);
    return R"({"nodes": [)" + text + R"(], "categories": [], "linear": null})";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error means the text must read. For array forms the reported length is the position
  // of the first required element that is absent: with three elements given, `leaf_vectors` at
  // position 3 may be left out, so the complaint is about `linear` at position 4, the same number
  // as when four elements are given.
  const Case cases[] = {
      {R"({"nodes": [], "categories": []})", "missing field `linear`"},
      {R"({"categories": [], "linear": null})", "missing field `nodes`"},
      {R"({"Nodes": [], "categories": [], "linear": null})", "missing field `nodes`"},
      {R"({"nodes": [], "nodes": [], "categories": [], "linear": null})", "duplicate field `nodes`"},
      {R"({"nodes": [)" + node_without_left_and_hess + R"(], "categories": [], "linear": null})", "missing field `left`"},
      {R"({"nodes": [[0, 0, true, -1, -1, 0, 0, 0, false, 0]], "categories": [], "linear": null})",
       "invalid length 10, expected struct Node with 11 elements"},
      {node_field("left", "-1"), ""},
      {node_field("left", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {node_field("split_feature", "-1"), "invalid value: integer `-1`, expected u32"},
      {node_field("cat_begin", "1.5"), "invalid type: floating point `1.5`, expected u32"},
      {node_field("cat_end", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {node_field("default_left", "1"), "invalid type: integer `1`, expected a boolean"},
      {node_field("split_cond", "1"), ""},
      {node_field("leaf_value", "1e39"), "number out of range"},
      {node_field("sum_hess", "null"), "invalid type: null, expected f32"},
      {R"({"nodes": [], "categories": [], "leaf_vectors": [3.5e38], "linear": null})", "number out of range"},
      {R"({"nodes": [], "categories": [-1], "linear": null})", "invalid value: integer `-1`, expected u32"},
      {R"({"nodes": [], "categories": null, "linear": null})", "invalid type: null, expected a sequence"},
      {R"({"nodes": [null], "categories": [], "linear": null})", "invalid type: null, expected struct Node"},
      {R"({"nodes": [], "categories": [], "size_leaf_vector": -1, "linear": null})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"nodes": [], "categories": [], "linear": 5})", "invalid type: integer `5`, expected struct UncheckedLinearLeaves"},
      {R"({"nodes": [], "categories": [], "linear": [[0], [0], []]})",
       "invalid length 3, expected struct UncheckedLinearLeaves with 4 elements"},
      {R"({"nodes": [], "categories": [], "linear": {"offsets": [0], "features": [], "coeffs": [], "x": {}}})",
       "missing field `intercepts`"},
      {R"({"nodes": [], "categories": [], "linear": {"offsets": [0], "intercepts": [1e400], "features": [], "coeffs": []}})",
       "number out of range"},
      {R"("tree")", "invalid type: string \"tree\", expected struct UncheckedRegTree"},
      // Array forms: size_leaf_vector is required there, leaf_vectors is not.
      {R"([[], []])", "invalid length 2, expected struct UncheckedRegTree with 5 elements"},
      {R"([[], [], null])", "invalid length 4, expected struct UncheckedRegTree with 5 elements"},
      {R"([[], [], 3, [1, 2, 3]])", "invalid length 4, expected struct UncheckedRegTree with 5 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree_error(c.text), c.error) << c.text;

  // Positions come with the reader's errors; extra array elements are the
  // reader's own syntax error.
  try {
    // Column 32 is the brace that closes the tree object, counted from 1: a missing field can only
    // be known once the object ends.
    trees_from(R"([{"nodes": [], "categories": []}])");
    ADD_FAILURE() << "no error";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(std::string(e.what()), "missing field `linear` at line 1 column 32");
  }
  EXPECT_THROW(tree_from(R"([[], [], null, [], null, 1])"), LorvaneError);
  // A list of trees must be an array; a bare object is refused.
  EXPECT_THROW(trees_from(R"({"nodes": []})"), LorvaneError);
}

}  // namespace
}  // namespace lorvane::tree
