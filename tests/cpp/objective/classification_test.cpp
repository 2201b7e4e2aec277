/*
 * Checks the logistic loss in its three modes and the hinge loss, from gradients to base margins,
 * transforms, validation and names. Margins, labels and optional weights go in through small
 * helpers; transforms are passed as member pointers of Loss, so one helper runs them all. Two
 * sigmoids are in play: predictions may use a vector form, while base scores keep the scalar one,
 * and several checks compare bits for that reason. Other comparisons allow one or two float steps
 * where a value passes through both a sigmoid and a logit or rounds in 32 bits.
 */
#include "objective/classification.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"
#include "objective/multi_target.h"
#include "parallel.h"
#include "simd/cpu.h"
#include "simd/scalar.h"

namespace lorvane::objective {
namespace {

using testing::expect_cells;
using testing::gradient_of;
using testing::meta_of;
using testing::near_f32;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Stricter than ==: it separates 0 from -0 and accepts two NaNs with equal bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Reference pairs from xgboost 3.2: a one-row DMatrix with the margin as
// base_margin, one round with eta 1, lambda 0; the single leaf gives
// hess = sum_hessian and grad = -base_weight * sum_hessian.
TEST(LogisticLossTest, CellsMatchXgboost) {
  // At margin 0 the probability is 0.5. A positive label gives (0.5 - 1) x 3 = -1.5 and 0.25 x 3 =
  // 0.75; the factor 3 leaves the negative label at 0.5 and 0.25.
  expect_cells(LogisticLoss(3.0f, LogisticMode::Binary),
               {{"positive label weighs 3", 0.0f, 1.0f, {}, {-1.5f, 0.75f}},
                {"negative label", 0.0f, 0.0f, {}, {0.5f, 0.25f}}});
  // A row weight scales both parts: at margin 2.5 the probability is about 0.92414, so the
  // gradient is (0.92414 - 1) x 0.5 = -0.0379.
  expect_cells(LogisticLoss(1.0f, LogisticMode::Binary),
               {{"weighted", 2.5f, 1.0f, 0.5f, {-0.0379290879f, 0.0350518562f}},
                // exp(88.7) instead of exp(200): s about 3e-39, the hessian floored
                {"clamped exponent", -200.0f, 0.0f, {}, {3.0066358e-39f, 1e-16f}}});
  // Labels between 0 and 1 work as target probabilities: the sigmoid of -3 is about 0.0474, and
  // 0.0474 - 0.3 = -0.2526.
  expect_cells(LogisticLoss(1.0f, LogisticMode::Regression),
               {{"soft label", -3.0f, 0.3f, {}, {-0.2525741756f, 0.0451766588f}}});
}

TEST(HingeTest, CellsMatchXgboost) {
  // Labels 1 and 0 act as signs +1 and -1. While sign x margin is below 1, the cell is (-sign x
  // weight, weight); from exactly 1 on, the gradient is 0 and the hessian is the smallest normal
  // float, which stays above zero.
  expect_cells(Hinge(), {{"inside the margin", 0.5f, 1.0f, {}, {-1.0f, 1.0f}},
                         {"on the margin", 1.0f, 1.0f, {}, {0.0f, FLT_MIN}},
                         {"negative past the margin", -2.0f, 0.0f, {}, {0.0f, FLT_MIN}},
                         {"weighted negative", 0.3f, 0.0f, 2.0f, {2.0f, 2.0f}}});
  // Past the margin the hessian ignores the weight.
  EXPECT_EQ(gradient_of(Hinge(), {3.0f}, {1.0f}, std::vector<float>{5.0f})[0], (GradPair{0.0f, FLT_MIN}));
  // A NaN margin lands in the same flat branch, so it adds no gradient.
  EXPECT_EQ(gradient_of(Hinge(), {kNaN}, {1.0f})[0], (GradPair{0.0f, FLT_MIN}));
}

// The two runs must agree exactly, not just closely, so that a trained model does not change with
// the thread count.
TEST(LogisticLossTest, GradientDoesNotDependOnThreads) {
  // Long enough for the parallel driver and the 8-lane kernel, with a NaN and
  // out-of-range margins that push some lane groups to the scalar formulas.
  const std::size_t n = 20011;
  // 20011 is 8 x 2501 + 3, so full lane groups leave a tail of three cells.
  std::vector<float> margins(n), labels(n), weights(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder is made signed before 98 is subtracted; in unsigned arithmetic the lower half
    // would wrap. Margins run from -36.26 to 36.26.
    margins[i] = static_cast<float>(static_cast<int>(i % 197) - 98) * 0.37f;
    labels[i] = (i % 3 == 0) ? 1.0f : 0.0f;
    weights[i] = 0.5f + static_cast<float>(i % 7);
  }
  // 8195 is 8 x 1024 + 3, so the NaN sits inside a group of ordinary margins.
  margins[8195] = kNaN;
  margins[12000] = 150.0f;
  const LogisticLoss loss(2.0f, LogisticMode::Binary);
  const auto one = parallel::with_threads(1, [&] { return gradient_of(loss, margins, labels, weights); });
  const auto four = parallel::with_threads(4, [&] { return gradient_of(loss, margins, labels, weights); });
  EXPECT_EQ(one, four);
  // The exponent clamp turns a NaN margin into a finite probability, so the gradient is a number
  // as well.
  EXPECT_FALSE(std::isnan(one[8195].grad));
}

TEST(LogisticLossTest, BaseMarginFromTheLabelMean) {
  const std::vector<float> labels{0.0f, 1.0f, 1.0f, 1.0f};
  // ln 3, up to the rounding of -ln(1/0.75 - 1) in 32 bits.
  EXPECT_TRUE(near_f32(LogisticLoss(1.0f, LogisticMode::Regression).base_margins_info(meta_of(&labels))[0],
                       1.0986122f, 1));
  // With a positive weight of 1, Binary takes the label mean just as Regression does.
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Binary).base_margins_info(meta_of(&labels)),
            LogisticLoss(1.0f, LogisticMode::Regression).base_margins_info(meta_of(&labels)));
  // Raw uses the mean 0.75 itself as the margin, without a logit.
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Raw).base_margins_info(meta_of(&labels)), std::vector<float>{0.75f});

  // The clamp confines the margin to the probabilities 1e-6 .. 0.999999.
  const std::vector<float> zero_weights{0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> ones{1.0f, 1.0f};
  const LogisticLoss binary(1.0f, LogisticMode::Binary);
  // Weights that sum to zero give a mean of 0 instead of a division by zero, and the clamp lifts
  // it to 1e-6.
  EXPECT_TRUE(near_f32(binary.base_margins_info(meta_of(&labels, &zero_weights))[0], -13.81551f, 1));
  // The upper bound is not the mirror image of the lower one: in 32 bits, 1/0.999999 - 1 rounds to
  // 9 x 2^-23, about 1.073e-6, whose negative log is 13.74516 instead of 13.81551.
  EXPECT_TRUE(near_f32(binary.base_margins_info(meta_of(&ones))[0], 13.74516f, 1));

  // xgboost 3.2 stores base_score 0.8333333 for these weighted labels.
  const std::vector<float> weighted_labels{0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  // The positives weigh 0.5 + 2 + 3 = 5.5 out of 6.6, which is 0.8333333.
  const std::vector<float> weights{1.0f, 0.5f, 2.0f, 0.1f, 3.0f};
  std::vector<float> xgboost_margin{0.8333333f};
  clamped_logit_inplace(xgboost_margin);
  EXPECT_TRUE(near_f32(binary.base_margins_info(meta_of(&weighted_labels, &weights))[0], xgboost_margin[0], 2));
}

TEST(LogisticLossTest, BaseMarginWithPositiveWeightIsANewtonStep) {
  const std::vector<float> labels{0.0f, 1.0f};
  // Step: -(0.5 - 2·0.5) / (0.25 + 0.25·2) = 2/3.
  EXPECT_EQ(LogisticLoss(2.0f, LogisticMode::Raw).base_margins_info(meta_of(&labels)),
            std::vector<float>{0.6666667f});
  // Binary sends the same step through the sigmoid and back through the clamped logit, so rounding
  // may move it by a step or two.
  EXPECT_TRUE(near_f32(LogisticLoss(2.0f, LogisticMode::Binary).base_margins_info(meta_of(&labels))[0],
                       0.6666667f, 2));
  // One weight for two labels yields NaN here instead of an exception.
  const std::vector<float> short_weights{1.0f};
  EXPECT_TRUE(std::isnan(
      LogisticLoss(2.0f, LogisticMode::Binary).base_margins_info(meta_of(&labels, &short_weights))[0]));
}

TEST(LogisticLossTest, Transforms) {
  const LogisticLoss binary(1.0f, LogisticMode::Binary);
  const LogisticLoss raw(1.0f, LogisticMode::Raw);
  const std::vector<float> margins{0.0f, -0.0f, 2.0f, kNaN};
  const std::vector<float> probabilities = testing::transformed(margins, &Loss::pred_transform, binary);
  EXPECT_EQ(probabilities[0], 0.5f);
  EXPECT_EQ(probabilities[1], 0.5f);
  EXPECT_TRUE(near_f32(probabilities[2], 0.880797f, 2));
  EXPECT_GT(probabilities[3], 0.0f);  // NaN computes as exp(88.7): about 3e-39
  EXPECT_LT(probabilities[3], 1e-38f);
  // Equality holds at this margin, but the two transforms may differ in the last bits elsewhere,
  // as BaseScoresKeepTheScalarSigmoid shows.
  EXPECT_EQ(testing::transformed(margins, &Loss::margins_to_probs, binary)[2], probabilities[2]);

  // Raw margins are predictions, but its metric (log loss) scores probabilities.
  const std::vector<float> finite{0.0f, 2.0f, -1.0f};
  EXPECT_EQ(testing::transformed(finite, &Loss::pred_transform, raw), finite);
  EXPECT_EQ(testing::transformed(finite, &Loss::margins_to_probs, raw), finite);
  EXPECT_EQ(testing::transformed(finite, &Loss::probs_to_margins, raw), finite);
  // Only eval_transform applies the sigmoid in Raw mode; a caller that scores the output of
  // pred_transform with log loss would feed it margins.
  EXPECT_EQ(testing::transformed(finite, &Loss::eval_transform, raw),
            testing::transformed(finite, &Loss::pred_transform, binary));
  EXPECT_EQ(raw.default_metric().name(), "logloss");

  // The inputs 0 and 1 have infinite logits, so the clamp bounds them. NaN passes through, unlike
  // in the sigmoid, which turns it into a small number.
  std::vector<float> logits = testing::transformed({0.5f, 0.0f, 1.0f, kNaN}, &Loss::probs_to_margins, binary);
  EXPECT_EQ(logits[0], 0.0f);
  EXPECT_TRUE(near_f32(logits[1], -13.81551f, 1));
  EXPECT_TRUE(near_f32(logits[2], 13.74516f, 1));
  EXPECT_TRUE(std::isnan(logits[3]));
}

TEST(LogisticLossTest, BaseScoresKeepTheScalarSigmoid) {
  // Base scores are a few values stored in model files (the Newton-step
  // estimate, the probability an XGBoost export writes): they keep the portable
  // sigmoid, not the prediction kernels' form.
  std::vector<float> margins;
  // Forty margins from -9 to about 8.69, enough to fill vector lanes and, for two targets, twenty
  // whole rows.
  for (int i = 0; i < 40; ++i) margins.push_back(-9.0f + 0.4537f * static_cast<float>(i));
  std::vector<float> scalar = margins;
  simd::scalar::sigmoid_inplace(scalar);
  const LogisticLoss binary(1.0f, LogisticMode::Binary);
  // The wrapper has to forward margins_to_probs to the scalar form too; falling back to its
  // prediction transform would change the stored base scores.
  const MultiTarget two_targets(std::make_unique<LogisticLoss>(1.0f, LogisticMode::Binary), 2);
  // The casts give both pointers one type, which the braced list needs.
  for (const Loss* loss : {static_cast<const Loss*>(&binary), static_cast<const Loss*>(&two_targets)}) {
    const std::vector<float> probabilities = testing::transformed(margins, &Loss::margins_to_probs, *loss);
    for (std::size_t i = 0; i < margins.size(); ++i) EXPECT_TRUE(same_bits(probabilities[i], scalar[i])) << i;
  }
  // These margins tell the forms apart where the processor has the vector one.
  const std::vector<float> predicted = testing::transformed(margins, &Loss::pred_transform, binary);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < margins.size(); ++i) differing += !same_bits(predicted[i], scalar[i]);
  // Without AVX2 and FMA both paths may give the same bits, so a difference is demanded only where
  // the vector form can run.
  if (simd::avx2_fma_available()) EXPECT_GT(differing, 0u);

  // The estimate with scale_pos_weight: the raw step through the scalar sigmoid
  // and the clamped logit.
  for (const float spw : {2.0f, 0.37f, 3.5f, 1.7f}) {
    for (const std::vector<float>& labels : {std::vector<float>{0.0f, 1.0f}, std::vector<float>{1.0f, 1.0f, 0.0f},
                                             std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f, 1.0f}}) {
      // Raw returns the Newton step before any sigmoid, which makes it the starting point for
      // rebuilding the Binary result by hand.
      std::vector<float> expected = LogisticLoss(spw, LogisticMode::Raw).base_margins_info(meta_of(&labels));
      simd::scalar::sigmoid_inplace(expected);
      clamped_logit_inplace(expected);
      const float got = LogisticLoss(spw, LogisticMode::Binary).base_margins_info(meta_of(&labels))[0];
      // Bits are compared because a vector sigmoid in the estimate could differ in the last place
      // only, which a tolerance would hide.
      EXPECT_TRUE(same_bits(got, expected[0])) << spw << " " << labels.size();
    }
  }
}

