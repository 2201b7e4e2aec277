/*
 * Checks the metadata that travels with a matrix: whether label, weight and bound arrays fit the
 * row and target counts, how row weights spread over label cells, and how group sizes become row
 * ranges. The inputs are tiny vectors that the metadata only views, so each vector has to outlive
 * the info built on it. Layout failures are compared by their full message, which pins both the
 * wording and which array is reported first.
 */
#include "data/meta.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "thrown.h"

namespace lorvane::data {
namespace {

// Gives an accepted layout as an empty string, so one table can hold both failing and passing
// cases.
std::string layout_error(const MetaInfo& info) {
  return thrown_text([&] { check_layout(info); }, "", ErrorKind::InvalidData);
}

TEST(MetaInfo, CheckLayoutReportsTheFirstArrayThatDoesNotFit) {
  // Only the lengths matter here; the contents are all zeros.
  const std::vector<float> five(5), four(4), three(3), two(2);
  struct Case {
    const char* name;
    MetaInfo info;
    const char* error;
  };
  // Labels need rows times targets, so 3 rows of 2 targets want 6 and five are refused; weights
  // and bounds need one per row. The overflow case expects the 64-bit maximum in its text.
  const Case cases[] = {
      {"labels of 2 targets", {.labels = five, .n_targets = 2, .n_rows = 3}, "invalid labels: 5 labels for 3 rows of 2 targets"},
      {"weights", {.weights = four, .n_rows = 3}, "invalid weights: 4 weights for 3 rows"},
      {"upper bound", {.label_bounds = LabelBoundsView{three, two}, .n_rows = 3},
       "invalid label_upper_bound: 2 label_upper_bound for 3 rows"},
      {"lower bound first", {.label_bounds = LabelBoundsView{two, two}, .n_rows = 3},
       "invalid label_lower_bound: 2 label_lower_bound for 3 rows"},
      // Labels are checked before weights.
      {"labels before weights", {.labels = two, .weights = two, .n_rows = 3},
       "invalid labels: 2 labels for 3 rows of 1 targets"},
      {"row-target overflow",
       {.labels = two, .n_targets = std::numeric_limits<std::size_t>::max(), .n_rows = 3},
       "invalid labels: 18446744073709551615 targets for 3 rows overflow usize"},
      // Without labels the target count is not multiplied in.
      {"targets ignored without labels", {.n_targets = std::numeric_limits<std::size_t>::max(), .n_rows = 3}, ""},
      {"weights without labels", {.weights = three, .n_rows = 3}, ""},
      {"everything fits",
       {.labels = std::span<const float>(five).first(4), .n_targets = 2, .label_bounds = LabelBoundsView{two, two},
        .weights = two, .n_rows = 2},
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_error(c.info), c.error) << c.name;
}

TEST(MetaInfo, CellWeightsRepeatRowWeightsPerTarget) {
  const std::vector<float> labels(6, 0.5f), weights = {1, 2};
  // Two rows of three targets make six cells, row after row, so each weight appears three times in
  // a run.
  MetaInfo info{.labels = labels, .n_targets = 3, .weights = weights, .n_rows = 2};
  EXPECT_EQ(cell_weights(info), (std::vector<float>{1, 1, 1, 2, 2, 2}));

  info.weights.reset();
  EXPECT_EQ(cell_weights(info), std::nullopt);

  // An empty weight view is not an absent one.
  const MetaInfo empty{.labels = std::span<const float>(), .weights = std::span<const float>(), .n_rows = 0};
  EXPECT_EQ(cell_weights(empty), std::vector<float>{});
}

TEST(MetaInfo, CellWeightsNeedLabelsAndALayout) {
  const std::vector<float> three(3), four(4);
  try {
    // These weights alone pass the layout check, but spreading them needs labels; the message
    // shows one target as the default.
    cell_weights(MetaInfo{.weights = three, .n_rows = 3});
    FAIL();
  } catch (const LorvaneError& e) {
    EXPECT_STREQ(e.what(), "invalid labels: 0 labels for 3 rows of 1 targets");
  }
  try {
    cell_weights(MetaInfo{.labels = three, .weights = four, .n_rows = 3});
    FAIL();
  } catch (const LorvaneError& e) {
    EXPECT_STREQ(e.what(), "invalid weights: 4 weights for 3 rows");
  }
}

TEST(GroupInfo, OffsetsAndRanges) {
  const std::vector<std::size_t> sizes = {2, 3};
  const GroupInfo groups = GroupInfo::from_sizes(sizes);
  EXPECT_EQ(groups.offsets, (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(groups.num_groups(), 2u);
  // Begin and end come from separate calls, so both must point into the same ranges.
  std::vector<GroupRange> ranges(groups.iter_ranges().begin(), groups.iter_ranges().end());
  EXPECT_EQ(ranges, (std::vector<GroupRange>{{0, 2}, {2, 5}}));
  EXPECT_EQ(groups.iter_ranges()[1].size(), 3u);

  const GroupInfo none = GroupInfo::from_sizes({});
  EXPECT_EQ(none.offsets, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(none.iter_ranges().empty());
  EXPECT_EQ(none.iter_ranges().begin(), none.iter_ranges().end());
  EXPECT_EQ(GroupInfo{}.num_groups(), 0u);
  EXPECT_TRUE(GroupInfo{}.iter_ranges().empty());
}

TEST(GroupInfo, RunningSumsSaturate) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // The second sum would wrap to 3 and make the offsets fall; it stays at the maximum instead, as
  // does the third.
  const std::vector<std::size_t> sizes = {max - 1, 5, 7};
  EXPECT_EQ(GroupInfo::from_sizes(sizes).offsets, (std::vector<std::uint64_t>{0, max - 1, max, max}));
}

}  // namespace
}  // namespace lorvane::data
