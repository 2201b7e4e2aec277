#include "objective/multiclass.h"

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
using testing::near_f32;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

void expect_near_pairs(const std::vector<GradPair>& got, const std::vector<GradPair>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(near_f32(got[i].grad, expected[i].grad)) << "cell " << i;
    EXPECT_TRUE(near_f32(got[i].hess, expected[i].hess)) << "cell " << i;
  }
}

// Reference pairs from xgboost 3.2 ("multi:softprob"): a one-row DMatrix with
// the margins as base_margin, one round with eta 1, lambda 0; each class's tree
// is a single leaf with hess = sum_hessian and grad = -base_weight * sum_hessian.
TEST(SoftmaxTest, CellsMatchXgboost) {
  const Softmax three(3, true);
  expect_near_pairs(gradient_of(three, {0.5f, -1.0f, 2.0f}, {2.0f}),
                    {{0.1752903908f, 0.2891273201f}, {0.0391125679f, 0.0751655549f}, {-0.2144029737f, 0.3368686736f}});
  expect_near_pairs(gradient_of(three, {0.5f, -1.0f, 2.0f}, {0.0f}, std::vector<float>{0.5f}),
                    {{-0.4123547971f, 0.1445636600f}, {0.0195562840f, 0.0375827774f}, {0.3927985132f, 0.1684343368f}});
  expect_near_pairs(gradient_of(Softmax(4, true), {1.0f, 2.0f, 3.0f, 4.0f}, {3.0f}, std::vector<float>{2.0f}),
                    {{0.0641172081f, 0.1241234019f},
                     {0.1742886454f, 0.3182007670f},
                     {0.4737656713f, 0.7230774760f},
                     {-0.7121714354f, 0.9171547294f}});
}

TEST(SoftmaxTest, GradientDoesNotDependOnThreads) {
  // 4 classes take the 8-lane kernel where the processor has it.
  const std::size_t rows = 20000;
  std::vector<float> margins(rows * 4), labels(rows), weights(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    labels[r] = static_cast<float>(r % 4);
    weights[r] = 0.25f + static_cast<float>(r % 5);
    for (std::size_t j = 0; j < 4; ++j) margins[r * 4 + j] = static_cast<float>((r * 5 + j * 11) % 23) * 0.4f - 4.0f;
  }
  margins[4 * 9000 + 1] = 200.0f;  // a spread above 80 sends its block to the scalar formulas
  const Softmax loss(4, false);
  const auto one = parallel::with_threads(1, [&] { return gradient_of(loss, margins, labels, weights); });
  const auto four = parallel::with_threads(4, [&] { return gradient_of(loss, margins, labels, weights); });
  EXPECT_EQ(one, four);
}

TEST(SoftmaxTest, ValidateInfo) {
  const Softmax loss(3, false);
  const std::vector<float> good{0.0f, 1.0f, 2.0f};
  EXPECT_NO_THROW(loss.validate_info(meta_of(&good)));
  EXPECT_NO_THROW(loss.validate_info(meta_of(nullptr)));
  for (const float bad : {3.0f, -1.0f, 1.5f, kNaN, kInf}) {
    const std::vector<float> labels{0.0f, bad};
    try {
      loss.validate_info(meta_of(&labels));
      ADD_FAILURE() << "label " << bad << " accepted";
    } catch (const LorvaneError& e) {
      EXPECT_STREQ(e.what(), "invalid labels: outside the objective's valid domain");
    }
  }
}

TEST(SoftmaxTest, RowSoftmax) {
  const Softmax three(3, true);
  const std::vector<float> equal = testing::transformed({2.0f, 2.0f, 2.0f}, &Loss::pred_transform, three);
  for (const float p : equal) EXPECT_TRUE(near_f32(p, 1.0f / 3.0f, 1));
  // Rows (0..3), (3..6) and the single remaining value, which becomes 1.
  const std::vector<float> seven =
      testing::transformed({0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 5.0f}, &Loss::pred_transform, three);
  EXPECT_EQ(seven[6], 1.0f);
  EXPECT_TRUE(near_f32(seven[3], 1.0f / 3.0f, 1));
  for (const float p : testing::transformed({kNaN, 1.0f, 2.0f}, &Loss::pred_transform, three)) EXPECT_TRUE(std::isnan(p));
  EXPECT_TRUE(testing::transformed({}, &Loss::pred_transform, three).empty());

  // Two classes, scalar (2 values) and vector (16 values) forms.
  const Softmax two(2, false);
  std::vector<float> pairs;
  for (int i = 0; i < 8; ++i) pairs.insert(pairs.end(), {0.0f, std::log(3.0f)});
  for (const std::size_t n : {std::size_t{2}, std::size_t{16}}) {
    const std::vector<float> p =
        testing::transformed(std::vector<float>(pairs.begin(), pairs.begin() + n), &Loss::pred_transform, two);
    for (std::size_t i = 0; i < n; i += 2) {
      EXPECT_TRUE(near_f32(p[i], 0.25f, 2));
      EXPECT_TRUE(near_f32(p[i + 1], 0.75f, 2));
    }
  }
  EXPECT_EQ(testing::transformed({0.0f, std::log(3.0f)}, &Loss::eval_transform, two),
            testing::transformed({0.0f, std::log(3.0f)}, &Loss::pred_transform, two));
  EXPECT_EQ(testing::transformed({0.0f, std::log(3.0f)}, &Loss::margins_to_probs, two),
            testing::transformed({0.0f, std::log(3.0f)}, &Loss::pred_transform, two));
  EXPECT_EQ(testing::transformed({0.2f, 0.8f}, &Loss::probs_to_margins, two), (std::vector<float>{0.2f, 0.8f}));
}

