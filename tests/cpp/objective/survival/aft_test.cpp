/*
 * Checks the accelerated failure time loss, whose rows carry a lower and an upper bound on a
 * survival time. The numeric tests call dispatch, mostly through one_row, and compare gradient
 * pairs with closed forms, with finite differences of nll, or with fixed limits. The interface
 * test then confirms that AftLoss hands labels or bounds to the same dispatch and validates its
 * input, and the last test runs dispatch under different thread counts.
 */
#include "objective/survival/aft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective::survival {
namespace {

// As an upper bound this marks a right-censored row: the event had not happened by the lower
// bound.
constexpr float kInf = std::numeric_limits<float>::infinity();
using Dist = AftDistribution;

// Runs dispatch on a single row. Equal bounds mean an exact time, a zero lower bound means
// left-censored, and the default weight of 1 leaves the pair unscaled.
GradPair one_row(Dist distribution, float sigma, float lower, float upper, float margin, float weight = 1.0f) {
  const std::vector<float> lo = {lower}, up = {upper}, m = {margin}, w = {weight};
  std::vector<GradPair> out(1);
  dispatch(distribution, m, lo, up, sigma, std::span<const float>(w), out);
  return out[0];
}

TEST(Aft, UncensoredNormalReducesToSquaredError) {
  const GradPair at_mode = one_row(Dist::Normal, 1.0f, 1.0f, 1.0f, 0.0f);
  EXPECT_EQ(at_mode.grad, 0.0f);
  EXPECT_TRUE(std::signbit(at_mode.grad));  // f′ = −0 × f
  EXPECT_EQ(at_mode.hess, 1.0f);
  const float label = static_cast<float>(std::exp(2.0));
  // ln(label) = 2 and sigma = 2 give z = 1, so the gradient is -z/sigma = -0.5 and the hessian
  // 1/sigma² = 0.25. The label is rounded to float, hence the tolerance.
  const GradPair scaled = one_row(Dist::Normal, 2.0f, label, label, 0.0f);
  EXPECT_NEAR(scaled.grad, -0.5f, 1e-6f);
  EXPECT_NEAR(scaled.hess, 0.25f, 1e-6f);
}

TEST(Aft, GuardsWhereTheProbabilityVanishes) {
  // Puts ln(label) at 40, so that margin and sigma alone choose z in the rows below.
  const float e40 = static_cast<float>(std::exp(40.0));
  // Normal at z = 40: the density underflows; the flag is set.
  EXPECT_EQ(one_row(Dist::Normal, 1.0f, e40, e40, 0.0f, 3.0f), (GradPair{-45.0f, 3.0f}));
  // z = (40 + 40) / 2 = 40 again. The gradient limit of -15 does not depend on sigma, but the
  // hessian becomes 1/sigma² = 0.25. In the row before, weight 3 is applied after the limit, which
  // is why -45 is allowed there.
  EXPECT_EQ(one_row(Dist::Normal, 2.0f, e40, e40, -40.0f), (GradPair{-15.0f, 0.25f}));
  // Logistic at z = 400: w² overflows.
  EXPECT_EQ(one_row(Dist::Logistic, 2.0f, 1.0f, 1.0f, -800.0f), (GradPair{-0.5f, 1e-16f}));
  // Extreme at z = −800: w underflows; flag clear, uncensored.
  EXPECT_EQ(one_row(Dist::Extreme, 2.0f, 1.0f, 1.0f, 1600.0f), (GradPair{0.5f, 1e-16f}));
  // Right-censored with the margin far below ln L: F_L rounds to 1.
  EXPECT_EQ(one_row(Dist::Normal, 1.0f, e40, kInf, 0.0f), (GradPair{-15.0f, 1.0f}));
  // z = (40 + 200) / 2 = 120. The logistic gradient levels off at -1/sigma = -0.5 and the hessian
  // sits at its floor of 1e-16.
  EXPECT_EQ(one_row(Dist::Logistic, 2.0f, e40, kInf, -200.0f), (GradPair{-0.5f, 1e-16f}));
  // The extreme-value gradient here grows like exp(z), about e^40, so the limit of -15 decides the
  // result.
  EXPECT_EQ(one_row(Dist::Extreme, 1.0f, e40, kInf, 0.0f).grad, -15.0f);
  // Everything possible: D = 1, g = h = 0.
  for (Dist d : {Dist::Normal, Dist::Logistic, Dist::Extreme})
    EXPECT_EQ(one_row(d, 1.0f, 0.0f, kInf, 0.3f), (GradPair{0.0f, 1e-16f}));
}

// −ln of the interval's probability under the model, from independent forms of
// the distribution functions.
double nll(Dist distribution, double sigma, double lower, double upper, double margin) {
  // The default branch is the extreme-value distribution. expm1 keeps its small probabilities
  // accurate where 1 - exp(-exp(z)) would cancel.
  const auto cdf = [&](double z) {
    switch (distribution) {
      case Dist::Normal:
        return 0.5 * std::erfc(-z / std::sqrt(2.0));
      case Dist::Logistic:
        return 1.0 / (1.0 + std::exp(-z));
      default:
        return -std::expm1(-std::exp(z));
    }
  };
  const auto pdf = [&](double z) {
    switch (distribution) {
      case Dist::Normal:
        return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI);
      case Dist::Logistic:
        return std::exp(-z) / ((1.0 + std::exp(-z)) * (1.0 + std::exp(-z)));
      default:
        return std::exp(z - std::exp(z));
    }
  };
  // An exact time needs the density, because the interval form would give hi - lo = 0 and an
  // infinite result. The factor 1/lower of the log transform is left out: it does not depend on
  // the margin, so the derivatives are unaffected.
  if (lower == upper) return -std::log(pdf((std::log(lower) - margin) / sigma) / sigma);
  // Open ends are set to probability 1 and 0 directly, so no logarithm is taken of an infinite or
  // zero bound.
  const double hi = std::isinf(upper) ? 1.0 : cdf((std::log(upper) - margin) / sigma);
  const double lo = lower <= 0.0 ? 0.0 : cdf((std::log(lower) - margin) / sigma);
  return -std::log(hi - lo);
}

