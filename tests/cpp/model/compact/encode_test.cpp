/*
 * Checks the compact encoder from two sides: whole files are compared byte for byte with streams
 * written out by hand, and the converted model's tables, widths and layouts are inspected
 * directly. `model_of`, `numeric_stump` and `chain` build small models whose encoding can be
 * worked out on paper, and `HeaderFields` and `Bits` spell that encoding. The header comes first
 * and sets the widths of later fields; dictionaries, leaf values and trees follow in that order. A
 * change of field order or width therefore breaks several expected streams at once.
 */
#include "model/compact/encode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <vector>

#include "model/compact/compact_fixture.h"
#include "model/io.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "model/sections.h"
#include "objective/objective.h"
#include "thrown.h"

namespace lorvane::model::compact {
namespace {

using testing::Bits;
using testing::compact_file;
using testing::HeaderFields;
using tree::RegTree;
using tree::SplitSpec;

// The base score 0.5 is what `HeaderFields` writes when none is given, so the hand-written headers
// need not name it. Validation runs last, once the feature count and the trees are both set.
BoostedModel model_of(std::vector<RegTree> trees, std::size_t n_features = 1) {
  BoostedModel model(model::testing::squared_error());
  model.base_score = {0.5f};
  model.n_features = n_features;
  model.set_trees(std::move(trees));
  model.validate_structure();
  return model;
}

// Values below `threshold` reach `left`, the others `right`. The defaults, leaves -1 and 1 with
// missing values left, are the ones the dictionary streams spell out.
RegTree numeric_stump(float threshold, bool default_left = true, std::uint32_t feature = 0, float left = -1.0f,
                      float right = 1.0f) {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(feature, default_left, threshold), left, 1.0f, right, 1.0f);
  return tree;
}

// A chain: each split's left child is a leaf, its right child the next split.
RegTree chain(std::size_t depth, float first_leaf = 10.0f, std::uint32_t features = 1) {
  // `chain(4)` has thresholds 1 to 4 and leaves 10, 20, 30, 40 and 50 from top to bottom: one leaf
  // for each split and one more at the end.
  RegTree tree;
  tree::NodeId at = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    const float leaf = first_leaf * static_cast<float>(level + 1);
    // Only the first split sends missing values left, so a chain of two or more splits mixes the
    // directions. The value given to the right child lasts only at the final level, where that
    // child stays a leaf.
    const auto [left, right] = tree.expand(at, SplitSpec::numeric(static_cast<std::uint32_t>(level % features),
                                                                  level == 0, static_cast<float>(level + 1)),
                                           leaf, 1.0f, first_leaf * static_cast<float>(depth + 1), 1.0f);
    (void)left;
    at = right;
  }
  return tree;
}

TEST(CompactEncode, ModelWithoutTreesIsTheHeaderAlone) {
  BoostedModel model = model_of({}, 3);
  Bits stream = HeaderFields{.n_features = 3}.write();
  // Pins the header's size on its own, so a changed field width in the fixture shows here before
  // the whole files are compared.
  ASSERT_EQ(stream.bits.size(), 239U);
  EXPECT_EQ(encode(model), compact_file(stream));
  const CompactModel compact = to_compact(model);
  EXPECT_EQ(compact.num_trees(), 0U);
  EXPECT_EQ(compact.widths().mode, 0U);
}

TEST(CompactEncode, LoneLeafIsADepthZeroHeapOfNoBits) {
  BoostedModel model = model_of({model::testing::leaf(2.0f)});
  Bits stream = HeaderFields{.n_trees = 1, .leaves = 1}.write();
  stream.f32(2.0f);
  stream.add(0, 1).add(1, 1);  // heap, depth in 0 bits, complete; its leaf index takes 0 bits
  EXPECT_EQ(encode(model), compact_file(stream));
}

