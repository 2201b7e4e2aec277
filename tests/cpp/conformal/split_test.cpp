/*
 * Checks split conformal calibration and the intervals built from it against values worked out by
 * hand. Rows with rising residuals go through `calibrate`, which ranks the scores |label -
 * prediction| and keeps one of them as the half width; `predict_interval` then puts that width on
 * both sides of a prediction and rounds the ends outward to float. The last two tests cover which
 * refusal wins when several apply, and one calibrated object shared by several threads.
 */
#include "conformal/split.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conformal/fixture.h"
#include "conformal/rounding.h"
#include "thrown.h"

namespace lorvane::conformal {
namespace {

using testing::constant_model;
using testing::labelled;
using testing::rows_of;
using testing::step_model;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Rows 0..n-1 alternate between the model's two steps (-1 and 1); row i's
// residual is (i + 1) / 10 as a float, its sign alternating too.
data::DMatrix residual_rows(std::size_t n) {
  // Residuals grow with the row, so the k-th smallest score belongs to row k - 1 and the expected
  // half width can be looked up without sorting.
  std::vector<float> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i % 2);
    const float prediction = i % 2 == 0 ? -1.0f : 1.0f;
    const float residual = static_cast<float>(i + 1) / 10.0f;
    y[i] = i % 3 == 0 ? prediction + residual : prediction - residual;
  }
  return labelled(std::move(x), y);
}

TEST(SplitConformal, HalfWidthIsTheRankedResidual) {
  struct Case {
    std::size_t n;
    double alpha;
    std::size_t rank;  // 1-based rank of the residual; 0 for +inf
  };
  // The rank is (n + 1)(1 - alpha) rounded up: 20 * 0.9 = 18 for n = 19, and 100 * 0.95 = 95 for n
  // = 99. A rank beyond n has no residual, so the width is infinite: n = 8 gives 8.1, hence 9, and
  // n = 9 at 0.05 gives 9.5, hence 10.
  const Case cases[] = {{9, 0.1, 9}, {8, 0.1, 0}, {19, 0.1, 18}, {99, 0.05, 95}, {9, 0.05, 0}};
  for (const Case& c : cases) {
    const data::DMatrix calibration = residual_rows(c.n);
    const SplitConformal split = SplitConformal::calibrate(step_model(), calibration, c.alpha);
    EXPECT_EQ(split.n_calibration(), c.n);
    EXPECT_EQ(split.alpha(), c.alpha);
    if (c.rank == 0) {
      EXPECT_EQ(split.half_width(), std::numeric_limits<double>::infinity());
      for (const auto& [lower, upper] : split.predict_interval(rows_of(3))) {
        EXPECT_EQ(lower, -kInf);
        EXPECT_EQ(upper, kInf);
      }
      continue;
    }
    // The score of row rank - 1 is the exact |y - p| of that row, whatever
    // rounding the label took.
    const std::size_t row = c.rank - 1;
    // Float labels widened to double leave enough bits for this subtraction to be exact, so
    // equality can be tested without a tolerance.
    const double prediction = row % 2 == 0 ? -1.0 : 1.0;
    const double label = calibration.labels()->at(row);
    EXPECT_EQ(split.half_width(), std::fabs(label - prediction)) << "n " << c.n;
  }
}

TEST(SplitConformal, ResidualScoreRoundsUp) {
  // Label 1, prediction 0.1f: the widened difference is exact. Label -2^-60
  // against a prediction of 1 + 2^-23 is not: the score moves one step up.
  const float tiny = -0x1p-60f, step = 1.0f + 0x1p-23f;
  struct Case {
    float prediction, label;
    double score;
  };
  const Case cases[] = {
      {0.1f, 1.0f, 1.0 - static_cast<double>(0.1f)},
      {step, tiny, difference_up(step, tiny)},
  };
  for (const Case& c : cases) {
    // Nine equal rows at alpha 0.1 select rank 9 of nine identical scores, so the half width is
    // the single score under test.
    const std::vector<float> labels(9, c.label);
    const SplitConformal split =
        SplitConformal::calibrate(constant_model({c.prediction}), labelled(std::vector<float>(9, 0.0f), labels), 0.1);
    EXPECT_EQ(split.half_width(), c.score);
    EXPECT_GE(static_cast<long double>(split.half_width()),
              std::fabs(static_cast<long double>(c.label) - static_cast<long double>(c.prediction)));
  }
  // The strict inequality proves that the second case really rounds: 1 + 2^-23 + 2^-60 needs more
  // than 53 bits, and plain double subtraction drops the last term.
  EXPECT_GT(difference_up(step, tiny), static_cast<double>(step) - static_cast<double>(tiny));
}

TEST(SplitConformal, IntervalsEncloseTheExactEnds) {
  // Rank 18 of 19 selects a residual near 1.8, so a prediction of -1 gives roughly [-2.8, 0.8].
  const SplitConformal split = SplitConformal::calibrate(step_model(), residual_rows(19), 0.1);
  const double half_width = split.half_width();
  std::vector<float> x = {0.0f, 1.0f, 0.0f};
  const auto intervals = split.predict_interval(data::DMatrix::from_dense_vec(x, 3, 1));
  ASSERT_EQ(intervals.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const double prediction = x[i] < 0.5f ? -1.0 : 1.0;
    EXPECT_EQ(intervals[i].first, lower_end(prediction - half_width));
    EXPECT_EQ(intervals[i].second, upper_end(prediction + half_width));
    EXPECT_LE(intervals[i].first, prediction - half_width);
    EXPECT_GE(intervals[i].second, prediction + half_width);
  }
}

TEST(SplitConformal, Refusals) {
  const data::DMatrix calibration = residual_rows(9);
  // Built through the storage constructor because the dense factory refuses zero rows. Paired with
  // a NaN alpha it shows that alpha is checked before emptiness.
  const data::DMatrix no_rows(0, 1, data::DenseStorage{});
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter,
                           [&] { SplitConformal::calibrate(step_model(), no_rows, std::nan("")); }),
            "invalid parameter `alpha`: miscoverage level must be in (0, 1), got NaN");
  EXPECT_EQ(thrown_display(ErrorKind::EmptyDataset, [&] { SplitConformal::calibrate(step_model(), no_rows, 0.1); }),
            "empty dataset: conformal calibration set has no rows");
  EXPECT_EQ(thrown_display(ErrorKind::IncompatibleModel,
                           [&] { SplitConformal::calibrate(constant_model({0.0f, 1.0f, 2.0f}), calibration, 0.1); }),
            "incompatible model for `model`: expected a single-output model, got 3 outputs");
  const SplitConformal split = SplitConformal::calibrate(step_model(), calibration, 0.1);
  EXPECT_EQ(thrown_display(ErrorKind::DimensionMismatch,
                           [&] { split.predict_interval(data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2)); }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
}

TEST(SplitConformal, ConcurrentPredictionsAgree) {
  const SplitConformal split = SplitConformal::calibrate(step_model(), residual_rows(99), 0.1);
  std::vector<float> x(3000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 3) * 0.4f;
  const data::DMatrix data = data::DMatrix::from_dense_vec(x, x.size(), 1);
  const std::vector<Interval> expected = split.predict_interval(data);
  // All four slots exist before a thread starts, so the captured references stay valid and each
  // thread writes its own slot. Comparison waits for the joins.
  std::vector<std::vector<Interval>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { result = split.predict_interval(data); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace lorvane::conformal
