/*
 * Pins the numbers that three regression losses produce: squared error, squared log error and
 * pseudo-Huber. Rows go through expect_cells or gradient_of for gradient and hessian, while
 * meta_of wraps label and weight vectors for the intercept and validation calls. Other tests cover
 * the per-row loss value, the label domain, the output transforms and the default metrics. No
 * state is shared, so the tests can run in any order.
 */
#include "objective/regression.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"

namespace lorvane::objective {
namespace {

using testing::expect_cells;
using testing::gradient_of;
using testing::meta_of;
using testing::near_f32;

// Reference pairs from xgboost 3.2: a one-row DMatrix with the margin as
// base_margin, one round with eta 1, lambda 0, max_delta_step 0; the single leaf
// gives hess = sum_hessian and grad = -base_weight * sum_hessian.
TEST(SquaredErrorTest, CellsMatchXgboost) {
  // The constructor argument scales rows labelled 1. At margin 0.5 and label 1 the residual -0.5
  // and hessian 1 are doubled to -1 and 2, while label 0 keeps 0.5 and 1.
  expect_cells(SquaredError(2.0f), {{"positive label doubles", 0.5f, 1.0f, {}, {-1.0f, 2.0f}},
                                    {"other label plain", 0.5f, 0.0f, {}, {0.5f, 1.0f}}});
  expect_cells(SquaredError(1.0f), {{"weighted", 1.5f, -2.0f, 0.3f, {1.0499999523f, 0.3000000119f}}});
}

TEST(SquaredLogErrorTest, CellsMatchXgboost) {
  // Gradient is (ln(1+p) - ln(1+y)) / (1+p). At p = 0, y = 1 that is -ln 2, and the hessian is 1 +
  // ln 2. At p = 10, y = 0 the hessian numerator 1 - ln 11 is negative, so 1e-6 replaces it.
  expect_cells(SquaredLogError(), {
                                      {"at zero", 0.0f, 1.0f, {}, {-0.6931471825f, 1.6931471825f}},
                                      {"margin floored", -5.0f, 2.0f, {}, {-14705655.0f, 15486899191808.0f}},
                                      {"weighted", 3.0f, 0.5f, 2.0f, {0.4904146194f, 0.0023963451f}},
                                      {"hessian floor", 10.0f, 0.0f, {}, {0.2179904729f, 1e-6f}},
                                  });
  // A NaN margin computes as the floor.
  const GradPair nan_margin =
      gradient_of(SquaredLogError(), {std::numeric_limits<float>::quiet_NaN()}, {2.0f})[0];
  const GradPair floored = gradient_of(SquaredLogError(), {-0.999999f}, {2.0f})[0];
  // Exact equality also rules out a NaN result, since NaN never compares equal to itself.
  EXPECT_EQ(nan_margin, floored);
  // Far above the label the hessian's numerator is negative: floor times weight.
  EXPECT_EQ(gradient_of(SquaredLogError(), {10.0f}, {0.0f}, std::vector<float>{3.0f})[0].hess, 1e-6f * 3.0f);
}

TEST(PseudoHuberLossTest, CellsMatchXgboost) {
  // With residual 3 and slope 1 the root is sqrt(1 + 9), so the gradient is 3/sqrt(10) and the
  // hessian 1/(10 sqrt(10)).
  expect_cells(PseudoHuberLoss(1.0), {{"slope 1", 3.0f, 0.0f, {}, {0.94868326f, 0.03162278f}}});
  expect_cells(PseudoHuberLoss(0.5), {{"weighted", -2.0f, 1.0f, 2.0f, {-0.9863938689f, 0.0088864313f}}});
  // A residual far below the slope behaves like squared error: the gradient equals the residual
  // and the hessian falls just short of 1.
  expect_cells(PseudoHuberLoss(3.0), {{"small residual", 1e-3f, 0.0f, {}, {0.0010000000f, 0.9999998808f}}});
}

TEST(SquaredErrorTest, BaseMarginIsTheWeightedMean) {
  const std::vector<float> labels{1.0f, 2.0f, 3.0f};
  const std::vector<float> weights{1.0f, 1.0f, 2.0f};
  const std::vector<float> zeros{0.0f, 0.0f, 0.0f};
  const SquaredError loss(1.0f);
  // (1 + 2 + 2 * 3) / 4 = 2.25.
  EXPECT_EQ(loss.base_margins_info(meta_of(&labels, &weights)), std::vector<float>{2.25f});
  EXPECT_EQ(loss.base_margins_info(meta_of(&labels)), std::vector<float>{2.0f});
  // Weights that sum to zero leave no mean to take, so the intercept is 0 and not NaN. Absent
  // labels give the same 0.
  EXPECT_EQ(loss.base_margins_info(meta_of(&labels, &zeros)), std::vector<float>{0.0f});
  EXPECT_EQ(loss.base_margins_info(meta_of(nullptr)), std::vector<float>{0.0f});
}

TEST(SquaredErrorTest, PositiveWeightTakesTheNewtonStep) {
  const std::vector<float> labels{1.0f, 0.0f};
  // From margin zero the gradients are -2 and 0 and the hessians 2 and 1, so the step is 2/3.
  EXPECT_EQ(SquaredError(2.0f).base_margins_info(meta_of(&labels)), std::vector<float>{0.6666667f});
  // 1.0000005 counts as 1: the plain mean. 1.00001 weighs the positive row more.
  EXPECT_EQ(SquaredError(1.0000005f).base_margins_info(meta_of(&labels)), std::vector<float>{0.5f});
  EXPECT_GT(SquaredError(1.00001f).base_margins_info(meta_of(&labels))[0], 0.5f);

  // Only the Newton path checks the layout.
  const std::vector<float> short_weights{1.0f};
  // One weight for two rows is reported as a NaN intercept, not as an exception.
  EXPECT_TRUE(std::isnan(SquaredError(2.0f).base_margins_info(meta_of(&labels, &short_weights))[0]));
  data::MetaInfo refused = meta_of(&labels, &short_weights);
  EXPECT_FALSE(std::isnan(SquaredError(1.0f).base_margins_info(refused)[0]));
}

// xgboost 3.2 estimates these intercepts with the same one Newton step from
// zero (learner_model_param.base_score after one round).
TEST(PseudoHuberLossTest, BaseMarginMatchesXgboost) {
  const std::vector<float> labels{1.0f, 2.0f, 3.0f, 10.0f};
  const std::vector<float> weights{1.0f, 0.5f, 2.0f, 0.1f};
  // At zero the negated gradients y/sqrt(1+y²) sum to about 3.5453 and the hessians to about
  // 0.4756, and their ratio is 7.4542.
  EXPECT_TRUE(near_f32(PseudoHuberLoss(1.0).base_margins_info(meta_of(&labels))[0], 7.4542136f));
  EXPECT_TRUE(near_f32(PseudoHuberLoss(2.5).base_margins_info(meta_of(&labels))[0], 4.40135f));
  EXPECT_TRUE(near_f32(PseudoHuberLoss(1.0).base_margins_info(meta_of(&labels, &weights))[0], 6.826391f));
  // At zero the step is the sum of ln(1+y) over the sum of 1 + ln(1+y), here 5.5759 / 9.5759.
  EXPECT_TRUE(near_f32(SquaredLogError().base_margins_info(meta_of(&labels))[0], 0.58228683f));
  EXPECT_TRUE(near_f32(SquaredLogError().base_margins_info(meta_of(&labels, &weights))[0], 0.5416834f));
}

TEST(SquaredErrorTest, PointwiseLoss) {
  const PointwiseLoss loss = *SquaredError(2.0f).pointwise_loss();
  // Half the squared residual is 2, doubled for label 1. Label 0 in the next check keeps 9/2.
  EXPECT_EQ(loss(3.0f, 1.0f), 4.0);
  EXPECT_EQ(loss(3.0f, 0.0f), 4.5);
}

TEST(PseudoHuberLossTest, PointwiseLossKeepsSmallResiduals) {
  const PointwiseLoss loss = *PseudoHuberLoss(1.0).pointwise_loss();
  // s²(sqrt(1 + r²/s²) - 1) ~ r²/2 for small r; the direct form rounds it to 0.
  EXPECT_DOUBLE_EQ(loss(1e-8f, 0.0f), 0.5 * static_cast<double>(1e-8f) * static_cast<double>(1e-8f));
  EXPECT_DOUBLE_EQ(loss(3.0f, 0.0f), std::sqrt(10.0) - 1.0);
  // This loss offers no per-row value, so callers must test the optional before dereferencing it.
  EXPECT_FALSE(SquaredLogError().pointwise_loss().has_value());
}

TEST(SquaredLogErrorTest, ValidateInfoRefusesLabelsAtOrBelowMinusOne) {
  const SquaredLogError loss;
  // -1 is the boundary itself, where ln(1+y) is no longer finite. One bad label refuses the whole
  // vector.
  const std::vector<float> refused{0.5f, -1.0f};
  try {
    loss.validate_info(meta_of(&refused));
    FAIL() << "label -1 accepted";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_STREQ(e.what(), "invalid labels: outside the objective's valid domain");
  }
  const std::vector<float> accepted{-0.999f, 3.0f};
  EXPECT_NO_THROW(loss.validate_info(meta_of(&accepted)));
  EXPECT_NO_THROW(loss.validate_info(meta_of(nullptr)));
}

TEST(SquaredErrorTest, Operations) {
  const SquaredError se(1.0f);
  EXPECT_EQ(se.name(), "reg:squarederror");
  EXPECT_TRUE(se.const_hess());
  EXPECT_EQ(se.default_metric().name(), "rmse");
  // Squared error works on the output scale directly, so all three transforms must leave the
  // values as they are.
  std::vector<float> values{-1.5f, 2.0f};
  se.pred_transform(values);
  se.probs_to_margins(values);
  se.margins_to_probs(values);
  EXPECT_EQ(values, (std::vector<float>{-1.5f, 2.0f}));

  const SquaredLogError sle;
  EXPECT_EQ(sle.name(), "reg:squaredlogerror");
  EXPECT_FALSE(sle.const_hess());
  EXPECT_EQ(sle.default_metric().name(), "rmsle");

  const PseudoHuberLoss ph(0.7);
  EXPECT_EQ(ph.name(), "reg:pseudohubererror");
  // The slope has to reach the metric too, or evaluation would measure a different loss from the
  // one trained.
  EXPECT_EQ(ph.default_metric(), metric::EvalMetric::mphe(0.7));
}

}  // namespace
}  // namespace lorvane::objective