struct DictionaryCase {
  std::vector<float> thresholds;  // one stump per threshold, in this order
  // 0 is unsigned, 1 signed in two's complement, 2 floating point. A width code w means 2^w bits
  // per value, so code 4 is 16 bits.
  std::uint64_t value_type;
  std::uint64_t width_code;
  std::vector<std::uint64_t> stored;   // the dictionary as stored, ascending in total order
  std::vector<std::uint64_t> indices;  // each stump's threshold index
};

// Each case's file is written out by hand: one feature, stumps sending missing
// values left with leaves -1 and 1, each a complete heap of depth 1.
TEST(CompactEncode, DictionariesTakeTheNarrowestExactForm) {
  // The narrowest width that holds every threshold exactly wins, and at equal width an integer
  // form comes before a float. 40000 and -40000 overflow signed 16-bit integers but are exact
  // halves. 65536 is above the largest half, 65504, so it takes 32 bits, as an unsigned integer.
  // -0.0 has no integer form and is stored as a float.
  const DictionaryCase cases[] = {
      {{1.0f, 0.0f}, 0, 0, {0, 1}, {1, 0}},
      {{0.0f, -1.0f}, 1, 0, {1, 0}, {1, 0}},
      {{0.5f}, 2, 4, {0x3800}, {0}},
      {{0.1f}, 2, 5, {std::bit_cast<std::uint32_t>(0.1f)}, {0}},
      {{40000.0f, -40000.0f}, 2, 4, {0xF8E2, 0x78E2}, {1, 0}},
      {{65536.0f}, 0, 5, {65536}, {0}},
      {{-0.0f}, 2, 4, {0x8000}, {0}},
      {{0.0f, -0.0f}, 2, 4, {0x8000, 0x0000}, {1, 0}},
      {{200.0f, 3.0f}, 0, 3, {3, 200}, {1, 0}},
      {{-129.0f}, 1, 4, {0xFF7F}, {0}},
      {{6.0f, -5.0f, 6.0f}, 1, 2, {0xB, 0x6}, {1, 0, 1}},
      {{1e-7f}, 2, 5, {std::bit_cast<std::uint32_t>(1e-7f)}, {0}},
      {{std::bit_cast<float>(0x33800000U)}, 2, 4, {0x0001}, {0}},  // 2^-24, the smallest subnormal half
      {{std::bit_cast<float>(0x34400000U)}, 2, 4, {0x0003}, {0}},  // 3 × 2^-24, a subnormal half
      {{std::bit_cast<float>(0x33C00000U)}, 2, 5, {0x33C00000U}, {0}},  // 3 × 2^-25 is no half
  };
  for (const DictionaryCase& c : cases) {
    std::vector<RegTree> trees;
    // Repeated thresholds still make a stump each: 6, -5, 6 gives three trees but a dictionary of
    // two items, with index 1 used twice.
    for (const float threshold : c.thresholds) trees.push_back(numeric_stump(threshold));
    const std::size_t size = c.stored.size();
    // Enough bits for the largest index, size - 1: none for one item, 1 for two.
    const int threshold_bits = size <= 1 ? 0 : std::bit_width(size - 1);
    // The tree count has to be read here, before `trees` is moved into the model further down.
    Bits stream = HeaderFields{.n_trees = trees.size(), .entries = 1, .max_dictionary = size, .leaves = 2,
                               .depth_width = 1}
                      .write();
    stream.add(c.value_type, 2).add(c.width_code, 3).add(size - 1, threshold_bits);
    // Values go in as raw patterns of the chosen width, for example -5 in 4 bits as 0xB.
    for (const std::uint64_t value : c.stored) stream.add(value, 1 << c.width_code);
    stream.f32(-1.0f).f32(1.0f);
    for (const std::uint64_t index : c.indices) {
      // Layout bit, depth 1, complete; the split's threshold index; leaves 0 and 1.
      stream.add(0, 1).add(1, 1).add(1, 1).add(index, threshold_bits).add(0, 1).add(1, 1);
    }
    const BoostedModel model = model_of(std::move(trees));
    EXPECT_EQ(encode(model), compact_file(stream)) << "first threshold " << c.thresholds[0];
    const CompactModel compact = to_compact(model);
    ASSERT_EQ(compact.features().size(), 1U);
    EXPECT_EQ(compact.features()[0].value_type, c.value_type);
    EXPECT_EQ(compact.features()[0].width_code, c.width_code);
  }
}

