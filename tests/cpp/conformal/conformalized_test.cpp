/*
 * Checks conformalized quantile bands end to end: calibrate a lower and upper prediction on
 * labelled rows, then widen or narrow new predictions by the resulting correction. The band may
 * come from two models, two outputs of one model, or two levels of a predicted distribution, and
 * equal bands must give equal results. A small reference calculation supplies the expected
 * correction where it is finite and not obvious. The remaining tests cover crossing bands, too few
 * rows for a finite correction, and which refusal wins when several apply.
 */
#include "conformal/conformalized.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "conformal/fixture.h"
#include "conformal/rounding.h"
#include "thrown.h"

namespace lorvane::conformal {
namespace {

using objective::distributional::DistFamily;
using testing::constant_model;
using testing::dist_model;
using testing::labelled;
using testing::rows_of;

constexpr float kInf = std::numeric_limits<float>::infinity();

// n rows of feature 0 with labels -n/10 .. spread around the band (-1, 1).
data::DMatrix spread_rows(std::size_t n) {
  std::vector<float> y(n);
  // Evenly spaced from -2 to 2, so some labels fall outside the band on both sides: n = 9 gives
  // steps of 0.5. Needs n of at least 2, as n = 1 would divide zero by zero.
  for (std::size_t i = 0; i < n; ++i) y[i] = -2.0f + 4.0f * static_cast<float>(i) / static_cast<float>(n - 1);
  return labelled(std::vector<float>(n, 0.0f), y);
}

// The expected correction: the rank-(n + 1 - k) score of a constant band.
double expected_correction(const data::DMatrix& rows, float lower, float upper, double alpha) {
  // A score is how far a label lies outside the band, negative when it lies inside. With the band
  // (-1, 1), label 2 scores max(-3, 1) = 1 and label 0 scores -1.
  std::vector<double> scores;
  for (const float y : *rows.labels())
    scores.push_back(std::fmax(difference_up(lower, y), difference_up(y, upper)));
  std::sort(scores.begin(), scores.end());
  // For 19 rows and alpha 0.1, k = floor(0.1 * 20) = 2, which picks index 17, the 18th smallest
  // score. Callers must keep k at 1 or more, since k = 0 would index past the end.
  const auto k = static_cast<std::size_t>(std::floor(alpha * static_cast<double>(scores.size() + 1)));
  return scores[scores.size() - k];
}

TEST(ConformalizedQuantile, EveryBandKind) {
  const data::DMatrix calibration = spread_rows(19);
  // Labels -2 and 2 both score 1 and fill the top two places, so the expected correction is 1 and
  // the interval below becomes [-2, 2].
  const double expected = expected_correction(calibration, -1.0f, 1.0f, 0.1);
  const ConformalizedQuantile from_pair = ConformalizedQuantile::calibrate_band(
      QuantileBand::pair(constant_model({-1.0f}), constant_model({1.0f})), calibration, 0.1);
  // The lower output is index 2 (-1) and the upper is index 1 (1), the same band as the pair. The
  // 5 at index 0 must not influence the result.
  const ConformalizedQuantile from_outputs =
      ConformalizedQuantile::calibrate_outputs(constant_model({5.0f, 1.0f, -1.0f}), 2, 1, calibration, 0.1);
  // N(0, 1) quantiles rounded outward to floats.
  const ConformalizedQuantile from_levels = ConformalizedQuantile::calibrate_band(
      QuantileBand::levels(dist_model(DistFamily::Normal, {0.0f, 0.0f}), 0.05, 0.95), calibration, 0.1);
  const float z_lower = lower_end(-1.6448536269514722), z_upper = upper_end(1.6448536269514722);

  EXPECT_EQ(from_pair.correction(), expected);
  EXPECT_EQ(from_outputs.correction(), expected);
  EXPECT_NEAR(from_levels.correction(), expected_correction(calibration, z_lower, z_upper, 0.1), 1e-6);
  for (const ConformalizedQuantile* record : {&from_pair, &from_outputs, &from_levels}) {
    EXPECT_EQ(record->n_calibration(), 19u);
    EXPECT_EQ(record->alpha(), 0.1);
  }
  const auto intervals = from_pair.predict_interval(rows_of(2));
  ASSERT_EQ(intervals.size(), 2u);
  EXPECT_EQ(intervals[0].first, lower_end(-1.0 - expected));
  EXPECT_EQ(intervals[0].second, upper_end(1.0 + expected));
  EXPECT_EQ(from_outputs.predict_interval(rows_of(2)), intervals);
  const auto level_intervals = from_levels.predict_interval(rows_of(1));
  // Inequalities, because rounding each end outward to float may move it past the 64-bit sum, but
  // must not move it inside.
  EXPECT_LE(level_intervals[0].first, static_cast<double>(z_lower) - from_levels.correction());
  EXPECT_GE(level_intervals[0].second, static_cast<double>(z_upper) + from_levels.correction());
}

TEST(ConformalizedQuantile, CrossingBandAndNegativeCorrection) {
  // Every label at 0 inside (-1, 1): scores -1, the band narrows to a point.
  const data::DMatrix inside = labelled(std::vector<float>(9, 0.0f), std::vector<float>(9, 0.0f));
  const ConformalizedQuantile narrowed = ConformalizedQuantile::calibrate_band(
      QuantileBand::pair(constant_model({-1.0f}), constant_model({1.0f})), inside, 0.1);
  EXPECT_EQ(narrowed.correction(), -1.0);
  EXPECT_EQ(narrowed.predict_interval(rows_of(1))[0], (Interval{0.0f, 0.0f}));
  // A crossing band (lower 1 above upper -1) still calibrates.
  const ConformalizedQuantile crossing = ConformalizedQuantile::calibrate_band(
      QuantileBand::pair(constant_model({1.0f}), constant_model({-1.0f})), inside, 0.1);
  // Each score is max(1 - 0, 0 - (-1)) = 1, so the ends move to 1 - 1 = 0 and -1 + 1 = 0 and no
  // longer cross.
  EXPECT_EQ(crossing.correction(), 1.0);
  EXPECT_EQ(crossing.predict_interval(rows_of(1))[0], (Interval{0.0f, 0.0f}));
}

TEST(ConformalizedQuantile, TooFewRowsStillChecksTheBand) {
  // At alpha 0.05, floor(0.05 * 10) = 0, so no score ranks high enough and the correction is
  // infinite.
  const data::DMatrix nine = spread_rows(9);
  const ConformalizedQuantile unbounded = ConformalizedQuantile::calibrate_band(
      QuantileBand::pair(constant_model({-1.0f}), constant_model({1.0f})), nine, 0.05);
  EXPECT_EQ(unbounded.correction(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(unbounded.predict_interval(rows_of(2)), (std::vector<Interval>(2, Interval{-kInf, kInf})));
  // The feature count is checked even though the interval would be infinite whatever the model
  // predicts.
  EXPECT_EQ(thrown_display(ErrorKind::DimensionMismatch,
                           [&] { unbounded.predict_interval(data::DMatrix::from_dense_vec({0.0f, 0.0f}, 1, 2)); }),
            "dimension mismatch: prediction feature count (expected 1, got 2)");
  // A distribution band over a model without a distribution is refused even
  // though no quantile is needed.
  EXPECT_EQ(thrown_display(ErrorKind::IncompatibleModel,
                           [&] {
                             ConformalizedQuantile::calibrate_band(
                                 QuantileBand::levels(constant_model({0.0f}), 0.025, 0.975), nine, 0.05);
                           }),
            "incompatible model for `objective`: `reg:squarederror` does not predict distributions; train with a "
            "`dist:*` objective");
  // Only the upper model has two outputs, so this fails if just the lower one is checked.
  EXPECT_EQ(thrown_display(ErrorKind::IncompatibleModel,
                           [&] {
                             ConformalizedQuantile::calibrate_band(
                                 QuantileBand::pair(constant_model({0.0f}), constant_model({0.0f, 1.0f})), nine,
                                 0.05);
                           }),
            "incompatible model for `model`: expected a single-output model, got 2 outputs");
}

TEST(ConformalizedQuantile, Refusals) {
  const data::DMatrix calibration = spread_rows(19);
  const auto two_outputs = constant_model({-1.0f, 1.0f});
  struct Case {
    const char* name;
    std::function<void()> action;
    ErrorKind kind;
    const char* message;
  };
  // Has no rows so that the first case breaks two rules at once; the expected message shows that
  // alpha is checked before the data.
  const data::DMatrix no_rows(0, 1, data::DenseStorage{});
  // Order matters in "lower checked first" too: its indices are equal and also out of range, and
  // the range error must win. "equal outputs" uses a model where index 1 exists, so only the
  // equality rule can refuse it.
  const Case cases[] = {
      {"alpha 1 before rows",
       [&] { ConformalizedQuantile::calibrate_outputs(two_outputs, 0, 1, no_rows, 1.0); },
       ErrorKind::InvalidParameter, "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 1"},
      {"equal outputs", [&] { ConformalizedQuantile::calibrate_outputs(two_outputs, 1, 1, calibration, 0.1); },
       ErrorKind::InvalidParameter, "invalid parameter `upper_output`: must differ from lower_output"},
      {"upper out of range", [&] { ConformalizedQuantile::calibrate_outputs(two_outputs, 0, 5, calibration, 0.1); },
       ErrorKind::IncompatibleModel,
       "incompatible model for `upper_output`: output index 5 is out of range for a model with 2 outputs"},
      {"lower checked first",
       [&] { ConformalizedQuantile::calibrate_outputs(constant_model({0.0f}), 1, 1, calibration, 0.1); },
       ErrorKind::IncompatibleModel,
       "incompatible model for `lower_output`: output index 1 is out of range for a model with 1 outputs"},
      {"a non-finite quantile, flat index",
       [&] {
         // The level 1.0 quantile of a normal distribution is +inf. Each row holds lower then
         // upper, so the first bad value is at flat index 1.
         ConformalizedQuantile::calibrate_band(
             QuantileBand::levels(dist_model(DistFamily::Normal, {0.0f, 0.0f}), 0.5, 1.0), calibration, 0.1);
       },
       ErrorKind::IncompatibleModel, "incompatible model for `model`: prediction 1 is not finite (inf)"},
      {"softmax narrows the outputs",
       [&] {
         // Softmax turns three margins into one class index per row. Outputs 0 and 1 are in range
         // for the model, so the refusal comes from the width of the transformed predictions.
         const auto softmax = model::ModelObjective::trained_with(
             objective::Objective(objective::Objective::Kind::MultiSoftmax, objective::Multiclass(3)));
         ConformalizedQuantile::calibrate_outputs(constant_model({0.0f, 1.0f, 2.0f}, softmax), 0, 1, calibration,
                                                  0.1);
       },
       ErrorKind::IncompatibleModel,
       "incompatible model for `model`: predictions must have one value per output (3), got 1 per row"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrown_display(c.kind, c.action), c.message) << c.name;
}

}  // namespace
}  // namespace lorvane::conformal
