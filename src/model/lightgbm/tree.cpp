/*
 * Converts the field map of one tree block into a `RegTree`. `convert_tree` takes the leaf count
 * n, reads every array at the length it implies, then writes the m = n - 1 split nodes followed by
 * the n leaves; `node_id` and `linear_leaves` rely on that layout. Numeric splits go through
 * `numeric_split`, which turns LightGBM's `v <= x` into `v < t`, while categorical splits draw on
 * the `CategorySets` read before the node loop. Faults are thrown as `TreeMessage`, and those
 * raised inside the node loop gain the node's number on the way out.
 */
#include "model/lightgbm/tree.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/foreign_text.h"
#include "text.h"

namespace lorvane::model::lightgbm {

namespace {

using tree::Node;
using tree::NodeId;
using tree::RegTree;

[[noreturn]] void tree_fail(std::string message) { throw TreeMessage{std::move(message)}; }

constexpr std::uint64_t kNodeLimit = std::uint64_t{1} << 31;
// 2^26 words of 32 bits cover categories 0 to 2^31 - 1, which keeps the category arithmetic in
// `expand_into` within 32 bits.
constexpr std::uint64_t kMaxSetWords = std::uint64_t{1} << 26;

// The band LightGBM treats as zero under `zero_as_missing`, as 32-bit bounds.
const float kZeroBandLow = std::bit_cast<float>(std::uint32_t{0x8554AD2E});
const float kZeroBandHigh = std::bit_cast<float>(std::uint32_t{0x0554AD2F});

// The smallest float strictly greater than `x`: `v <= x` and `v < t` then agree
// for every float v.
float float_above(double x) {
  const float rounded = static_cast<float>(x);
  // Rounding to nearest may already land above `x`: 0.1 becomes about 0.1000000015, which is the
  // answer. Positive infinity has no successor and is returned as it is, for `numeric_split` to
  // handle.
  if (static_cast<double>(rounded) > x || (std::isinf(rounded) && rounded > 0)) return rounded;
  // Zero needs its own case because stepping the bits of negative zero down by one would give a
  // NaN.
  if (rounded == 0.0f) return std::bit_cast<float>(std::uint32_t{1});
  // Neighbouring floats have neighbouring bit patterns, but for negative numbers a larger pattern
  // is further from zero, so moving up means subtracting. From 0.5 the step gives about
  // 0.50000006, from -0.5 about -0.49999997. The largest finite float steps to infinity.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(rounded);
  return std::bit_cast<float>(rounded > 0 ? bits + 1 : bits - 1);
}

// Maps a child reference to a position in `tree.nodes`. A reference of 0 or more is a split node
// and keeps its number; a negative one is the complement of a leaf number, and leaves start at
// position m. With m = 3 and n = 4, -1 is leaf 0 at position 3 and -2 is leaf 1 at position 4.
NodeId node_id(std::int64_t reference, std::size_t m, std::size_t n) {
  if (reference >= 0) {
    if (static_cast<std::uint64_t>(reference) < m && static_cast<std::uint64_t>(reference) < kNodeLimit)
      return static_cast<NodeId>(reference);
  } else {
    const std::uint64_t leaf = static_cast<std::uint64_t>(~reference);
    if (leaf < n && m + leaf < kNodeLimit) return static_cast<NodeId>(m + leaf);
  }
  tree_fail(format("child reference {} is out of range", reference));
}

// The tree's category sets as bitmaps. Set s owns the words from `boundaries[s]` up to but
// excluding `boundaries[s + 1]`; `used` records which sets a split has already taken.
struct CategorySets {
  std::vector<std::uint64_t> boundaries;
  std::vector<std::uint32_t> words;
  std::vector<bool> used;