TEST(Aft, GradientsAreDerivativesOfTheIntervalLikelihood) {
  struct Row {
    float lower, upper, margin;
  };
  // Covers exact, interval, right-censored and left-censored rows, with one narrow interval below
  // time 1.
  const Row rows[] = {
      {2.0f, 2.0f, 0.3f},  {2.0f, 5.0f, 0.9f},  {2.0f, kInf, 0.2f},
      {0.0f, 3.0f, 1.4f},  {0.5f, 0.8f, -1.0f}, {7.0f, 7.0f, 1.0f},
  };
  // The second difference divides by h² = 1e-6, which magnifies rounding. A much smaller step
  // would drown the hessian in noise, and a larger one would add truncation error.
  const double h = 1e-3;
  for (Dist d : {Dist::Normal, Dist::Logistic, Dist::Extreme}) {
    for (float sigma : {0.7f, 1.5f}) {
      for (const Row& r : rows) {
        const GradPair got = one_row(d, sigma, r.lower, r.upper, r.margin);
        const double plus = nll(d, sigma, r.lower, r.upper, r.margin + h);
        const double centre = nll(d, sigma, r.lower, r.upper, r.margin);
        const double minus = nll(d, sigma, r.lower, r.upper, r.margin - h);
        const double grad = (plus - minus) / (2 * h);
        // Applies the same 1e-16 floor as the loss, so a vanishing or slightly negative difference
        // stays comparable.
        const double hess = std::fmax((plus - 2 * centre + minus) / (h * h), 1e-16);
        const std::string where = std::string(objective::name(d)) + " " + std::to_string(r.lower) + ".." +
                                  std::to_string(r.upper) + " sigma " + std::to_string(sigma);
        EXPECT_NEAR(got.grad, grad, 1e-5 * (1 + std::fabs(grad))) << where;
        // The hessian tolerance is ten times wider than the gradient's because a second difference
        // is less accurate.
        EXPECT_NEAR(got.hess, hess, 1e-4 * (1 + hess)) << where;
      }
    }
  }
}

TEST(Aft, GradientsStayBounded) {
  Rng rng(9);
  for (Dist d : {Dist::Normal, Dist::Logistic, Dist::Extreme}) {
    for (int i = 0; i < 2000; ++i) {
      const float lower = rng.below(4) == 0 ? 0.0f : static_cast<float>(std::exp(rng.next_f64() * 200 - 100));
      // A third of the rows are right-censored. The rest split evenly between an exact time and an
      // interval up to three times the lower bound.
      const float upper = rng.below(3) == 0 ? kInf : (rng.below(2) == 0 ? lower : lower * 3.0f);
      const float margin = static_cast<float>(rng.next_f64() * 400 - 200);
      const GradPair cell = one_row(d, static_cast<float>(0.05 + rng.next_f64() * 3), lower, upper, margin);
      // The range is also a NaN check, since any comparison with NaN is false. It holds for unit
      // weight only, as weights scale the pair afterwards.
      EXPECT_TRUE(cell.grad >= -15.0f && cell.grad <= 15.0f) << lower << " " << upper << " " << margin;
      EXPECT_TRUE(cell.hess >= 1e-16f && cell.hess <= 15.0f) << lower << " " << upper << " " << margin;
    }
  }
}

