#include "tree/gain.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace lorvane::tree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SplitScorer scorer_for(const SplitRegularisers& params, double grad, double hess, double lower = -kInf,
                       double upper = kInf, std::int8_t monotone = 0) {
  return SplitScorer{&params, lower, upper, node_gain(params, grad, hess, lower, upper), monotone};
}

// The closed forms in 64 bits: the weight -T(G)/(H+lambda) with the step cap,
// and the gain of a side at weight w, -(2 G w + (H + lambda) w^2) - 2 alpha |w|,
// which is T(G)^2/(H+lambda) at the uncapped weight. These are XGBoost's gains
// when alpha or max_delta_step is 0 (checked with xgboost.train, hist, depth 1);
// with both set XGBoost drops the alpha term, which the regularised objective
// keeps.
double xgb_weight(const SplitRegularisers& p, double g, double h) {
  double t = g > p.alpha ? g - p.alpha : (g < -p.alpha ? g + p.alpha : 0.0);
  double w = -t / (h + p.lambda);
  if (p.max_delta_step != 0.0 && std::fabs(w) > p.max_delta_step) w = std::copysign(p.max_delta_step, w);
  return w;
}
double xgb_gain_at(const SplitRegularisers& p, double g, double h, double w) {
  return -(2.0 * g * w + (h + p.lambda) * w * w) - 2.0 * p.alpha * std::fabs(w);
}

TEST(LossChg, MatchesClosedFormWithoutRegularisersBeyondLambda) {
  const SplitRegularisers params{1.0, 0.0, 0.0, 1.0};
  const double gl = -12.5, hl = 10.0, gr = 7.25, hr = 14.0;
  const SplitScorer scorer = scorer_for(params, gl + gr, hl + hr);
  const auto score = scorer.loss_chg(gl, hl, gr, hr);
  ASSERT_TRUE(score);
  const double expected = gl * gl / (hl + 1.0) + gr * gr / (hr + 1.0) - (gl + gr) * (gl + gr) / (hl + hr + 1.0);
  EXPECT_NEAR(score->gain, expected, 1e-5 * std::fabs(expected));
  EXPECT_EQ(score->left_weight, static_cast<float>(-gl / (hl + 1.0)));
  EXPECT_EQ(score->right_weight, static_cast<float>(-gr / (hr + 1.0)));
}

// Gains against the closed forms, one case per regulariser.
TEST(LossChg, MatchesClosedFormsUnderRegularisers) {
  struct Case {
    SplitRegularisers params;
    double gl, hl, gr, hr;
  };
  const Case cases[] = {
      {{0.1, 0.5, 0.0, 0.0}, -6.0, 3.0, 2.5, 4.0},
      {{1.0, 0.0, 0.7, 1.0}, -9.0, 3.0, 4.0, 6.0},  // left capped at 0.7
      {{2.0, 1.5, 1.2, 0.5}, 0.75, 2.0, -20.0, 9.0},  // left inside [-alpha, alpha]
  };
  for (const Case& c : cases) {
    const SplitRegularisers& p = c.params;
    const double g = c.gl + c.gr, h = c.hl + c.hr;
    const auto score = scorer_for(p, g, h).loss_chg(c.gl, c.hl, c.gr, c.hr);
    ASSERT_TRUE(score);
    const double wl = xgb_weight(p, c.gl, c.hl), wr = xgb_weight(p, c.gr, c.hr), w = xgb_weight(p, g, h);
    const double expected = xgb_gain_at(p, c.gl, c.hl, wl) + xgb_gain_at(p, c.gr, c.hr, wr) - xgb_gain_at(p, g, h, w);
    EXPECT_NEAR(score->gain, expected, 1e-5 * std::fabs(expected)) << p.lambda << " " << p.alpha;
    EXPECT_FLOAT_EQ(score->left_weight, wl);
    EXPECT_FLOAT_EQ(score->right_weight, wr);
  }
}