TEST(LogisticLossTest, ValidationForAllThreeNames) {
  // The three modes share the label range 0 to 1, both ends included, and the same message.
  for (const LogisticMode mode : {LogisticMode::Binary, LogisticMode::Regression, LogisticMode::Raw}) {
    const LogisticLoss loss(1.0f, mode);
    for (const float bad : {1.5f, -0.1f, kNaN}) {
      const std::vector<float> labels{0.0f, 1.0f, bad};
      try {
        loss.validate_info(meta_of(&labels));
        // Reached only when validate_info returns normally, so a missing exception fails the test
        // instead of passing unnoticed.
        ADD_FAILURE() << loss.name() << " accepted label " << bad;
      } catch (const LorvaneError& e) {
        EXPECT_STREQ(e.what(), "invalid labels: outside the objective's valid domain");
      }
    }
    const std::vector<float> soft{0.0f, 0.25f, 1.0f};
    EXPECT_NO_THROW(loss.validate_info(meta_of(&soft)));
    // Missing labels are no domain error.
    EXPECT_NO_THROW(loss.validate_info(meta_of(nullptr)));
  }
  const LogisticLoss binary(1.0f, LogisticMode::Binary);
  // The base score is a probability with a finite logit, so unlike labels it may not be 0 or 1.
  for (const double bad : {0.0, 1.0, std::nan("")}) {
    try {
      binary.validate_base_score(bad);
      ADD_FAILURE() << "base score " << bad << " accepted";
    } catch (const LorvaneError& e) {
      EXPECT_STREQ(e.what(), "invalid parameter `base_score`: is outside the objective's valid output domain");
    }
  }
  EXPECT_NO_THROW(binary.validate_base_score(0.3));
  // In Raw mode the base score is a margin, so values above 1 are fine.
  EXPECT_NO_THROW(LogisticLoss(1.0f, LogisticMode::Raw).validate_base_score(5.0));
}