TEST(Aft, LossInterface) {
  const AftLoss loss(1.0f, Dist::Normal);
  // Plain labels: every row uncensored at its label.
  const std::vector<float> labels = {1.0f, 2.0f}, margins = {0.0f, 0.5f};
  std::vector<GradPair> from_labels(2), expected(2);
  // No bounds can be passed through this overload, so it must match dispatch with the labels used
  // as both ends.
  loss.gradient(margins, labels, std::nullopt, from_labels);
  dispatch(Dist::Normal, margins, labels, labels, 1.0f, std::nullopt, expected);
  EXPECT_EQ(from_labels, expected);

  // With bounds the meta information's bounds are used.
  const std::vector<float> lower = {1.0f, 0.0f}, upper = {3.0f, 2.0f}, weights = {2.0f, 1.0f};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.label_bounds = data::LabelBoundsView{lower, upper};
  info.weights = std::span<const float>(weights);
  info.n_rows = 2;
  std::vector<GradPair> from_bounds(2);
  // The last argument is the round. dispatch takes none, so equality shows the round has no effect
  // on the pair.
  loss.gradient_info_at(margins, info, from_bounds, 5);
  dispatch(Dist::Normal, margins, lower, upper, 1.0f, std::span<const float>(weights), expected);
  EXPECT_EQ(from_bounds, expected);

  EXPECT_NO_THROW(loss.validate_info(info));
  const std::vector<float> crossed = {3.0f, 0.0f};
  // Row 0 now runs from 3 down to 1, the order that validation must reject by row number.
  info.label_bounds = data::LabelBoundsView{crossed, std::span<const float>(lower)};
  try {
    loss.validate_info(info);
    ADD_FAILURE();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.subject(), "label_bounds");
    EXPECT_EQ(e.message(), "row 0: lower bound 3 is above upper bound 1");
  }
  // Labels are still set here, yet validation insists on bounds, although the plain gradient call
  // accepts labels alone.
  info.label_bounds.reset();
  try {
    loss.validate_info(info);
    ADD_FAILURE();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.subject(), "label_bounds");
    EXPECT_EQ(e.message(),
              "missing; survival:aft needs `label_lower_bound` and `label_upper_bound` (DMatrix::with_label_bounds)");
  }

  EXPECT_FALSE(loss.requires_labels());
  // ln(0.5), the margin whose exponential is 0.5.
  EXPECT_EQ(loss.base_margins_info(info), std::vector<float>{-0.6931472f});
  // The margin is the logarithm of the base score, so zero has no finite margin.
  EXPECT_THROW(loss.validate_base_score(0.0), LorvaneError);
  EXPECT_NO_THROW(loss.validate_base_score(0.5));
  std::vector<float> values = {0.0f};
  // Evaluation receives raw margins, so 0 stays 0. Only the prediction transform exponentiates,
  // turning it into 1.
  loss.eval_transform(values);
  EXPECT_EQ(values[0], 0.0f);
  loss.pred_transform(values);
  EXPECT_EQ(values[0], 1.0f);
  const metric::EvalMetric metric = AftLoss(1.5f, Dist::Extreme).default_metric();
  EXPECT_EQ(metric, metric::EvalMetric::aft(1.5, Dist::Extreme));
}

TEST(Aft, ParallelRowsMatchSequential) {
  const std::size_t rows = 10000;
  std::vector<float> lower(rows), upper(rows), margins(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    lower[i] = 0.5f + static_cast<float>(i % 13);
    // Mixes the cases by index: every third row is right-censored, and of the others even rows are
    // exact and odd rows span up to twice the lower bound.
    upper[i] = i % 3 == 0 ? kInf : lower[i] * (1 + i % 2);
    margins[i] = static_cast<float>(i % 29) * 0.1f;
  }
  const auto run = [&] {
    std::vector<GradPair> out(rows);
    dispatch(Dist::Logistic, margins, lower, upper, 0.8f, std::nullopt, out);
    return out;
  };
  // Compared bit for bit, which holds only if no row's result depends on how the rows are split
  // among threads.
  EXPECT_EQ(parallel::with_threads(1, run), parallel::with_threads(4, run));
}

}  // namespace
}  // namespace lorvane::objective::survival