TEST(CompactEncode, SparseDeepTreeTakesThePreorderLayout) {
  // Chain of depth 4 with mixed default directions: heap 4 × 15 + 3 × 16 = 108
  // bits against preorder 9 × 8 = 72.
  const BoostedModel model = model_of({chain(4)});
  // No heap tree appears, so the depth field keeps 0 bits. The node count is stored less one, and
  // 9 - 1 = 8 takes 4 bits. Mode 2 gives each split its own default bit.
  Bits stream = HeaderFields{.n_trees = 1, .mode = 2, .entries = 1, .max_dictionary = 4, .leaves = 5,
                             .count_width = 4}
                    .write();
  // The largest threshold, 4, needs 3 bits as an unsigned number, but widths are powers of two, so
  // each value takes 4.
  stream.add(0, 2).add(2, 3).add(3, 2);  // unsigned, 4-bit values, size 4
  stream.add(1, 4).add(2, 4).add(3, 4).add(4, 4);
  for (const float leaf : {10.0f, 20.0f, 30.0f, 40.0f, 50.0f}) stream.f32(leaf);
  stream.add(1, 1).add(8, 4);  // preorder, 9 nodes
  // Slots of 1 + max(3, 2 + 1 + 4) = 8 bits: a split is leaf bit 0, threshold
  // index, default bit, right-child offset 2; a leaf is leaf bit 1, its index.
  const auto split = [&](std::uint64_t threshold, bool default_left) {
    stream.add(0, 1).add(threshold, 2).add(default_left ? 1 : 0, 1).add(2, 4);
  };
  const auto leaf = [&](std::uint64_t index) { stream.add(1, 1).add(index, 3).zeros(4); };
  // In preorder a split's left child is the next slot. Here that child is a leaf, so each right
  // child lies two slots on. The comma operator runs these calls from left to right, which keeps
  // the bits in order.
  split(0, true), leaf(0), split(1, false), leaf(1), split(2, false), leaf(2), split(3, false), leaf(3), leaf(4);
  EXPECT_EQ(encode(model), compact_file(stream));
}

