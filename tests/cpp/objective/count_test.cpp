/*
 * Pins down three losses whose mean is the exponential of the margin: gradients, starting margins,
 * input checks, transforms, pointwise values and names. Gradient cells read as margin, label,
 * optional weight and expected (grad, hess), and are held to reference numbers. The exponential
 * comes in two forms, so tests of predictions allow a small error while tests of base scores
 * compare bits against the scalar kernel. Validation and transforms are called through Loss
 * pointers, so one loop covers the three classes.
 */
#include "objective/count.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"
#include "simd/cpu.h"
#include "simd/scalar.h"

namespace lorvane::objective {
namespace {

using testing::expect_cells;
using testing::meta_of;
using testing::near_f32;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals a NaN with the same bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Reference pairs from xgboost 3.2: a one-row DMatrix with the margin as
// base_margin, one round with eta 1, lambda 0 and the given max_delta_step; the
// single leaf gives hess = sum_hessian and grad = -base_weight * sum_hessian.
TEST(PoissonTest, CellsMatchXgboost) {
  // grad = e^0 - 2 = -1, while the hessian carries the max delta step in its exponent: e^(0 + 0.7)
  // = 2.0137527.
  expect_cells(Poisson(0.7f), {{"shifted hessian", 0.0f, 2.0f, {}, {-1.0f, 2.0137527f}}});
  // With a step of 0 the hessian is the plain mean e^margin. A weight scales both parts: e^1.3 =
  // 3.669297 gives (3.669297 - 0.5)·2 = 6.338593 and 3.669297·2 = 7.338593.
  expect_cells(Poisson(0.0f), {{"unbounded", 0.0f, 2.0f, {}, {-1.0f, 1.0f}},
                               {"weighted", 1.3f, 0.5f, 2.0f, {6.338593f, 7.338593f}}});
}

TEST(GammaTest, CellsMatchXgboost) {
  // grad = w·(1 - y·e^-m) and hess = w·y·e^-m, so the two add up to the weight: in the second cell
  // -9.0722017 + 10.5722017 = 1.5.
  expect_cells(Gamma(1.0f), {{"plain", 0.0f, 2.0f, {}, {-1.0f, 2.0f}},
                             {"weighted", -0.7f, 3.5f, 1.5f, {-9.0722017f, 10.5722017f}}});
  // The positive-class weight applies to labels of exactly 1.
  expect_cells(Gamma(3.0f), {{"label 1 weighs 3", 0.0f, 1.0f, {}, {0.0f, 3.0f}},
                             {"label 2 plain", 0.0f, 2.0f, {}, {-1.0f, 2.0f}}});
}

TEST(TweedieLossTest, CellsMatchXgboost) {
  // With power p, grad = e^((2-p)m) - y·e^((1-p)m) and hess = (2-p)·e^((2-p)m) -
  // (1-p)·y·e^((1-p)m). At m = 0, y = 1, p = 1.5 that is 1 - 1 = 0 and 0.5 + 0.5 = 1.
  expect_cells(TweedieLoss(1.5), {{"power 1.5", 0.0f, 1.0f, {}, {0.0f, 1.0f}}});
  expect_cells(TweedieLoss(1.2), {{"power 1.2", 0.8f, 2.5f, 0.5f, {-0.1169393f, 0.9716282f}}});
  // A zero label drops the y terms, leaving e^(0.2·-1) = 0.8187307 and 0.2 times that as the
  // hessian.
  expect_cells(TweedieLoss(1.8), {{"power 1.8", -1.0f, 0.0f, {}, {0.8187307f, 0.1637462f}}});
}

TEST(CountLossesTest, BaseMarginIsTheLogOfTheMean) {
  const std::vector<float> labels{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(Poisson(0.7f).base_margins_info(meta_of(&labels)), std::vector<float>{std::log(2.0f)});
  const std::vector<float> zeros{0.0f, 0.0f, 0.0f};
  // All-zero labels have mean 0, whose log is negative infinity; it is returned as it is, neither
  // clamped nor refused.
  EXPECT_EQ(Poisson(0.7f).base_margins_info(meta_of(&zeros)), std::vector<float>{-kInf});
  // Weights that sum to zero end at the same value instead of the NaN that 0/0 would give.
  EXPECT_EQ(Poisson(0.7f).base_margins_info(meta_of(&labels, &zeros)), std::vector<float>{-kInf});

  // xgboost 3.2 stores base_score 2.2222223 for the Poisson and Tweedie losses
  // and 2.25 for the gamma loss on these weighted labels.
  const std::vector<float> counts{1.0f, 0.0f, 3.0f, 10.0f};
  const std::vector<float> positive{1.0f, 0.2f, 3.0f, 10.0f};
  // Weighted means: (1 + 0 + 6 + 1) / 3.6 = 2.2222223 for the counts and (1 + 0.1 + 6 + 1) / 3.6 =
  // 2.25 for the positive labels.
  const std::vector<float> weights{1.0f, 0.5f, 2.0f, 0.1f};
  EXPECT_TRUE(near_f32(Poisson(0.7f).base_margins_info(meta_of(&counts, &weights))[0], std::log(2.2222223f), 1));
  EXPECT_TRUE(near_f32(TweedieLoss(1.3).base_margins_info(meta_of(&counts, &weights))[0], std::log(2.2222223f), 1));
  EXPECT_TRUE(near_f32(Gamma(1.0f).base_margins_info(meta_of(&positive, &weights))[0], std::log(2.25f), 1));
}

TEST(GammaTest, BaseMarginWithPositiveWeightIsANewtonStep) {
  // Zero margins: grads (1 - y)·w' = (0·2, -2), hesses y·w' = (2, 3); step 2/5.
  const std::vector<float> labels{1.0f, 3.0f};
  EXPECT_TRUE(near_f32(Gamma(2.0f).base_margins_info(meta_of(&labels))[0], 0.4f, 1));
  // One weight for two labels makes the estimate NaN; no exception is thrown on this path.
  const std::vector<float> short_weights{1.0f};
  EXPECT_TRUE(std::isnan(Gamma(2.0f).base_margins_info(meta_of(&labels, &short_weights))[0]));
}

TEST(CountLossesTest, Validation) {
  const Poisson poisson(0.7f);
  const Gamma gamma(1.0f);
  const TweedieLoss tweedie(1.5);
  const std::vector<float> negative{1.0f, -1.0f};
  const std::vector<float> zero{0.0f, 2.0f};
  // True only for a LorvaneError with exactly this message. A different message counts as not
  // refused, and an exception of another type escapes and fails the test.
  auto refuses = [](const Loss& loss, const std::vector<float>& labels) {
    try {
      loss.validate_info(meta_of(&labels));
    } catch (const LorvaneError& e) {
      return std::string(e.what()) == "invalid labels: outside the objective's valid domain";
    }
    return false;
  };
  EXPECT_TRUE(refuses(poisson, negative));
  EXPECT_FALSE(refuses(poisson, zero));
  // A label of 0 separates the domains: gamma needs strictly positive labels, since its loss takes
  // log(y), while the other two accept zero counts.
  EXPECT_TRUE(refuses(gamma, zero));
  EXPECT_TRUE(refuses(tweedie, negative));
  EXPECT_FALSE(refuses(tweedie, zero));

  // The element type is spelled out because a braced list of three different pointer types has no
  // common type to deduce.
  for (const Loss* loss : std::vector<const Loss*>{&poisson, &gamma, &tweedie}) {
    // NaN is listed on its own because it compares false with everything, so a check written as
    // `score <= 0` would let it through.
    for (const double bad : {0.0, -1.0, std::nan("")}) {
      try {
        loss->validate_base_score(bad);
        ADD_FAILURE() << loss->name() << " accepted base score " << bad;
      } catch (const LorvaneError& e) {
        EXPECT_STREQ(e.what(), "invalid parameter `base_score`: is outside the objective's valid output domain");
      }
    }
    EXPECT_NO_THROW(loss->validate_base_score(0.5));
    EXPECT_EQ(testing::transformed({0.5f}, &Loss::probs_to_margins, *loss), std::vector<float>{-0.6931472f});
  }
}

TEST(CountLossesTest, ExponentialTransforms) {
  const Poisson poisson(0.7f);
  // 20 values take the 8-lane form where the processor has it; 3 the scalar one.
  for (const std::size_t n : {std::size_t{3}, std::size_t{20}}) {
    std::vector<float> margins(n, 0.5f);
    // e^100 is beyond the float range (the limit is near e^88.7), so this slot must become
    // infinity in both forms without disturbing its neighbours.
    margins[1] = 100.0f;
    for (const auto transform : {&Loss::pred_transform, &Loss::eval_transform, &Loss::margins_to_probs}) {
      const std::vector<float> values = testing::transformed(margins, transform, poisson);
      EXPECT_EQ(values[1], kInf);
      EXPECT_TRUE(near_f32(values[0], 1.6487213f, 2));
    }
  }
}

TEST(CountLossesTest, BaseScoresKeepTheScalarExponential) {
  // Base scores are a few values stored in model files (the gamma loss's
  // Newton-step estimate, the mean an XGBoost export writes): they keep expf,
  // not the prediction kernels' form.
  std::vector<float> margins;
  // Forty margins from -6 to about 6.23, enough to fill 8-lane blocks and far from overflow.
  for (int i = 0; i < 40; ++i) margins.push_back(-6.0f + 0.3137f * static_cast<float>(i));
  // Copied first because the kernel overwrites its input, and the margins are needed again below.
  std::vector<float> scalar = margins;
  simd::scalar::exp_inplace(scalar);
  const Poisson poisson(0.7f);
  const Gamma gamma(1.0f);
  const TweedieLoss tweedie(1.5);
  for (const Loss* loss : {static_cast<const Loss*>(&poisson), static_cast<const Loss*>(&gamma),
                           static_cast<const Loss*>(&tweedie)}) {
    const std::vector<float> means = testing::transformed(margins, &Loss::margins_to_probs, *loss);
    for (std::size_t i = 0; i < margins.size(); ++i) EXPECT_TRUE(same_bits(means[i], scalar[i])) << loss->name() << i;
  }
  // These margins tell the forms apart where the processor has the vector one.
  const std::vector<float> predicted = testing::transformed(margins, &Loss::pred_transform, poisson);
  // Guards the loop above: if both forms agreed on all these margins, its bit comparison could not
  // tell which one was used. Without AVX2 and FMA nothing is asserted.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < margins.size(); ++i) differing += !same_bits(predicted[i], scalar[i]);
  if (simd::avx2_fma_available()) EXPECT_GT(differing, 0u);

  // The gamma estimate with scale_pos_weight: the step through expf and back.
  for (const float spw : {2.0f, 0.37f, 3.5f}) {
    for (const std::vector<float>& labels : {std::vector<float>{1.0f, 3.0f}, std::vector<float>{0.5f, 1.0f, 7.0f},
                                             std::vector<float>{2.0f, 0.1f, 1.0f, 4.0f}}) {
      const Gamma weighted(spw);
      // Rebuilds the estimate by hand: gradients at zero margins, a one-output stump, then exp and
      // log. The round trip stays in because log(exp(x)) need not return the bits of x.
      std::vector<GradPair> pairs = testing::gradient_of(weighted, std::vector<float>(labels.size(), 0.0f), labels);
      std::vector<float> expected = fit_stump(pairs, 1);
      simd::scalar::exp_inplace(expected);
      const float got = weighted.base_margins_info(meta_of(&labels))[0];
      EXPECT_TRUE(same_bits(got, std::log(expected[0]))) << spw << " " << labels.size();
    }
  }
}

TEST(CountLossesTest, PointwiseLosses) {
  EXPECT_EQ(poisson_deviance(0.0f, 1.0f), 0.0);
  // For label 0 the y·log(y) term counts as 0 rather than NaN, leaving only the mean e^0 = 1.
  EXPECT_EQ(poisson_deviance(0.0f, 0.0f), 1.0);
  // The form is y·(log y - m) - (y - e^m), without the usual deviance factor of 2; the 2.0 here is
  // the label.
  EXPECT_DOUBLE_EQ(poisson_deviance(1.0f, 2.0f), (std::log(2.0) - 1.0) * 2.0 - (2.0 - std::exp(1.0)));

  EXPECT_EQ((*TweedieLoss(1.5).pointwise_loss())(0.0f, 1.0f), 0.0);
  // The general Tweedie deviance divides by 1 - p, so power 1 needs the Poisson limit; exact
  // equality is expected.
  const PointwiseLoss power_one = *TweedieLoss(1.0).pointwise_loss();
  EXPECT_EQ(power_one(1.0f, 2.0f), poisson_deviance(1.0f, 2.0f));
  EXPECT_EQ((*Poisson(0.7f).pointwise_loss())(1.0f, 2.0f), poisson_deviance(1.0f, 2.0f));

  const PointwiseLoss gamma = *Gamma(2.0f).pointwise_loss();
  EXPECT_DOUBLE_EQ(gamma(0.0f, 1.0f), 0.0);
  // Label 1 takes the weight 2: (e^-1 + 1 - 0 - 1)·2 = 0.7357589. The label 3 below stays
  // unweighted.
  EXPECT_DOUBLE_EQ(gamma(1.0f, 1.0f), (std::exp(-1.0) + 1.0 - 1.0) * 2.0);
  EXPECT_DOUBLE_EQ(gamma(0.5f, 3.0f), std::exp(-0.5) * 3.0 + 0.5 - std::log(3.0) - 1.0);
}

TEST(CountLossesTest, NamesAndMetrics) {
  EXPECT_EQ(Poisson(0.7f).name(), "count:poisson");
  EXPECT_EQ(Gamma(1.0f).name(), "reg:gamma");
  EXPECT_EQ(TweedieLoss(1.5).name(), "reg:tweedie");
  EXPECT_EQ(Poisson(0.7f).default_metric().name(), "poisson-nloglik");
  EXPECT_EQ(Gamma(1.0f).default_metric().name(), "gamma-nloglik");
  // A power given as 1.3 is held as the 32-bit 1.29999995 and reaches the
  // metric as exactly 1.3.
  EXPECT_EQ(TweedieLoss(1.3).default_metric().power(), 1.3);
  EXPECT_EQ(TweedieLoss(1.3).default_metric().name(), "tweedie-nloglik@1.3");
  // Floats just below 1 lie about 6e-8 apart, so 0.99999999 rounds to 1 when held in 32 bits and
  // the metric gets exactly 1.0.
  EXPECT_EQ(TweedieLoss(0.99999999).default_metric().power(), 1.0);
}

}  // namespace
}  // namespace lorvane::objective
