#include "tree/reuse.h"

#include <bit>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tree/builder/fixture.h"

namespace lorvane::tree {
namespace {

using builder::SplitRule;
using builder::Threshold;

// A tree with a numeric split on `feature` at `cond`, then a categorical split
// of its left child on `cat_feature` sending `categories` left.
RegTree tree_with(std::uint32_t feature, float cond, std::uint32_t cat_feature,
                  std::vector<std::uint32_t> categories) {
  RegTree tree;
  tree.expand(0, SplitSpec::numeric(feature, true, cond), 0.0f, 1.0f, 0.0f, 1.0f);
  tree.expand(1, SplitSpec::categorical(cat_feature, false, categories), 0.0f, 1.0f, 0.0f, 1.0f);
  return tree;
}

TEST(ReuseSet, AbsentWhenBothPenaltiesAreZero) {
  EXPECT_FALSE(ReuseSet::from_params(3, {}, 0.0, 0.0).has_value());
  EXPECT_FALSE(ReuseSet::from_params(3, {}, -0.0, 0.0).has_value());
  EXPECT_TRUE(ReuseSet::from_params(3, {}, 0.0, 0.5).has_value());
  EXPECT_TRUE(ReuseSet::from_params(3, {}, std::numeric_limits<double>::quiet_NaN(), 0.0).has_value());
}

TEST(ReuseSet, RecordsThresholdBitsAndCanonicalCategorySets) {
  const RegTree trees[] = {tree_with(0, 0.0f, 2, {7, 3, 7}), tree_with(0, -0.0f, 2, {3, 7})};
  const ReuseSet set = *ReuseSet::from_params(4, trees, 0.25, 1.5);
  EXPECT_EQ(std::vector<std::uint8_t>(set.used().begin(), set.used().end()), (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // -0 and +0 are different thresholds.
  EXPECT_EQ(set.thresholds()[0], (std::set<std::uint32_t>{0u, 0x80000000u}));
  EXPECT_EQ(set.categories()[2], (std::set<CategoryList>{{3, 7}}));
  EXPECT_EQ(set.penalty_feature(), 0.25f);
  EXPECT_EQ(set.penalty_threshold(), 1.5f);

  // Category sets match in any order and with repeats.
  const std::vector<std::uint32_t> same{7, 3, 3};
  const std::vector<std::uint32_t> other{3};
  EXPECT_EQ(set.categorical_penalty(2, same), 0.0);
  EXPECT_EQ(set.categorical_penalty(2, other), 1.5);
  EXPECT_EQ(set.categorical_penalty(1, other), 1.75);
}

TEST(CanonicalCategories, SortsAndDropsRepeats) {
  const std::vector<std::uint32_t> raw{9, 1, 9, 4, 1};
  EXPECT_EQ(canonical_categories(raw), (CategoryList{1, 4, 9}));
  EXPECT_TRUE(canonical_categories({}).empty());
}

// Feature 0 numeric with cuts 1, 2, 3; feature 1 categorical with cuts 1, 2;
// feature 2 numeric with cut 5.
data::GHistIndex three_features() {
  return builder::fixture::cut_index({0, 3, 5, 6}, {1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 5.0f}, {0, 1, 0}, true);
}

TEST(HistReuse, DerivesBinFlagsFromMatchingCutValues) {
  RegTree numeric;
  numeric.expand(0, SplitSpec::numeric(0, true, 2.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  numeric.expand(1, SplitSpec::numeric(0, true, 2.5f), 0.0f, 1.0f, 0.0f, 1.0f);  // not a cut here
  numeric.expand(2, SplitSpec::numeric(2, true, std::numeric_limits<float>::lowest()), 0.0f, 1.0f, 0.0f, 1.0f);
  // A categorical feature's bins stay clear.
  numeric.expand(3, SplitSpec::numeric(1, true, 1.0f), 0.0f, 1.0f, 0.0f, 1.0f);
  const ReuseSet set = *ReuseSet::from_params(3, std::span(&numeric, 1), 0.5, 1.0);
  const data::GHistIndex index = three_features();
  const std::unique_ptr<HistReuse> record = HistReuse::derive(set, index);
  const builder::ReusePenalties view = record->penalties();
  EXPECT_EQ(std::vector<std::uint8_t>(view.bin_used.begin(), view.bin_used.end()),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(view.nonbin_used.begin(), view.nonbin_used.end()),
            (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(view.numeric(0, Threshold::Bin(1)), 0.0f);
  EXPECT_EQ(view.numeric(0, Threshold::Bin(2)), 1.0f);
  EXPECT_EQ(view.numeric(2, Threshold::MissingOnly()), 0.0f);
  EXPECT_EQ(view.numeric(2, Threshold::Bin(5)), 1.0f);
}

// After a split on (f, b) later nodes of the same tree pay nothing for it and
// only the threshold penalty for other bins of f; an unused feature pays both.
TEST(HistReuse, RecordedSplitsStopPaying) {
  const std::optional<ReuseSet> set = ReuseSet::from_params(3, {}, 0.0, 0.75);
  const data::GHistIndex index = three_features();
  const std::unique_ptr<HistReuse> record = HistReuse::derive(*set, index);
  const builder::ReusePenalties view = record->penalties();
  // Only the threshold penalty is set: a new feature pays just that.
  EXPECT_EQ(view.numeric(0, Threshold::Bin(1)), 0.75f);

  record->record_split(0, SplitRule::Numeric(Threshold::Bin(1)));
  EXPECT_EQ(view.numeric(0, Threshold::Bin(1)), 0.0f);
  EXPECT_EQ(view.numeric(0, Threshold::Bin(0)), 0.75f);
  EXPECT_EQ(view.numeric(0, Threshold::MissingOnly()), 0.75f);
  record->record_split(0, SplitRule::Numeric(Threshold::MissingOnly()));
  EXPECT_EQ(view.numeric(0, Threshold::MissingOnly()), 0.0f);

  const std::vector<std::uint32_t> listed{2, 1};
  EXPECT_EQ(record->categorical_penalty(1, listed), 0.75);
  record->record_split(1, SplitRule::Categorical({1, 2, 2}));
  EXPECT_EQ(record->categorical_penalty(1, listed), 0.0);
  const std::vector<std::uint32_t> other{1};
  EXPECT_EQ(record->categorical_penalty(1, other), 0.75);
}

TEST(HistReuse, CopiesTheSetsCategoryLists) {
  const RegTree tree = tree_with(2, 5.0f, 1, {2});
  const ReuseSet set = *ReuseSet::from_params(3, std::span(&tree, 1), 2.0, 1.0);
  const std::unique_ptr<HistReuse> record = HistReuse::derive(set, three_features());
  const std::vector<std::uint32_t> two{2};
  const std::vector<std::uint32_t> one{1};
  EXPECT_EQ(record->categorical_penalty(1, two), 0.0);
  EXPECT_EQ(record->categorical_penalty(1, one), 1.0);
  EXPECT_EQ(record->categorical_penalty(0, one), 3.0);
  EXPECT_EQ(record->penalties().numeric(2, Threshold::Bin(5)), 0.0f);
}

}  // namespace
}  // namespace lorvane::tree