TEST(CompactEncode, LayoutChoices) {
  // Heap and preorder take 90 bits each for this chain of depth 4 (one leaf
  // value, five split bits): the tie goes to the heap.
  RegTree tied = chain(4, 0.0f, 3);
  // One shared leaf value brings the leaf index down to 0 bits, which the tie below depends on.
  for (tree::Node& node : tied.nodes) node.leaf_value = 1.0f;
  RegTree extra;  // a fourth feature and two more thresholds on feature 0
  extra.expand(0, SplitSpec::numeric(3, true, 0.5f), 1.0f, 1.0f, 1.0f, 1.0f);
  extra.expand(1, SplitSpec::numeric(0, false, 7.0f), 1.0f, 1.0f, 1.0f, 1.0f);
  extra.expand(2, SplitSpec::numeric(0, false, 8.0f), 1.0f, 1.0f, 1.0f, 1.0f);
  const CompactModel tie = to_compact(model_of({tied.clone(), std::move(extra)}, 4));
  // Four features take 2 bits, feature 0's thresholds {1, 4, 7, 8} take 2 and the mixed defaults
  // 1, which makes 5. The heap then costs 15 × (1 + 5) + 16 × 0 = 90 bits and the preorder form 9
  // × (1 + 5 + 4) = 90. If this assertion or the next fails, the trees no longer tie.
  ASSERT_EQ(tie.widths().split_bits(), 5U);
  ASSERT_EQ(tie.leaf_values().size(), 1U);
  EXPECT_EQ(tie.layouts()[0].preorder, 0);
  // For a heap `count` is the depth, for a preorder tree the number of nodes: the deep chain's 25
  // splits and 26 leaves give 51.
  EXPECT_EQ(tie.layouts()[0].count, 4U);
  EXPECT_EQ(tie.layouts()[0].complete, 0);

  // Depth 25 is always preorder, however the bits compare; depth 24 may be a heap.
  const CompactModel deep = to_compact(model_of({chain(25), chain(3)}));
  EXPECT_EQ(deep.layouts()[0].preorder, 1);
  EXPECT_EQ(deep.layouts()[0].count, 51U);

  // A tree with all leaves at one depth is a complete heap; one leaf higher up
  // makes it incomplete.
  RegTree full = numeric_stump(0.5f);
  // Nodes 1 and 2 are the root's left and right children. Splitting both puts all four leaves at
  // depth 2.
  full.expand(1, SplitSpec::numeric(0, true, 0.25f), 1.0f, 1.0f, 2.0f, 1.0f);
  full.expand(2, SplitSpec::numeric(0, true, 0.75f), 3.0f, 1.0f, 4.0f, 1.0f);
  RegTree partial = numeric_stump(0.5f);
  // Only the right child is split, so a leaf at depth 1 stands beside two at depth 2.
  partial.expand(2, SplitSpec::numeric(0, true, 0.75f), 3.0f, 1.0f, 4.0f, 1.0f);
  const CompactModel heaps = to_compact(model_of({std::move(full), std::move(partial)}));
  EXPECT_EQ(heaps.layouts()[0].preorder, 0);
  EXPECT_EQ(heaps.layouts()[0].complete, 1);
  EXPECT_EQ(heaps.layouts()[1].preorder, 0);
  EXPECT_EQ(heaps.layouts()[1].complete, 0);
}

TEST(CompactEncode, DefaultDirectionModes) {
  // Mode 0 sends all missing values left, 1 sends them right, and 2 stores a default bit in each
  // split. A model without splits has no direction to record and takes 0.
  const struct {
    std::vector<bool> default_left;
    std::uint32_t mode;
  } cases[] = {{{true, true}, 0}, {{false, false}, 1}, {{true, false}, 2}, {{}, 0}};
  for (const auto& c : cases) {
    std::vector<RegTree> trees;
    for (std::size_t i = 0; i < c.default_left.size(); ++i) trees.push_back(numeric_stump(0.5f, c.default_left[i]));
    // A lone leaf serves the empty list: the model then has a tree but no split.
    if (trees.empty()) trees.push_back(model::testing::leaf(1.0f));
    const CompactModel compact = to_compact(model_of(std::move(trees)));
    EXPECT_EQ(compact.widths().mode, c.mode);
    EXPECT_EQ(compact.widths().default_bits, c.mode == 2 ? 1U : 0U);
  }
}

TEST(CompactEncode, LeafValuesAreDistinctBitPatterns) {
  // 0.0 and -0.0 compare equal as floats, so a table keyed by value would merge them. The second
  // stump swaps the two and adds nothing new; 0.0 was seen first and keeps index 0.
  const CompactModel compact = to_compact(model_of({numeric_stump(0.5f, true, 0, 0.0f, -0.0f),
                                                    numeric_stump(0.5f, true, 0, -0.0f, 0.0f)}));
  ASSERT_EQ(compact.leaf_values().size(), 2U);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(compact.leaf_values()[1]), 0x80000000U);
}