// References: xgboost 3.2's base_score for "multi:softprob" with the same labels
// and weights (it estimates the same centred log frequencies).
TEST(SoftmaxTest, BaseMarginsMatchXgboost) {
  const std::vector<float> labels{0.0f, 0.0f, 0.0f, 1.0f};
  const std::vector<float> two = Softmax(2, true).base_margins_info(meta_of(&labels));
  EXPECT_TRUE(near_f32(two[0], 0.54930484f, 1));
  EXPECT_TRUE(near_f32(two[1], -0.5493048f, 1));

  const std::vector<float> three_labels{0.0f, 2.0f, 1.0f, 2.0f, 2.0f};
  const std::vector<float> three_weights{1.0f, 0.5f, 2.0f, 0.1f, 3.0f};
  const std::vector<float> three = Softmax(3, true).base_margins_info(meta_of(&three_labels, &three_weights));
  // Centring subtracts values near -1: the last place of 1 is the tolerance.
  EXPECT_NEAR(three[0], -0.6580243f, 2.4e-7);
  EXPECT_NEAR(three[1], 0.035119653f, 2.4e-7);
  EXPECT_NEAR(three[2], 0.6229047f, 2.4e-7);

  const std::vector<float> four_labels{0.0f, 2.0f, 1.0f, 2.0f, 2.0f, 3.0f};
  const std::vector<float> four_weights{1.0f, 0.5f, 2.0f, 0.1f, 3.0f, 1.0f};
  const std::vector<float> four = Softmax(4, true).base_margins_info(meta_of(&four_labels, &four_weights));
  const std::vector<float> expected{-0.49351788f, 0.19962549f, 0.7874104f, -0.49351788f};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(four[k], expected[k], 2.4e-7) << k;
}

TEST(SoftmaxTest, BaseMarginEdges) {
  // A zero-weight row adds nothing to its class but counts in the total:
  // frequencies 1 and 0.
  const std::vector<float> labels{0.0f, 1.0f};
  const std::vector<float> weights{2.0f, 0.0f};
  const std::vector<float> margins = Softmax(2, false).base_margins_info(meta_of(&labels, &weights));
  const float m0 = std::log(1.0f + 1e-6f);
  const float m1 = std::log(1e-6f);
  const float mean = m0 / 2.0f + m1 / 2.0f;
  EXPECT_EQ(margins, (std::vector<float>{m0 - mean, m1 - mean}));
  // A class that never occurs gets ln(1e-6) before centring; labels past the
  // last class count for nothing.
  const std::vector<float> partial{0.0f, 1.0f, 7.0f};
  const std::vector<float> three = Softmax(3, false).base_margins_info(meta_of(&partial));
  EXPECT_FLOAT_EQ(three[2] - three[0], std::log(1e-6f) - std::log(1.0f / 3.0f + 1e-6f));
}

TEST(SoftmaxTest, BaseMarginCountsPastTwoToTheTwentyFour) {
  // 17,000,000 rows of class 0 and one of class 1. Counting in 32-bit floats
  // would stop class 0 at 2^24 and give it a frequency of 0.987 instead of 1.
  const std::size_t rows = 17'000'001;
  std::vector<float> labels(rows, 0.0f);
  labels.back() = 1.0f;
  const std::vector<float> margins = Softmax(2, true).base_margins_info(meta_of(&labels));
  const double total = static_cast<float>(rows);
  const double expected = std::log((17'000'000.0 / total + 1e-6) / (1.0 / total + 1e-6));
  EXPECT_NEAR(margins[0] - margins[1], expected, 1e-4);
}

TEST(SoftmaxTest, NamesAndMetric) {
  EXPECT_EQ(Softmax(3, true).name(), "multi:softprob");
  EXPECT_EQ(Softmax(3, false).name(), "multi:softmax");
  EXPECT_EQ(Softmax(3, true).n_outputs(), 3u);
  EXPECT_EQ(Softmax(3, true).default_metric().name(), "mlogloss");
  EXPECT_NO_THROW(Softmax(3, true).validate_base_score(-7.0));
}

}  // namespace
}  // namespace lorvane::objective