TEST(LossChg, AdmissibilityOfChildren) {
  const SplitRegularisers params{1.0, 0.0, 0.0, 2.0};
  const SplitScorer scorer{&params, -kInf, kInf, 0.0f, 0};
  struct Case {
    double hl, hr;
    bool admitted;
  };
  const Case cases[] = {
      {2.0, 2.0, true},    // exactly min_child_weight
      {1.99, 5.0, false},  // below it
      {5.0, 1.99, false},
      {kNaN, 5.0, false},
      {5.0, kNaN, false},
  };
  for (const Case& c : cases) EXPECT_EQ(scorer.loss_chg(1.0, c.hl, -1.0, c.hr).has_value(), c.admitted) << c.hl;

  // A zero hessian is refused even with min_child_weight 0.
  const SplitRegularisers zero_mcw{1.0, 0.0, 0.0, 0.0};
  const SplitScorer lenient{&zero_mcw, -kInf, kInf, 0.0f, 0};
  EXPECT_FALSE(lenient.loss_chg(1.0, 0.0, -1.0, 3.0));
  EXPECT_FALSE(lenient.loss_chg(1.0, 3.0, -1.0, 0.0));
  EXPECT_TRUE(lenient.loss_chg(1.0, 1e-300, -1.0, 3.0));
}

TEST(LossChg, SoftThresholdCapAndBounds) {
  // |G| <= alpha: weight 0, so that side's loss is 0 whatever G is.
  const SplitRegularisers alpha{1.0, 1.0, 0.0, 0.0};
  const SplitScorer a{&alpha, -kInf, kInf, 0.0f, 0};
  const auto s = a.loss_chg(0.5, 3.0, -4.0, 3.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->left_weight, 0.0f);
  EXPECT_EQ(s->gain, -side_loss(alpha, -4.0, 3.0, s->right_weight));

  // Cap 0.7 on a raw weight of -2.5: the nearest float to -0.7.
  const SplitRegularisers cap{1.0, 0.0, 0.7, 0.0};
  const SplitScorer c{&cap, -kInf, kInf, 0.0f, 0};
  const auto capped = c.loss_chg(7.5, 2.0, -1.0, 3.0);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->left_weight, -0.7f);

  // Bounds [0, 1] after the cap and the rounding: -0.2 -> 0, 0.5 stays.
  const SplitRegularisers plain{1.0, 0.0, 0.0, 0.0};
  const SplitScorer bounded{&plain, 0.0, 1.0, 0.0f, 0};
  const auto clamped = bounded.loss_chg(0.4, 1.0, -1.5, 2.0);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->left_weight, 0.0f);
  EXPECT_EQ(clamped->right_weight, 0.5f);
}

TEST(LossChg, MonotoneDirections) {
  const SplitRegularisers params{1.0, 0.0, 0.0, 0.0};
  struct Case {
    std::int8_t monotone;
    double gl, gr;  // weights -g/2 with hessians 1
    bool admitted;
  };
  const Case cases[] = {
      {1, 2.0, -2.0, true},    // wl = -1 <= wr = 1
      {1, -2.0, 2.0, false},   // wl > wr
      {1, 2.0, 2.0, true},     // equal weights
      {-1, -2.0, 2.0, true},
      {-1, 2.0, -2.0, false},
      {-1, 2.0, 2.0, true},
      {0, -2.0, 2.0, true},
  };
  for (const Case& c : cases) {
    const SplitScorer s{&params, -kInf, kInf, 0.0f, c.monotone};
    EXPECT_EQ(s.loss_chg(c.gl, 1.0, c.gr, 1.0).has_value(), c.admitted) << int(c.monotone) << " " << c.gl;
  }
}

TEST(NodeGain, NegatedLossOfTheNodeWeight) {
  const SplitRegularisers params{1.0, 0.0, 0.0, 5.0};
  EXPECT_EQ(node_gain(params, 3.0, 0.0, -kInf, kInf), 0.0f);
  EXPECT_EQ(node_gain(params, 3.0, -1.0, -kInf, kInf), 0.0f);
  // No min_child_weight test for the node itself.
  EXPECT_NEAR(node_gain(params, 3.0, 2.0, -kInf, kInf), 9.0 / 3.0, 1e-6);
  // Bounds clamp the node's weight: w = 0.5 instead of -1.
  EXPECT_EQ(node_gain(params, 3.0, 2.0, 0.5, kInf), -static_cast<float>(3.0 * 0.25 + 6.0 * 0.5));
}

}  // namespace
}  // namespace lorvane::tree