TEST(CompactEncode, ManyLeafValuesKeepTheirFirstSeenOrderAndIndices) {
  // Thousands of values, some seen again, so that the table's slots collide.
  std::vector<RegTree> trees;
  std::vector<std::uint32_t> expected;
  std::set<std::uint32_t> seen;
  for (std::size_t t = 0; t < 3000; ++t) {
    // Left values repeat from tree 1700 on, while the right ones are negative and all distinct.
    // The 6000 leaves therefore hold 1700 + 3000 = 4700 different values.
    const float left = static_cast<float>(t % 1700) * 0.25f;
    const float right = -static_cast<float>(t) - 0.5f;
    trees.push_back(numeric_stump(0.5f, true, 0, left, right));
    for (const float value : {left, right}) {
      const auto bits = std::bit_cast<std::uint32_t>(value);
      // `insert` reports true only for a pattern not seen before, so `expected` keeps first-seen
      // order, each tree's left leaf before its right.
      if (seen.insert(bits).second) expected.push_back(bits);
    }
  }
  const BoostedModel model = model_of(std::move(trees));
  const CompactModel compact = to_compact(model);
  std::vector<std::uint32_t> stored;
  for (const float value : compact.leaf_values()) stored.push_back(std::bit_cast<std::uint32_t>(value));
  EXPECT_EQ(stored, expected);
  // Every leaf reads back its own value: both sides of every split.
  const data::DMatrix data = data::DMatrix::from_dense_vec({0.0f, 1.0f}, 2, 1);
  const Margins full = predict_margin(model, data, Iterations::default_range());
  const Margins mine = compact.predict_margin(data);
  ASSERT_EQ(mine.values.size(), 2U);
  for (std::size_t r = 0; r < 2; ++r) {
    // Each margin sums 3000 leaves, and comparing bits demands the same rounding as the full
    // model's walk.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(mine.values[r]), std::bit_cast<std::uint32_t>(full.values[r])) << r;
  }
}

TEST(CompactEncode, ObjectiveSectionsOnlyOffTheDefaults) {
  // Counts the metadata sections of an encoded file: the length at byte 5 bounds the table, which
  // starts at byte 9. The predicate accepts every name, so no section is refused as unknown.
  auto sections_of = [](const BoostedModel& model) {
    const Bytes bytes = encode(model);
    const std::uint32_t length = le::load<std::uint32_t>(bytes.data() + 5);
    const Sections sections =
        Sections::parse(ByteView(bytes).subspan(9, length), [](std::string_view) { return true; });
    return sections.entries().size();
  };
  BoostedModel plain = model_of({numeric_stump(0.5f)});
  EXPECT_EQ(sections_of(plain), 4U);
  BoostedModel weighted(model::testing::squared_error(2.0));
  weighted.base_score = {0.5f};
  weighted.n_features = 1;
  weighted.set_trees({numeric_stump(0.5f)});
  // One objective argument off its default brings in eleven more sections, not just a single one
  // for that argument.
  EXPECT_EQ(sections_of(weighted), 4U + 11U);
  weighted.max_delta_step = 0.0;
  EXPECT_EQ(to_compact(weighted).meta().objective, weighted.objective);
}

TEST(CompactEncode, KeepsTheTreesUpToTheBestIteration) {
  BoostedModel model = model::testing::stump_model(10);
  // Iterations count from 0, so best iteration 4 keeps trees 0 to 4: five stumps with two leaves
  // each.
  model.best_iteration = 4;
  const SizeReport report = size_report(model);
  EXPECT_EQ(report.trees, 5U);
  EXPECT_EQ(report.splits, 5U);
  EXPECT_EQ(report.leaves, 10U);
  EXPECT_EQ(report.native_bytes, model::encode(model, ModelFormat::Binary).size());
  EXPECT_EQ(report.compact_bytes, to_compact(model).size_bytes());
  EXPECT_EQ(report.used_features, 3U);
}

