#include "objective/quantile.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"
#include "parallel.h"

namespace lorvane::objective {
namespace {

using testing::gradient_of;
using testing::meta_of;
using testing::refusal;
using testing::near_f32;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(QuantileTest, GradientIsASmoothPinballStep) {
  // Levels 0.25 and 0.75; rows (0, 0) and (4, -4) against label 0 give both
  // levels the scale ((0 + 2) / 2)² = 1.
  const Quantile loss({0.25, 0.75});
  const std::vector<GradPair> cells = gradient_of(loss, {0.0f, 0.0f, 4.0f, -4.0f}, {0.0f, 0.0f});
  // On the label: (1 - 2α)·s/2 and the full hessian 12.5.
  EXPECT_EQ(cells[0], (GradPair{0.25f, 12.5f}));
  EXPECT_EQ(cells[1], (GradPair{-0.25f, 12.5f}));
  // Far above the label the gradient is s(1 - α), far below -sα; the secant
  // hessian is tanh(f)/f·12.5 with f = ±100.
  EXPECT_TRUE(near_f32(cells[2].grad, 0.75f));
  EXPECT_TRUE(near_f32(cells[3].grad, -0.75f));
  EXPECT_TRUE(near_f32(cells[2].hess, 0.125f));
  EXPECT_TRUE(near_f32(cells[3].hess, 0.125f));
  // Weighted: the row's weight scales both.
  const std::vector<GradPair> weighted =
      gradient_of(loss, {0.0f, 0.0f, 4.0f, -4.0f}, {0.0f, 0.0f}, std::vector<float>{2.0f, 2.0f});
  EXPECT_EQ(weighted[0], (GradPair{0.5f, 25.0f}));
}

TEST(QuantileTest, DegenerateScalesAndZeroWeights) {
  const Quantile loss({0.5, 0.9});
  // Weights summing to less than 1e-6: every cell (0, 0).
  for (const GradPair& cell :
       gradient_of(loss, {1.0f, 2.0f, 3.0f, 4.0f}, {0.0f, 9.0f}, std::vector<float>{1e-7f, 1e-7f})) {
    EXPECT_EQ(cell, GradPair{});
  }
  // A row of weight 0 is (0, 0) in all its cells; margins on their labels give
  // scale 0, which also zeroes the cells.
  const std::vector<GradPair> cells =
      gradient_of(loss, {1.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f}, std::vector<float>{1.0f, 0.0f});
  EXPECT_NE(cells[0], GradPair{});
  EXPECT_EQ(cells[2], GradPair{});
  EXPECT_EQ(cells[3], GradPair{});
  EXPECT_EQ(gradient_of(loss, {2.0f, 2.0f}, {2.0f}), (std::vector<GradPair>{{}, {}}));
}

TEST(QuantileTest, GradientDoesNotDependOnThreads) {
  const std::size_t rows = 20000;
  const Quantile loss({0.1, 0.5, 0.9});
  std::vector<float> margins(rows * 3), labels(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    labels[r] = static_cast<float>(r % 101) * 0.25f;
    for (std::size_t j = 0; j < 3; ++j) margins[r * 3 + j] = static_cast<float>((r * 7 + j * 13) % 89) * 0.3f;
  }
  const auto one = parallel::with_threads(1, [&] { return gradient_of(loss, margins, labels); });
  const auto four = parallel::with_threads(4, [&] { return gradient_of(loss, margins, labels); });
  EXPECT_EQ(one, four);
}

TEST(QuantileTest, RowSort) {
  const Quantile loss({0.1, 0.5, 0.9});
  // Two rows and a trailing partial row, which stays as it is.
  EXPECT_EQ(testing::transformed({3.0f, 1.0f, 2.0f, 5.0f, 5.0f, -1.0f, 9.0f, 8.0f}, &Loss::pred_transform, loss),
            (std::vector<float>{1.0f, 2.0f, 3.0f, -1.0f, 5.0f, 5.0f, 9.0f, 8.0f}));
  // A NaN neither moves nor lets a value pass it.
  const std::vector<float> with_nan = testing::transformed({2.0f, kNaN, 1.0f, kNaN, 3.0f, 1.0f}, &Loss::pred_transform, loss);
  EXPECT_EQ(with_nan[0], 2.0f);
  EXPECT_TRUE(std::isnan(with_nan[1]));
  EXPECT_EQ(with_nan[2], 1.0f);
  EXPECT_TRUE(std::isnan(with_nan[3]));
  EXPECT_EQ(with_nan[4], 1.0f);
  EXPECT_EQ(with_nan[5], 3.0f);
  EXPECT_EQ(testing::transformed({3.0f, 1.0f, 2.0f}, &Loss::eval_transform, loss), (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(testing::transformed({3.0f, 1.0f, 2.0f}, &Loss::margins_to_probs, loss), (std::vector<float>{3.0f, 1.0f, 2.0f}));
  EXPECT_EQ(testing::transformed({3.0f, 1.0f, 2.0f}, &Loss::probs_to_margins, loss), (std::vector<float>{3.0f, 1.0f, 2.0f}));
}

// References: xgboost 3.2's base_score for "reg:quantileerror" with the same
// labels, weights and quantile_alpha.
TEST(QuantileTest, BaseMarginsMatchXgboost) {
  const std::vector<float> four{4.0f, 1.0f, 3.0f, 2.0f};
  EXPECT_EQ(Quantile({0.1, 0.5, 0.9}).base_margins_info(meta_of(&four)), (std::vector<float>{1.0f, 2.5f, 4.0f}));
  const std::vector<float> unit{1.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(Quantile({0.0, 0.5, 1.0}).base_margins_info(meta_of(&four, &unit)), (std::vector<float>{1.0f, 2.0f, 4.0f}));

  const std::vector<float> five{5.0f, 1.0f, 3.0f, 2.0f, 8.0f};
  EXPECT_EQ(Quantile({0.1, 0.25, 0.5, 0.9}).base_margins_info(meta_of(&five)),
            (std::vector<float>{1.0f, 1.5f, 3.0f, 8.0f}));
  const std::vector<float> weights{0.5f, 2.0f, 1.0f, 1.0f, 0.25f};
  EXPECT_EQ(Quantile({0.25, 0.5, 0.9}).base_margins_info(meta_of(&five, &weights)),
            (std::vector<float>{1.0f, 2.0f, 5.0f}));

  const std::vector<float> none = Quantile({0.2, 0.8}).base_margins_info(meta_of(nullptr));
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(std::isnan(none[0]) && std::isnan(none[1]));
}

TEST(QuantileTest, StableOrderKeepsTies) {
  EXPECT_EQ(stable_order(std::vector<float>{2.0f, 1.0f, 2.0f, 0.0f, 1.0f}),
            (std::vector<std::size_t>{3, 1, 4, 0, 2}));
}

TEST(QuantileTest, OneLabelColumnAndItsMetric) {
  const Quantile loss({0.1, 0.9});
  const std::vector<float> matrix{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(refusal(loss, meta_of(&matrix, nullptr, 2)), "invalid labels: 2 label columns but the objective models 1");
  EXPECT_EQ(refusal(loss, meta_of(&matrix)), "accepted");
  EXPECT_EQ(refusal(loss, meta_of(nullptr)), "accepted");
  EXPECT_EQ(loss.name(), "reg:quantileerror");
  EXPECT_EQ(loss.n_outputs(), 2u);
  EXPECT_EQ(loss.default_metric(), metric::EvalMetric::quantile({0.1, 0.9}));
}

TEST(MonotoneTransformTest, RowsAndInverse) {
  std::vector<float> row{0.0f, 0.0f};
  monotone_transform(row, 2);
  EXPECT_EQ(row[0], 0.0f);
  EXPECT_TRUE(near_f32(row[1], 0.6931482f, 1));

  // Large margins do not overflow; a trailing partial row is untouched.
  std::vector<float> values{1.0f, 100.0f, -100.0f, 7.0f, 9.0f};
  monotone_transform(values, 3);
  EXPECT_EQ(values[1], 101.0f);
  EXPECT_EQ(values[2], 101.0f);  // the gap of about 1e-6 is below 101's last place
  EXPECT_EQ(values[3], 7.0f);
  EXPECT_EQ(values[4], 9.0f);

  std::vector<float> single{3.0f, 1.0f};
  monotone_transform(single, 1);
  EXPECT_EQ(single, (std::vector<float>{3.0f, 1.0f}));

  std::vector<float> margins{0.5f, -1.0f, 2.0f, 0.25f};
  std::vector<float> round_trip = margins;
  monotone_transform(round_trip, 4);
  inverse_monotone_transform(round_trip);
  for (std::size_t j = 0; j < margins.size(); ++j) EXPECT_NEAR(round_trip[j], margins[j], 2e-5) << j;
}

// The expectile loss of one row, sum_l |α_l - [d_l < 0]| d_l² / 2 · w, in 64 bits.
double expectile_row_loss(const std::vector<double>& margins, double label, double weight,
                          const std::vector<double>& alphas) {
  double previous = 0.0;
  double loss = 0.0;
  for (std::size_t l = 0; l < margins.size(); ++l) {
    const double x = margins[l];
    const double prediction = l == 0 ? x : previous + (std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0) + 1e-6);
    const double d = prediction - label;
    loss += (d >= 0.0 ? 1.0 - alphas[l] : alphas[l]) * d * d / 2.0 * weight;
    previous = prediction;
  }
  return loss;
}

TEST(ExpectileTest, GradientIsTheDerivativeOfTheLoss) {
  const std::vector<double> alphas{0.1, 0.5, 0.9};
  const Expectile loss(alphas);
  const std::vector<float> margins{0.3f, -0.5f, 1.2f};
  const float label = 1.0f;
  const float weight = 2.0f;
  const std::vector<GradPair> cells = gradient_of(loss, margins, {label}, std::vector<float>{weight});
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<double> up(margins.begin(), margins.end()), down = up;
    const double h = 1e-6;
    up[k] += h;
    down[k] -= h;
    const double derivative =
        (expectile_row_loss(up, label, weight, alphas) - expectile_row_loss(down, label, weight, alphas)) / (2 * h);
    EXPECT_NEAR(cells[k].grad, derivative, 1e-5) << k;
    EXPECT_GT(cells[k].hess, 0.0f);
  }
  // Output 0 moves every prediction: its hessian collects every level's
  // asymmetry weight. Predictions 0.3, 0.774, 2.237 against label 1 give
  // a = α, α, 1 - α.
  EXPECT_TRUE(near_f32(cells[0].hess, (0.1f + 0.5f + 0.1f) * weight, 2));
}

TEST(ExpectileTest, BaseMargins) {
  const std::vector<double> alphas{0.1, 0.5, 0.9};
  const Expectile loss(alphas);
  // Mean 4; one Newton step per level: 4 - 4.8/2.8, 4, 4 + 4.8/1.2.
  const std::vector<float> labels{1.0f, 2.0f, 3.0f, 10.0f};
  const std::vector<float> margins = loss.base_margins_info(meta_of(&labels));
  const std::vector<float> expectiles = testing::transformed(margins, &Loss::pred_transform, loss);
  EXPECT_NEAR(expectiles[0], 4.0 - 4.8 / 2.8, 1e-5);
  EXPECT_NEAR(expectiles[1], 4.0, 1e-5);
  EXPECT_NEAR(expectiles[2], 8.0, 1e-5);

  // Equal labels: equal steps, so the second margin is the least gap.
  const std::vector<float> twos{2.0f, 2.0f, 2.0f, 2.0f};
  const std::vector<float> flat = Expectile({0.2, 0.8}).base_margins_info(meta_of(&twos));
  EXPECT_EQ(flat[0], 2.0f);
  EXPECT_NEAR(flat[1], std::log(1e-6), 1e-4);
}

TEST(ExpectileTest, TransformsAndChecks) {
  const Expectile loss({0.2, 0.8});
  std::vector<float> base{0.5f, 0.5f};
  loss.probs_to_margins(base);
  EXPECT_EQ(base[0], 0.5f);
  EXPECT_TRUE(near_f32(base[1], std::log(-std::expm1(-1e-6f)) + 1e-6f));
  const std::vector<float> predictions = testing::transformed({0.0f, 0.0f}, &Loss::margins_to_probs, loss);
  EXPECT_TRUE(near_f32(predictions[1], 0.6931482f, 1));
  EXPECT_EQ(testing::transformed({0.0f, 0.0f}, &Loss::eval_transform, loss), predictions);

  const std::vector<float> matrix{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(refusal(loss, meta_of(&matrix, nullptr, 2)), "invalid labels: 2 label columns but the objective models 1");
  EXPECT_EQ(loss.name(), "reg:expectileerror");
  EXPECT_EQ(loss.default_metric(), metric::EvalMetric::expectile({0.2, 0.8}));
}

}  // namespace
}  // namespace lorvane::objective
