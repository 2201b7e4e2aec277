// Fold schemes: the worked examples, every refusal text, and the purging rule.
#include "training/cv/fold.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "thrown.h"

namespace lorvane::training::cv {
namespace {


using Rows = std::vector<std::size_t>;

// Checks the three fold schemes on inputs small enough to work out by hand: shuffled k-fold,
// forward chaining over row order, and purged forward splits over decision times. Each scheme
// returns folds holding train and test row indices, and the tests compare these in order, not as
// sets. Invalid arguments throw, and the last test matches each message in full. The helper here
// lists the rows from begin up to but excluding end, and begin must not exceed end because the
// subtraction is unsigned.
Rows range(std::size_t begin, std::size_t end) {
  Rows rows(end - begin);
  std::iota(rows.begin(), rows.end(), begin);
  return rows;
}

TEST(KFold, DealsShuffledRowsRoundRobinAndPartitionsTheRows) {
  const std::vector<Fold> folds = Fold::k_fold(10, 3, 7);
  ASSERT_EQ(folds.size(), 3u);
  // Dealing ten shuffled rows to three folds in turn gives fold 0 positions 0, 3, 6 and 9, and the
  // other two folds three rows each.
  EXPECT_EQ(folds[0].test.size(), 4u);
  EXPECT_EQ(folds[1].test.size(), 3u);
  EXPECT_EQ(folds[2].test.size(), 3u);
  Rows all;
  for (const Fold& fold : folds) all.insert(all.end(), fold.test.begin(), fold.test.end());
  // Once sorted, the joined test rows equal 0 to 9 only if no row is missing and none appears
  // twice.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, range(0, 10));
  // Fold 1 trains on fold 0's test rows, then fold 2's, each in its order.
  Rows expected = folds[0].test;
  expected.insert(expected.end(), folds[2].test.begin(), folds[2].test.end());
  EXPECT_EQ(folds[1].train, expected);
  const std::vector<Fold> again = Fold::k_fold(10, 3, 7);
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(again[f].test, folds[f].test);
  // With as many folds as rows, each fold tests a single row.
  EXPECT_EQ(Fold::k_fold(4, 4, 1)[3].test.size(), 1u);
}

TEST(ForwardChaining, GrowsTheTrainingWindowAndLeavesTheGapOut) {
  // Ten rows over 3 + 1 blocks give blocks of 2, and the test blocks fill the end: rows 4-5, 6-7
  // and 8-9. A gap of 2 ends the training rows at 2, 4 and 6, so the two spare rows sit before the
  // first test block.
  const std::vector<Fold> folds = Fold::forward_chaining(10, 3, 2);
  ASSERT_EQ(folds.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(folds[k].test, range(4 + 2 * k, 6 + 2 * k));
    EXPECT_EQ(folds[k].train, range(0, 2 + 2 * k));
  }
  const std::vector<Fold> single = Fold::forward_chaining(4, 3, 0);
  EXPECT_EQ(single[2].test, Rows{3});
  EXPECT_EQ(single[2].train, range(0, 3));
}

TEST(PurgedForward, PurgesRowsWhoseLabelsEndAfterTheBlockStart) {
  std::vector<std::int64_t> decision(10);
  std::iota(decision.begin(), decision.end(), 1);
  // The last three decision times, 8, 9 and 10, form one block each. Row i is decided at time i +
  // 1, so block 0 tests row 7 and trains on rows 0 to 6.
  std::vector<Fold> folds = Fold::purged_forward(decision, decision, 0.3, 3, 0);
  ASSERT_EQ(folds.size(), 3u);
  EXPECT_EQ(folds[0].train, range(0, 7));
  EXPECT_EQ(folds[0].test, Rows{7});
  EXPECT_EQ(folds[2].test, Rows{9});

  std::vector<std::int64_t> late(decision);
  // Labels now end two steps after the decision. For the block starting at 8, row 6 (decided at 7,
  // ending at 9) is purged, while row 5 ends at 8 and stays.
  for (auto& end : late) end += 2;
  folds = Fold::purged_forward(decision, late, 0.3, 3, 0);
  EXPECT_EQ(folds[0].train, range(0, 6));

  // A label ending exactly at the block start is kept; a row decided and
  // labelled at that time is a test row; duplicated times share a block.
  const std::vector<std::int64_t> times{1, 2, 3, 3, 4};
  const std::vector<std::int64_t> ends{3, 2, 3, 3, 4};
  folds = Fold::purged_forward(times, ends, 0.5, 1, 0);
  EXPECT_EQ(folds[0].test, (Rows{2, 3, 4}));
  EXPECT_EQ(folds[0].train, (Rows{0, 1}));

  // min_train pushes the first start later.
  folds = Fold::purged_forward(decision, decision, 0.3, 1, 8);
  EXPECT_EQ(folds[0].train, range(0, 8));
}

TEST(Folds, RefuseWithTheirMessages) {
  const std::vector<std::int64_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Row 5 is decided at 6 but its label ends at 5.
  const std::vector<std::int64_t> bad_end{1, 2, 3, 4, 5, 5, 7, 8, 9, 10};
  // Calls are stored unevaluated so that the loop can catch each one separately. Some limits by
  // number: 10 rows in 4 blocks put the first test at row 4, so a gap of 4 leaves no training
  // rows; 9 training rows force the start to time 10, leaving one test time where 3 are needed; a
  // fraction of 0.99 starts at the first time, with nothing before it.
  const struct {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[] { Fold::k_fold(5, 1, 0); }, "invalid parameter `nfold`: must be >= 2"},
      {[] { Fold::k_fold(3, 4, 0); }, "invalid parameter `nfold`: more folds than rows"},
      {[] { Fold::forward_chaining(5, 0, 0); }, "invalid parameter `n_splits`: must be >= 1"},
      {[] { Fold::forward_chaining(3, 3, 0); }, "invalid parameter `n_splits`: 3 rows do not fill 3 + 1 blocks"},
      {[] { Fold::forward_chaining(10, 3, 4); },
       "invalid parameter `gap`: a gap of 4 rows leaves the first fold no training rows"},
      {[&] { Fold::purged_forward(ten, std::span(ten).first(9), 0.3, 1, 0); },
       "invalid parameter `purged folds`: need one decision time and one label end per row, got 10 and 9"},
      {[&] { Fold::purged_forward(ten, ten, std::nan(""), 1, 0); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got NaN and 1"},
      {[&] { Fold::purged_forward(ten, ten, 0.3, 0, 0); },
       "invalid parameter `purged folds`: need a validation fraction in (0, 1) and at least one block, got 0.3 and 0"},
      {[&] { Fold::purged_forward(ten, bad_end, 0.3, 1, 0); },
       "invalid parameter `purged folds`: row 5's label ends before its decision"},
      {[&] { Fold::purged_forward(ten, ten, 0.3, 3, 9); },
       "invalid parameter `purged folds`: no test start leaves 9 purged training rows and 3 test decision times"},
      {[&] { Fold::purged_forward(ten, ten, 0.01, 2, 0); },
       "invalid parameter `purged folds`: 2 test blocks need 2 distinct decision times; the tail has 1"},
      {[&] { Fold::purged_forward(ten, ten, 0.99, 1, 0); },
       "invalid parameter `purged folds`: test block 0 leaves no training or test rows"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text(c.call), c.text);
}

}  // namespace
}  // namespace lorvane::training::cv
