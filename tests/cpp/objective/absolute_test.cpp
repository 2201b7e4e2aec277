#include "objective/absolute.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"

namespace lorvane::objective {
namespace {

using testing::gradient_of;
using testing::meta_of;
using testing::refusal;

// The derivative of the smooth loss s²(sqrt(1 + (d/s)²) - 1), written
// differently from the loss's secant form.
double smooth_gradient(double d, double s) { return d / std::sqrt(1.0 + (d / s) * (d / s)); }

TEST(AbsoluteErrorTest, GradientOfTheSmoothedLoss) {
  // s = ((sqrt 1 + sqrt 4) / 2)² = 2.25.
  const std::vector<GradPair> cells = gradient_of(AbsoluteError(1), {0.0f, 0.0f}, {1.0f, 4.0f});
  for (std::size_t r = 0; r < 2; ++r) {
    const double d = r == 0 ? -1.0 : -4.0;
    EXPECT_NEAR(cells[r].grad, smooth_gradient(d, 2.25), 1e-6);
    EXPECT_NEAR(cells[r].hess, smooth_gradient(d, 2.25) / d, 1e-6);
  }
}

TEST(AbsoluteErrorTest, ZeroWeightRowsCountForNothing) {
  // The huge residual of the zero-weight row must not reach the scale:
  // s = ((2·1 + 1·2) / 3)².
  const std::vector<GradPair> cells =
      gradient_of(AbsoluteError(1), {0.0f, 0.0f, 0.0f}, {1.0f, 1e30f, 4.0f}, std::vector<float>{2.0f, 0.0f, 1.0f});
  const double s = (4.0 / 3.0) * (4.0 / 3.0);
  EXPECT_NEAR(cells[0].grad, 2.0 * smooth_gradient(-1.0, s), 1e-6);
  EXPECT_EQ(cells[1], GradPair{});
  EXPECT_NEAR(cells[2].grad, smooth_gradient(-4.0, s), 1e-6);
  EXPECT_NEAR(cells[2].hess, smooth_gradient(-4.0, s) / -4.0, 1e-6);
}

TEST(AbsoluteErrorTest, EachTargetHasItsOwnScale) {
  // Column 0 residuals 1 and 4 (s = 2.25); column 1 residuals 9 and 9 (s = 9).
  const std::vector<GradPair> cells =
      gradient_of(AbsoluteError(2), {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 9.0f, 4.0f, -9.0f});
  EXPECT_NEAR(cells[0].grad, smooth_gradient(-1.0, 2.25), 1e-6);
  EXPECT_NEAR(cells[1].grad, smooth_gradient(-9.0, 9.0), 1e-6);
  EXPECT_NEAR(cells[2].grad, smooth_gradient(-4.0, 2.25), 1e-6);
  EXPECT_NEAR(cells[3].grad, smooth_gradient(9.0, 9.0), 1e-6);
}

TEST(AbsoluteErrorTest, DegenerateScales) {
  // Every margin on its label: scales 0, so h = 0 and c = 1.
  EXPECT_EQ(gradient_of(AbsoluteError(1), {1.0f, 2.0f}, {1.0f, 2.0f}, std::vector<float>{3.0f, 0.5f}),
            (std::vector<GradPair>{{0.0f, 3.0f}, {0.0f, 0.5f}}));
  // Weights summing to less than 1e-6: scales 0; off-label cells are (0, 0),
  // on-label cells (0, w).
  EXPECT_EQ(gradient_of(AbsoluteError(1), {1.0f, 2.0f}, {0.0f, 2.0f}, std::vector<float>{1e-7f, 2e-7f}),
            (std::vector<GradPair>{{0.0f, 0.0f}, {0.0f, 2e-7f}}));
}

TEST(AbsoluteErrorTest, BaseMargins) {
  // References: the same estimate in 64-bit NumPy (column means, one Newton
  // step of the smoothed loss from there).
  const std::vector<float> labels{1.0f, 2.0f, 3.0f, 10.0f};
  EXPECT_NEAR(AbsoluteError(1).base_margins_info(meta_of(&labels))[0], 3.261872, 2e-6);
  const std::vector<float> matrix{1.0f, -2.0f, 2.0f, 0.0f, 3.0f, 5.0f, 10.0f, 1.0f};
  const std::vector<float> weights{1.0f, 0.5f, 2.0f, 0.25f};
  const std::vector<float> margins = AbsoluteError(2).base_margins_info(meta_of(&matrix, &weights, 2));
  ASSERT_EQ(margins.size(), 2u);
  EXPECT_NEAR(margins[0], 2.6434299, 2e-6);
  EXPECT_NEAR(margins[1], 2.38455402, 2e-6);

  const std::vector<float> zero_weights{0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(AbsoluteError(2).base_margins_info(meta_of(&matrix, &zero_weights, 2)), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(AbsoluteError(3).base_margins_info(meta_of(nullptr)), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(AbsoluteErrorTest, ValidateInfoCountsLabelColumns) {
  const std::vector<float> two_columns{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(refusal(AbsoluteError(3), meta_of(&two_columns, nullptr, 2)),
            "invalid labels: 2 label columns but the objective models 3");
  EXPECT_EQ(refusal(AbsoluteError(3), meta_of(nullptr)), "invalid labels: 1 label columns but the objective models 3");
  EXPECT_EQ(refusal(AbsoluteError(2), meta_of(&two_columns, nullptr, 2)), "accepted");
  EXPECT_EQ(refusal(AbsoluteError(1), meta_of(nullptr)), "accepted");
}

TEST(AbsoluteErrorTest, Operations) {
  const AbsoluteError loss(3);
  EXPECT_EQ(loss.name(), "reg:absoluteerror");
  EXPECT_EQ(loss.n_outputs(), 3u);
  EXPECT_EQ(loss.default_metric().name(), "mae");
  EXPECT_EQ(testing::transformed({3.0f, -1.0f}, &Loss::pred_transform, loss), (std::vector<float>{3.0f, -1.0f}));
  EXPECT_NO_THROW(loss.validate_base_score(-1e30));
}

}  // namespace
}  // namespace lorvane::objective