  static CategorySets read(const FieldMap& fields) {
    CategorySets sets;
    const auto num_cat = scalar<std::uint64_t>(fields, "num_cat");
    if (!num_cat) tree_fail("missing `num_cat`");
    // `used` stays empty here, so a categorical split in such a tree fails the range check in
    // `expand_into`.
    if (*num_cat == 0) return sets;
    // The list holds one boundary more than there are sets, and `*num_cat + 1` would wrap to 0.
    if (*num_cat == std::numeric_limits<std::uint64_t>::max()) tree_fail("`num_cat` overflows");
    auto boundaries = array<std::uint64_t>(fields, "cat_boundaries", *num_cat + 1);
    if (!boundaries) tree_fail("missing `cat_boundaries`");
    sets.boundaries = std::move(*boundaries);
    // Starting at 0 and never descending makes the last boundary the total word count, so every
    // set's range lies inside `words`. Equal neighbours pass and describe an empty set, refused
    // once a split names it.
    bool ascending = sets.boundaries.front() == 0;
    for (std::size_t s = 1; ascending && s < sets.boundaries.size(); ++s)
      ascending = sets.boundaries[s - 1] <= sets.boundaries[s];
    if (!ascending) tree_fail("`cat_boundaries` does not ascend from 0");
    sets.words = required_array<std::uint32_t>(fields, "cat_threshold", sets.boundaries.back());
    for (std::size_t s = 0; s + 1 < sets.boundaries.size(); ++s)
      if (sets.boundaries[s + 1] - sets.boundaries[s] > kMaxSetWords)
        tree_fail("a categorical split has categories of 2^31 or more");
    sets.used.assign(*num_cat, false);
    return sets;
  }