TEST(LogisticLossTest, NamesMetricsAndPointwiseLoss) {
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Binary).name(), "binary:logistic");
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Regression).name(), "reg:logistic");
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Raw).name(), "binary:logitraw");
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Binary).default_metric().name(), "logloss");
  // Regression shares its formulas with Binary but is scored by rmse on the probabilities.
  EXPECT_EQ(LogisticLoss(1.0f, LogisticMode::Regression).default_metric().name(), "rmse");

  // The LogisticLoss temporary is gone after this statement, so the function it returned must
  // carry the positive weight 3 itself.
  const PointwiseLoss loss = *LogisticLoss(3.0f, LogisticMode::Raw).pointwise_loss();
  // At margin 0 the loss is ln 2 for either label, and only the positive one is multiplied by 3.
  EXPECT_DOUBLE_EQ(loss(0.0f, 1.0f), 3.0 * std::log(2.0));
  EXPECT_DOUBLE_EQ(loss(0.0f, 0.0f), std::log(2.0));
  EXPECT_DOUBLE_EQ(loss(800.0f, 0.0f), 800.0);  // no overflow of e^m
  EXPECT_NEAR(loss(-800.0f, 0.0f), 0.0, 1e-300);
  // Here NaN stays NaN, whereas the gradient and the sigmoid turn it into a number.
  EXPECT_TRUE(std::isnan(loss(kNaN, 1.0f)));
}

