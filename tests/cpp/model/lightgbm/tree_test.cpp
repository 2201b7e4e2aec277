/*
 * Checks how one LightGBM tree, given as its text fields, becomes a RegTree. Most tests build a
 * field map with fields_of, change a field and pass it to convert_tree for a model of 3 features;
 * numeric_split is also tested directly. A refusal arrives as a TreeMessage without the tree's
 * number, and tree_message turns it into text. Split nodes come first in the converted tree and
 * leaves follow, which the expected node numbers and linear offsets rely on.
 */
#include "model/lightgbm/tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "model/lightgbm/lightgbm_fixture.h"

namespace lorvane::model::lightgbm {
namespace {

// Returns the refusal's text, or "no message" if the body completes, so accepted input can be
// checked the same way. Other exceptions pass through and fail the test.
std::string tree_message(auto&& body) {
  try {
    body();
  } catch (const TreeMessage& message) {
    return message.text;
  }
  return "no message";
}

// Splits `key=value` lines into a map and lets a later line replace an earlier one with the same
// key. The entries are made from views into `text`, so callers keep that string alive for as long
// as they use the map.
FieldMap fields_of(const std::string& text) {
  FieldMap out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t equals = line.find('=');
    out[line.substr(0, equals)] = line.substr(equals + 1);
    // The last line may lack a newline; removing the whole rest then ends the loop, since npos + 1
    // would wrap to 0 and loop forever.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

TEST(LightgbmTree, NumericSplits) {
  const float above_half = std::nextafter(0.5f, 1.0f);
  // LightGBM sends values up to and including the threshold left, while the converted split tests
  // for strictly less, so 0.5 becomes the next float above it. With missing code 0, NaN follows
  // zero: right at -1.0, left at 0.0, whatever the flag says. No finite float lies above 1e300, so
  // the children are swapped and the condition set to the lowest float, which sends finite values
  // and NaN to the original left child.
  const struct {
    std::uint32_t missing;
    bool default_left;
    double threshold;
    float cond;
    bool left;
    bool swap;
  } cases[] = {
      {2, true, 0.5, above_half, true, false},
      {2, false, 0.5, above_half, false, false},
      {0, true, -1.0, std::nextafter(-1.0f, 0.0f), false, false},
      {0, false, 0.0, std::bit_cast<float>(std::uint32_t{1}), true, false},
      {1, true, -1e-36, std::bit_cast<float>(std::uint32_t{0x0554AD2F}), true, false},
      {1, false, -1.0, std::nextafter(-1.0f, 0.0f), false, false},
      {2, true, 1e300, std::numeric_limits<float>::lowest(), false, true},
  };
  for (const auto& c : cases) {
    const NumericSplit split = numeric_split(c.missing, c.default_left, c.threshold);
    EXPECT_EQ(split.split_cond, c.cond) << c.threshold;
    EXPECT_EQ(split.default_left, c.left) << c.threshold;
    EXPECT_EQ(split.swap, c.swap) << c.threshold;
  }
  // Zeros would go left while values between -2 and 0, and those above 0, go right; one cut cannot
  // separate zero from both neighbours.
  EXPECT_EQ(tree_message([] { numeric_split(1, true, -2.0); }),
            "zero_as_missing split at -2 sends zeros left while values on both sides of zero go the other way, which "
            "a threshold cannot express");
  EXPECT_EQ(tree_message([] { numeric_split(1, false, 2.0); }).substr(0, 46),
            "zero_as_missing split at 2 sends zeros right w");
  EXPECT_EQ(tree_message([] { numeric_split(2, false, std::nan("")); }), "threshold is NaN");
}

TEST(LightgbmTree, ConvertedNodes) {
  // Child -1 means leaf 0 and -2 means leaf 1. The single split takes node 0, so the leaves land
  // at nodes 1 and 2, and the recorded counts 7 and 3 become their sum_hess.
  const tree::RegTree stump = convert_tree(fields_of(testing::stump_fields()), 3);
  ASSERT_EQ(stump.nodes.size(), 3u);
  EXPECT_EQ(stump.nodes[0].left, 1);
  EXPECT_EQ(stump.nodes[0].right, 2);
  EXPECT_EQ(stump.nodes[0].sum_hess, 7.0f);
  EXPECT_EQ(stump.nodes[2].leaf_value, 2.25f);
  EXPECT_EQ(stump.nodes[1].sum_hess, 3.0f);

  const tree::RegTree leaf = convert_tree(fields_of("num_leaves=1\nnum_cat=0\nleaf_value=0.5"), 3);
  EXPECT_EQ(leaf.nodes.size(), 1u);
  EXPECT_EQ(tree_message([] { convert_tree(fields_of("num_leaves=1\nnum_cat=0\nleaf_value=0.5\nsplit_gain=1"), 3); }),
            "`split_gain` has 1 entries, expected 0");
  // LightGBM writes a single leaf's `leaf_weight` empty; one entry is read too,
  // and any other count, or an empty list under more leaves, is still refused.
  for (const char* weights : {"", " ", "2"})
    EXPECT_EQ(convert_tree(fields_of(std::string("num_leaves=1\nnum_cat=0\nleaf_value=0.5\nleaf_weight=") + weights), 3)
                  .nodes[0]
                  .leaf_value,
              0.5f);
  EXPECT_EQ(tree_message([] { convert_tree(fields_of("num_leaves=1\nnum_cat=0\nleaf_value=0.5\nleaf_weight=1 2"), 3); }),
            "`leaf_weight` has 2 entries, expected 1");
  EXPECT_EQ(tree_message([] { convert_tree(fields_of(testing::stump_fields() + "leaf_weight="), 3); }),
            "`leaf_weight` has 0 entries, expected 2");

  // Set 1 holds categories 0, 3 and 33; the split names it by its threshold.
  const std::string categorical =
      "num_leaves=2\nnum_cat=2\nsplit_feature=1\nthreshold=1\ndecision_type=1\nleft_child=-1\nright_child=-2\n"
      "leaf_value=1 2\ncat_boundaries=0 1 3\ncat_threshold=4 9 2";
  const tree::RegTree sets = convert_tree(fields_of(categorical), 3);
  EXPECT_TRUE(sets.nodes[0].is_categorical);
  EXPECT_FALSE(sets.nodes[0].default_left);
  EXPECT_EQ(sets.categories, (std::vector<std::uint32_t>{0, 3, 33}));
}

TEST(LightgbmTree, Messages) {
  const std::string base = testing::stump_fields();
  const auto with = [&](const std::string& key, const std::string& value) {
    FieldMap fields = fields_of(base);
    // Holds the replacement text beyond this line, so the map entry can refer to it during
    // conversion. A later push_back may move older strings, but the maps that used them are gone
    // by then.
    static std::vector<std::string> keep;
    keep.push_back(value);
    fields[key] = keep.back();
    return tree_message([&] { convert_tree(fields, 3); });
  };
  EXPECT_EQ(with("split_feature", "3"), "node 0: split feature 3 is out of range");
  EXPECT_EQ(with("split_feature", "-1"), "node 0: split feature -1 is out of range");
  EXPECT_EQ(with("decision_type", "16"), "node 0: unknown decision_type 16");
  // The missing type sits above the two lowest bits: 12 >> 2 is 3, one more than the highest known
  // type, whereas the fixture's 8 gives 2.
  EXPECT_EQ(with("decision_type", "12"), "node 0: unknown missing type 3");
  // Two leaves allow -1 and -2, and one split allows only node 0, so -3 and 1 are each the first
  // reference out of range.
  EXPECT_EQ(with("right_child", "-3"), "node 0: child reference -3 is out of range");
  EXPECT_EQ(with("left_child", "1"), "node 0: child reference 1 is out of range");
  EXPECT_EQ(with("leaf_value", "1e39 1"), "leaf 0 value 1000000000000000000000000000000000000000 is not a finite f32");
  EXPECT_EQ(with("num_leaves", "0"), "`num_leaves` is 0");
  EXPECT_EQ(with("is_linear", "2"), "`is_linear` is 2");
  EXPECT_EQ(with("leaf_count", "1 -1"), "`leaf_count` holds a negative count");
  EXPECT_EQ(with("threshold", "nan"), "node 0: threshold is NaN");
  // This is the largest finite f32, so it is still accepted, unlike 1e39 above.
  EXPECT_EQ(with("leaf_value", "3.4028234663852886e38 1"), "no message");

  // Both splits have threshold 0 and so name the same set. An empty set is reported at node 0,
  // before the reuse at node 1 is reached.
  const std::string categorical =
      "num_leaves=3\nsplit_feature=1 1\nthreshold=0 0\ndecision_type=1 1\nleft_child=1 -1\nright_child=-2 -3\n"
      "leaf_value=1 2 3\n";
  const auto sets = [&](const std::string& extra) {
    const std::string text = categorical + extra;
    return tree_message([&] { convert_tree(fields_of(text), 3); });
  };
  EXPECT_EQ(sets("num_cat=2\ncat_boundaries=0 2 1\ncat_threshold=1"), "`cat_boundaries` does not ascend from 0");
  EXPECT_EQ(sets("num_cat=1\ncat_boundaries=0 1\ncat_threshold=1"), "node 1: category set 0 is used by two splits");
  EXPECT_EQ(sets("num_cat=1\ncat_boundaries=0 1\ncat_threshold=0"), "node 0: category set 0 is empty");
  EXPECT_EQ(sets("cat_boundaries=0 1\ncat_threshold=0"), "missing `num_cat`");
  EXPECT_EQ(sets("num_cat=0"), "node 0: categorical threshold 0 names no category set");
}

TEST(LightgbmTree, LinearLeaves) {
  const std::string text = testing::stump_fields() +
                           "leaf_const=0.5 -1\nnum_features=2 0\nleaf_features=0 2\nleaf_coeff=1.5 -2";
  FieldMap fields = fields_of(text);
  fields["is_linear"] = "1";
  const tree::RegTree tree = convert_tree(fields, 3);
  ASSERT_TRUE(tree.linear);
  // Node 0 is a split and has no terms, leaf 0 at node 1 owns entries 0 to 2, and leaf 1 at node 2
  // has none. The split's intercept is filled with 0 to keep one entry per node.
  EXPECT_EQ(tree.linear->offsets, (std::vector<std::uint32_t>{0, 0, 2, 2}));
  EXPECT_EQ(tree.linear->intercepts, (std::vector<double>{0, 0.5, -1}));
  EXPECT_EQ(tree.linear->features, (std::vector<std::uint32_t>{0, 2}));
  fields["leaf_features"] = "0 3";
  EXPECT_EQ(tree_message([&] { convert_tree(fields, 3); }), "linear leaf feature 3 is out of range");
  // Puts the valid features back, so that the infinite coefficient is the one fault left.
  fields["leaf_features"] = "0 2";
  fields["leaf_coeff"] = "inf 1";
  EXPECT_EQ(tree_message([&] { convert_tree(fields, 3); }), "a linear leaf coefficient is not finite");
}

}  // namespace
}  // namespace lorvane::model::lightgbm