TEST(CompactEncode, Refusals) {
  const std::string prefix = "model format error: compact model: ";
  BoostedModel linear = model_of({});
  linear.linear = LinearModel{{0.0f}, {0.0f}};
  EXPECT_EQ(thrown_display(ErrorKind::BadModelFormat, [&] { encode(linear); }),
            prefix + "gblinear models have no trees to store; use the native format");
  BoostedModel vector_leaves = model_of({});
  // The vector-leaf tree goes in after `model_of` has run its structure check, so the refusal
  // comes from `size_report`.
  vector_leaves.set_trees({model::testing::vector_stump(2)});
  EXPECT_EQ(thrown_display(ErrorKind::BadModelFormat, [&] { size_report(vector_leaves); }),
            prefix + "vector-leaf trees (`multi_output_tree`) have no compact encoding; use the native format");
  RegTree categorical = model::testing::categorical_stump(0);
  // A feature has a single dictionary, of thresholds or of category sets, so one that is split
  // both ways cannot be stored.
  const BoostedModel mixed = model_of({numeric_stump(0.5f), std::move(categorical)});
  EXPECT_EQ(thrown_display(ErrorKind::BadModelFormat, [&] { encode(mixed); }),
            prefix + "feature 0 has both numeric and categorical splits");
}

TEST(CompactEncode, CanonicalCategoryLists) {
  std::vector<std::uint32_t> scratch;
  const std::vector<std::uint32_t> short_list{5, 1, 5, 3};
  EXPECT_EQ(std::vector<std::uint32_t>(canonical(short_list, scratch).begin(), canonical(short_list, scratch).end()),
            (std::vector<std::uint32_t>{1, 3, 5}));
  std::vector<std::uint32_t> long_list;
  // 7 and 25 share no factor, so the first 25 steps hit each value from 0 to 24 once and the last
  // five repeat earlier ones.
  for (std::uint32_t i = 0; i < 30; ++i) long_list.push_back((i * 7) % 25);
  const std::span<const std::uint32_t> sorted = canonical(long_list, scratch);
  EXPECT_EQ(sorted.size(), 25U);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
}

TEST(CompactEncode, CategoricalSetsAreStoredAsIdLists) {
  RegTree tree;
  // Unsorted and with a repeat: the file has to hold 2, 9 with length 2, not 3.
  const std::uint32_t ids[] = {9, 2, 2};
  tree.expand(0, SplitSpec::categorical(0, false, ids), -1.0f, 1.0f, 1.0f, 1.0f);
  // 300 does not fit in 8 bits, and the width is shared by the whole dictionary, so 2 and 9 take
  // 16 bits as well.
  const std::uint32_t empty_ids[] = {300};
  RegTree other;
  other.expand(0, SplitSpec::categorical(0, false, empty_ids), -1.0f, 1.0f, 1.0f, 1.0f);
  const BoostedModel model = model_of({std::move(tree), std::move(other)});
  // Sets {2, 9} and {300}: ids below 65536 take 16 bits, lengths up to 2 take 2 bits.
  Bits stream = HeaderFields{.n_trees = 2, .mode = 1, .entries = 1, .max_dictionary = 2, .leaves = 2,
                             .depth_width = 1}
                    .write();
  // Type 3 is categorical and width code 4 means 16-bit ids. The two sets are counted as 1 in 1
  // bit, and the last field gives the width of each set's length.
  stream.add(3, 2).add(4, 3).add(1, 1).add(2, 6);
  // Each set is its length followed by its ids: 2 ids, then 2 and 9; 1 id, then 300.
  stream.add(2, 2).add(2, 16).add(9, 16).add(1, 2).add(300, 16);
  stream.f32(-1.0f).f32(1.0f);
  // The two trees differ only in the 1-bit set index, 0 and then 1. Both name leaves 0 and 1,
  // since equal leaf values share one table slot.
  stream.add(0, 1).add(1, 1).add(1, 1).add(0, 1).add(0, 1).add(1, 1);
  stream.add(0, 1).add(1, 1).add(1, 1).add(1, 1).add(0, 1).add(1, 1);
  EXPECT_EQ(encode(model), compact_file(stream));
}

}  // namespace
}  // namespace lorvane::model::compact