TEST(HingeTest, TransformsAndBaseMargin) {
  const Hinge hinge;
  // The prediction is 1 only for margins strictly above 0, so 0 and NaN both give class 0.
  EXPECT_EQ(testing::transformed({-1.0f, 0.0f, 0.1f, kNaN}, &Loss::pred_transform, hinge),
            (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f}));
  // Only predictions are cut to classes; the conversions to and from probabilities leave margins
  // as they are.
  EXPECT_EQ(testing::transformed({-1.0f, 0.5f}, &Loss::margins_to_probs, hinge), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(testing::transformed({-1.0f, 0.5f}, &Loss::probs_to_margins, hinge), (std::vector<float>{-1.0f, 0.5f}));

  const std::vector<float> mostly_positive{1.0f, 1.0f, 0.0f};
  const std::vector<float> balanced{1.0f, 0.0f};
  // The base margin is 1 when the positives outweigh the negatives (2 against 1 here) and 0
  // otherwise, a tie included.
  EXPECT_EQ(hinge.base_margins_info(meta_of(&mostly_positive)), std::vector<float>{1.0f});
  EXPECT_EQ(hinge.base_margins_info(meta_of(&balanced)), std::vector<float>{0.0f});
  // xgboost 3.2 gives base_score 0 here: the negatives outweigh.
  const std::vector<float> labels{1.0f, 0.0f, 0.0f};
  // By count and by weight the negatives lead: 0.5 + 1 = 1.5 against 1.
  const std::vector<float> weights{1.0f, 0.5f, 1.0f};
  EXPECT_EQ(hinge.base_margins_info(meta_of(&labels, &weights)), std::vector<float>{0.0f});
  const std::vector<float> short_weights{1.0f};
  EXPECT_TRUE(std::isnan(hinge.base_margins_info(meta_of(&labels, &short_weights))[0]));

  EXPECT_EQ(hinge.name(), "binary:hinge");
  EXPECT_EQ(hinge.default_metric().name(), "error");
  EXPECT_FALSE(hinge.pointwise_loss().has_value());
  // Unlike the logistic modes, hinge accepts labels outside 0 to 1.
  const std::vector<float> any_labels{-3.0f, 7.0f};
  EXPECT_NO_THROW(hinge.validate_info(meta_of(&any_labels)));
}

}  // namespace
}  // namespace lorvane::objective