  void expand_into(Node& node, std::vector<std::uint32_t>& categories, double x) {
    // For a categorical split the threshold is a set number, stored as a double. The negated
    // comparisons also catch NaN, and all of this must precede the cast to an integer.
    if (!(x >= 0.0) || x != std::trunc(x) || !(x < static_cast<double>(used.size())))
      tree_fail(format("categorical threshold {} names no category set", x));
    const auto s = static_cast<std::size_t>(x);
    // As each set is expanded at most once, `categories` cannot outgrow the number of bits in
    // `cat_threshold`.
    if (used[s]) tree_fail(format("category set {} is used by two splits", s));
    used[s] = true;
    const std::size_t begin = categories.size();
    // Categories come out in ascending order. A set with the words 5 and 2 yields 0 and 2 from the
    // first word and 32 + 1 = 33 from the second.
    for (std::uint64_t w = boundaries[s]; w < boundaries[s + 1]; ++w) {
      const std::uint32_t word = words[w];
      for (std::uint32_t bit = 0; bit < 32; ++bit)
        if (word >> bit & 1u) categories.push_back(static_cast<std::uint32_t>((w - boundaries[s]) * 32 + bit));
    }
    const std::size_t end = categories.size();
    if (begin == end) tree_fail(format("category set {} is empty", s));
    if (end > std::numeric_limits<std::uint32_t>::max()) tree_fail("too many categories");
    // The node keeps a half-open range into the category list shared by the whole tree.
    node.cat_begin = static_cast<std::uint32_t>(begin);
    node.cat_end = static_cast<std::uint32_t>(end);
  }
};

tree::LinearLeaves linear_leaves(const FieldMap& fields, std::size_t m, std::size_t n, std::size_t n_features) {
  const std::vector<double> constants = array<double>(fields, "leaf_const", n).value_or(std::vector<double>(n));
  // Number of coefficients per leaf; zeros when the field is absent, which leaves each leaf with
  // its constant alone.
  const std::vector<std::uint64_t> terms =
      array<std::uint64_t>(fields, "num_features", n).value_or(std::vector<std::uint64_t>(n));
  std::uint64_t total = 0;
  for (const std::uint64_t count : terms) {
    // Comparing with the remaining room avoids overflow in the sum itself, and the bound lets each
    // running total below fit a 32-bit offset.
    if (count > 4294967295u - total) tree_fail("`num_features` overflows");
    total += count;
  }
  std::vector<std::int64_t> features;
  std::vector<double> coeffs;
  if (total > 0) {
    auto read_features = array<std::int64_t>(fields, "leaf_features", total);
    if (!read_features) tree_fail("missing `leaf_features`");
    auto read_coeffs = array<double>(fields, "leaf_coeff", total);
    if (!read_coeffs) tree_fail("missing `leaf_coeff`");
    features = std::move(*read_features);
    coeffs = std::move(*read_coeffs);
  }
  for (const double v : constants)
    if (!std::isfinite(v)) tree_fail("a linear leaf coefficient is not finite");
  for (const double v : coeffs)
    if (!std::isfinite(v)) tree_fail("a linear leaf coefficient is not finite");
  const std::uint64_t feature_limit = std::min<std::uint64_t>(n_features, std::uint64_t{1} << 32);
  tree::LinearLeaves out;
  out.features.reserve(features.size());
  for (const std::int64_t f : features) {
    // A negative feature turns into a huge unsigned value and fails the same test.
    if (static_cast<std::uint64_t>(f) >= feature_limit) tree_fail(format("linear leaf feature {} is out of range", f));
    out.features.push_back(static_cast<std::uint32_t>(f));
  }
  // Offsets are indexed by node position, so the m split nodes get empty ranges ahead of the
  // leaves. With m = 2 and leaf counts 1, 0, 2 the list is 0, 0, 0, 1, 1, 3: leaf 2 is node 4 and
  // owns entries 1 and 2.
  out.offsets.assign(m + 1, 0);
  std::uint64_t running = 0;
  for (const std::uint64_t count : terms) {
    running += count;
    out.offsets.push_back(static_cast<std::uint32_t>(running));
  }
  // Padded with m zeros for the same reason: leaf j has its intercept at m + j.
  out.intercepts.assign(m, 0.0);
  out.intercepts.insert(out.intercepts.end(), constants.begin(), constants.end());
  out.coeffs = std::move(coeffs);
  return out;
}

}  // namespace

// Gives the strict threshold, the side for missing values, and whether the caller must exchange
// the children. `convert_tree` refuses missing type 3 beforehand, so for its calls the last branch
// means type 1, zero as missing.
NumericSplit numeric_split(std::uint32_t missing_type, bool default_left_bit, double x) {
  if (std::isnan(x)) tree_fail("threshold is NaN");
  float t = float_above(x);
  bool default_left = false;
  if (missing_type == 0) {
    // Missing values follow zero here, so they go left exactly when `0 < t`: at x = 0.5 they go
    // left, at x = -1 right.
    default_left = t > 0.0f;
  } else if (missing_type == 2) {
    default_left = default_left_bit;
  } else {
    default_left = default_left_bit;
    if (default_left_bit) {
      // Zeros go left, so `t` must not lie below the band. At x = -1, zeros and values up to -1
      // would go left but -0.5 right, which no single cut gives. A `t` inside the band is raised
      // to its upper end, so that the whole band goes left.
      if (!(t >= kZeroBandLow)) tree_fail(format("zero_as_missing split at {} sends zeros {} while values on both "
                                                 "sides of zero go the other way, which a threshold cannot express",
                                                 x, "left"));
      t = std::max(t, kZeroBandHigh);
    } else {
      // The mirror case: at x = 5 zeros would go right while 1 and -1 go left. A `t` inside the
      // band drops to its lower end, which sends the whole band right.
      if (!(t <= kZeroBandHigh)) tree_fail(format("zero_as_missing split at {} sends zeros {} while values on both "
                                                  "sides of zero go the other way, which a threshold cannot express",
                                                  x, "right"));
      t = std::min(t, kZeroBandLow);
    }
  }
  // An infinite `t` sends every finite value left. To keep the condition finite, it becomes a test
  // that no finite value passes, with the children exchanged; the default side is inverted so that
  // missing values still reach the same child.
  if (std::isinf(t)) return {std::numeric_limits<float>::lowest(), !default_left, true};
  return {t, default_left, false};
}

RegTree convert_tree(const FieldMap& fields, std::size_t n_features) {
  const auto num_leaves = scalar<std::uint64_t>(fields, "num_leaves");
  if (!num_leaves) tree_fail("missing `num_leaves`");
  if (*num_leaves == 0) tree_fail("`num_leaves` is 0");
  const std::uint64_t n = *num_leaves;
  const std::uint64_t m = n - 1;

  auto leaf_values = array<double>(fields, "leaf_value", n);
  if (!leaf_values) tree_fail("missing `leaf_value`");
  const std::vector<float> leaf_counts = counts(fields, "leaf_count", n);
  // LightGBM writes no hessian sum for a tree that is a single leaf (a stage
  // that found no split): an empty `leaf_weight` there is read as absent.
  if (!(n == 1 && lists_nothing(fields, "leaf_weight"))) array<double>(fields, "leaf_weight", n);

  std::vector<std::int64_t> split_feature, decision_type, left_child, right_child;
  std::vector<double> threshold;
  if (n > 1) {
    split_feature = required_array<std::int64_t>(fields, "split_feature", m);
    threshold = required_array<double>(fields, "threshold", m);
    // Without this field every split is numeric with missing type 0.
    decision_type = array<std::int64_t>(fields, "decision_type", m).value_or(std::vector<std::int64_t>(m));
    left_child = required_array<std::int64_t>(fields, "left_child", m);
    right_child = required_array<std::int64_t>(fields, "right_child", m);
  }
  const std::vector<float> split_gain = array<float>(fields, "split_gain", m).value_or(std::vector<float>(m));
  const std::vector<float> internal_counts = counts(fields, "internal_count", m);
  // These values are not stored; the reads serve only to let the accessors reject malformed
  // entries.
  array<double>(fields, "internal_value", m);
  array<double>(fields, "internal_weight", m);
  scalar<double>(fields, "shrinkage");
  CategorySets sets = CategorySets::read(fields);

  RegTree tree;
  // `node_id` gives absolute positions, so the first split node must land at index 0 whatever a
  // new tree holds.
  tree.nodes.clear();
  tree.nodes.reserve(m + n);
  const std::uint64_t feature_limit = std::min<std::uint64_t>(n_features, std::uint64_t{1} << 32);
  for (std::size_t k = 0; k < m; ++k) {
    try {
      Node node;
      if (static_cast<std::uint64_t>(split_feature[k]) >= feature_limit)
        tree_fail(format("split feature {} is out of range", split_feature[k]));
      node.split_feature = static_cast<std::uint32_t>(split_feature[k]);
      // Bit 0 marks a categorical split, bit 1 sends missing values left, and bits 2 and 3 hold
      // the missing type. A value of 10 is thus numeric, default left, missing type 2. Negative
      // values also fail this test, through the cast.
      if (static_cast<std::uint64_t>(decision_type[k]) > 15)
        tree_fail(format("unknown decision_type {}", decision_type[k]));
      const auto decision = static_cast<std::uint32_t>(decision_type[k]);
      node.left = node_id(left_child[k], m, n);
      node.right = node_id(right_child[k], m, n);
      // The sample count takes the place of the hessian sum, here and for the leaves.
      node.sum_hess = internal_counts[k];
      node.split_gain = split_gain[k];
      node.leaf_value = 0.0f;
      if (decision & 1u) {
        sets.expand_into(node, tree.categories, threshold[k]);
        node.default_left = false;
        node.is_categorical = true;
      } else {
        const std::uint32_t missing_type = (decision >> 2) & 3u;
        if (missing_type == 3) tree_fail("unknown missing type 3");
        const NumericSplit split = numeric_split(missing_type, (decision & 2u) != 0, threshold[k]);
        node.split_cond = split.split_cond;
        node.default_left = split.default_left;
        if (split.swap) std::swap(node.left, node.right);
      }
      tree.nodes.push_back(node);
    } catch (TreeMessage& message) {
      message.text = format("node {}: {}", k, message.text);
      throw;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    // Checked after narrowing, since a finite double such as 1e300 does not fit a float.
    const float value = static_cast<float>((*leaf_values)[j]);
    if (!std::isfinite(value)) tree_fail(format("leaf {} value {} is not a finite f32", j, (*leaf_values)[j]));
    Node leaf;
    leaf.leaf_value = value;
    leaf.sum_hess = leaf_counts[j];
    tree.nodes.push_back(leaf);
  }
  const auto is_linear = scalar<std::uint8_t>(fields, "is_linear");
  if (is_linear && *is_linear > 1) tree_fail(format("`is_linear` is {}", static_cast<unsigned>(*is_linear)));
  // Runs only for a flag of 1; when the flag is absent or 0, `tree.linear` keeps its initial
  // state.
  if (is_linear && *is_linear == 1) tree.linear = linear_leaves(fields, m, n, n_features);
  return tree;
}

}  // namespace lorvane::model::lightgbm
