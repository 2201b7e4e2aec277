/*
 * Checks the wrapper that applies one inner loss to several targets per row. Margins and labels
 * are laid out row by row with one column per target, and a weight belongs to a whole row. The
 * tests build a wrapper around a squared, pseudo-Huber or logistic loss, describe the labels
 * through meta_of with their column count, and compare gradients, starting margins, refusals and
 * forwarded calls with expected values.
 */
#include "objective/multi_target.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"
#include "objective/classification.h"
#include "objective/regression.h"

namespace lorvane::objective {
namespace {

using testing::gradient_of;
using testing::meta_of;
using testing::refusal;
using testing::near_f32;

MultiTarget squared(std::size_t targets) { return MultiTarget(std::make_unique<SquaredError>(1.0f), targets); }

TEST(MultiTargetTest, EachCellUsesItsLabelAndItsRowWeight) {
  const MultiTarget loss = squared(3);
  const std::vector<float> margins{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  const std::vector<float> labels{0.0f, 0.0f, 1.0f, 2.0f, 8.0f, 4.0f};
  const std::vector<float> weights{2.0f, 0.5f};
  // Each pair is ((margin - label) * weight, weight) with the weight of the cell's row. The fifth
  // cell is in row 1, so it gives (5 - 8) * 0.5 = -1.5 with hessian 0.5.
  EXPECT_EQ(gradient_of(loss, margins, labels, weights),
            (std::vector<GradPair>{{2.0f, 2.0f}, {4.0f, 2.0f}, {4.0f, 2.0f}, {1.0f, 0.5f}, {-1.5f, 0.5f}, {1.0f, 0.5f}}));
  std::vector<GradPair> through_info = zero_pairs(6);
  // The metadata path must give the same pairs as the direct one, whatever the last argument;
  // squared error does not depend on it.
  loss.gradient_info_at(margins, meta_of(&labels, &weights, 3), through_info, 7);
  EXPECT_EQ(through_info, gradient_of(loss, margins, labels, weights));
}

TEST(MultiTargetTest, RefusedLayoutLeavesZeroPairs) {
  const std::vector<float> labels{0.0f, 1.0f, 2.0f, 3.0f};
  const std::vector<float> weights{1.0f, 1.0f, 1.0f};  // three weights for two rows
  // Filled with nines so that zeros afterwards prove the call cleared the buffer instead of
  // leaving it untouched.
  std::vector<GradPair> out(4, GradPair{9.0f, 9.0f});
  squared(2).gradient_info(std::vector<float>(4, 1.0f), meta_of(&labels, &weights, 2), out);
  EXPECT_EQ(out, zero_pairs(4));
}

// References: xgboost 3.2's base_score for the same label matrices, one
// intercept per target.
TEST(MultiTargetTest, BaseMarginsPerColumnMatchXgboost) {
  const std::vector<float> labels{1.0f, 10.0f, 0.0f, 2.0f, 20.0f, 0.0f, 3.0f, 30.0f, 1.0f};
  const std::vector<float> weights{1.0f, 1.0f, 2.0f};
  // Weighted column means over a total weight of 4: the first column gives (1 + 2 + 2 * 3) / 4 =
  // 2.25.
  EXPECT_EQ(squared(3).base_margins_info(meta_of(&labels, &weights, 3)), (std::vector<float>{2.25f, 22.5f, 0.5f}));

  const std::vector<float> huber_labels{1.0f, -3.0f, 2.0f, 5.0f, 3.0f, 0.5f, 10.0f, 2.0f};
  const std::vector<float> huber =
      MultiTarget(std::make_unique<PseudoHuberLoss>(1.0), 2).base_margins_info(meta_of(&huber_labels, nullptr, 2));
  // Equals one Newton step from margin 0 over the column 1, 2, 3, 10: the gradient terms sum to
  // about 3.545, the hessian terms to about 0.4756, and their ratio is about 7.454.
  EXPECT_TRUE(near_f32(huber[0], 7.4542136f, 2));
  EXPECT_TRUE(near_f32(huber[1], 1.6271254f, 2));

  const std::vector<float> binary{0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f};
  const MultiTarget logistic(std::make_unique<LogisticLoss>(1.0f, LogisticMode::Binary), 2);
  const std::vector<float> margins = logistic.base_margins_info(meta_of(&binary, nullptr, 2));
  // Both columns hold three ones in four rows, so the margin is ln(0.75 / 0.25) = ln 3, and the
  // order of the labels must not matter.
  EXPECT_TRUE(near_f32(margins[0], 1.0986122f, 1));
  EXPECT_EQ(margins[1], margins[0]);
}

TEST(MultiTargetTest, ValidateInfo) {
  const std::vector<float> two_columns{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(refusal(squared(3), meta_of(&two_columns, nullptr, 2)),
            "invalid labels: 2 label columns but the objective models 3");
  // Absent labels count as one column.
  EXPECT_EQ(refusal(squared(3), meta_of(nullptr)), "invalid labels: 1 label columns but the objective models 3");
  EXPECT_EQ(refusal(squared(2), meta_of(&two_columns, nullptr, 2)), "accepted");
  // The inner loss checks every cell.
  const MultiTarget logistic(std::make_unique<LogisticLoss>(1.0f, LogisticMode::Regression), 2);
  EXPECT_EQ(refusal(logistic, meta_of(&two_columns, nullptr, 2)),
            "invalid labels: outside the objective's valid domain");
  // A refused layout passes through unchanged.
  const std::vector<float> weights{1.0f};
  EXPECT_EQ(refusal(squared(2), meta_of(&two_columns, &weights, 2)), "invalid weights: 1 weights for 2 rows");
}

TEST(MultiTargetTest, ForwardsToTheInnerLoss) {
  const MultiTarget logistic(std::make_unique<LogisticLoss>(1.0f, LogisticMode::Binary), 2);
  EXPECT_EQ(logistic.name(), "binary:logistic");
  EXPECT_EQ(logistic.n_outputs(), 2u);
  EXPECT_EQ(logistic.default_metric().name(), "logloss");
  EXPECT_FALSE(logistic.const_hess());
  EXPECT_TRUE(squared(2).const_hess());
  EXPECT_FALSE(logistic.pointwise_loss().has_value());
  // A base score of 1 has an infinite logit, so the inner binary loss refuses it.
  EXPECT_THROW(logistic.validate_base_score(1.0), LorvaneError);
  EXPECT_EQ(testing::transformed({0.0f, 0.0f, 0.0f, 0.0f}, &Loss::pred_transform, logistic),
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(testing::transformed({0.5f, 0.5f}, &Loss::probs_to_margins, logistic), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(testing::transformed({0.0f, 0.0f}, &Loss::margins_to_probs, logistic), (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace lorvane::objective
