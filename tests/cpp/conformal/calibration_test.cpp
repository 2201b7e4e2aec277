/*
 * Pins down the checks that calibration applies to its inputs: labels and weights of the matrix,
 * width and finiteness of the predictions, and the range of alpha. Refusals are compared by error
 * kind and, except for the sweep over bad alphas, by full message, so rewording a message breaks
 * these tests. Small constant models and one-column matrices keep the expected values readable
 * from the test itself.
 */
#include "conformal/calibration.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "conformal/fixture.h"
#include "thrown.h"

namespace lorvane::conformal {
namespace {

using testing::constant_model;
using testing::labelled;
using testing::rows_of;

TEST(CalibrationLabels, Refusals) {
  const std::vector<float> three = {1.0f, 2.0f, 3.0f};
  struct Case {
    const char* name;
    data::DMatrix matrix;
    ErrorKind kind;
    const char* message;
  };
  // The odd weight sits first in one case and last in the other, so a check that compares only the
  // leading or only the trailing pair would miss one of them.
  Case cases[] = {
      {"no rows", data::DMatrix(0, 1, data::DenseStorage{}), ErrorKind::EmptyDataset,
       "empty dataset: conformal calibration set has no rows"},
      {"no labels", rows_of(3), ErrorKind::EmptyDataset, "empty dataset: conformal calibration set has no labels"},
      {"two label columns", rows_of(3).with_label_matrix(std::vector<float>(6, 1.0f), 2), ErrorKind::InvalidData,
       "invalid labels: conformal calibration needs one label per row, got a 2-column label matrix"},
      {"weights 1, 2", labelled({0, 0, 0}, three).with_weights(std::vector<float>{1.0f, 2.0f, 2.0f}),
       ErrorKind::InvalidData,
       "invalid weights: conformal calibration does not support non-uniform instance weights"},
      {"weights 2, 2, 1", labelled({0, 0, 0}, three).with_weights(std::vector<float>{2.0f, 2.0f, 1.0f}),
       ErrorKind::InvalidData,
       "invalid weights: conformal calibration does not support non-uniform instance weights"},
  };
  for (Case& c : cases)
    EXPECT_EQ(thrown_display(c.kind, [&] { calibration_labels(c.matrix); }), c.message) << c.name;

  // Weights need only be equal to each other, not equal to 1.
  const data::DMatrix equal = labelled({0, 0, 0}, three).with_weights(std::vector<float>{2.0f, 2.0f, 2.0f});
  const std::span<const float> labels = calibration_labels(equal);
  // Copied into a vector because std::span has no equality operator.
  EXPECT_EQ(std::vector<float>(labels.begin(), labels.end()), three);
}

TEST(CheckedPredictions, WidthAndFiniteness) {
  const data::DMatrix data = rows_of(2);
  const model::Margins two = checked_predictions(*constant_model({0.5f, -2.0f}), data, 2);
  EXPECT_EQ(two.values, (std::vector<float>{0.5f, -2.0f, 0.5f, -2.0f}));
  EXPECT_EQ(two.n_rows, 2u);

  EXPECT_EQ(thrown_display(ErrorKind::IncompatibleModel,
                           [&] { checked_predictions(*constant_model({0.5f, -2.0f}), data, 1); }),
            "incompatible model for `model`: predictions must have one value per output (1), got 2 per row");
  // The reported index runs over the flat row-major predictions.
  const float inf = std::numeric_limits<float>::infinity();
  // Both rows predict -inf, at flat positions 1 and 3; the first one is reported.
  EXPECT_EQ(thrown_display(ErrorKind::IncompatibleModel,
                           [&] { checked_predictions(*constant_model({0.5f, -inf}), data, 2); }),
            "incompatible model for `model`: prediction 1 is not finite (-inf)");
  // Predictions are on the response scale: a logistic margin of 100 is 1.
  const auto logistic = model::ModelObjective::trained_with(
      objective::Objective(objective::Objective::Kind::BinaryLogistic, objective::RegLoss(1.0)));
  // Exact equality works because exp(-100) is far too small to change 1.0f.
  EXPECT_EQ(checked_predictions(*constant_model({100.0f}, logistic), data, 1).values[0], 1.0f);
}

TEST(CheckAlpha, OpenUnitInterval) {
  // NaN is listed because it fails every ordered comparison, so a check written as "alpha <= 0 or
  // alpha >= 1" would let it through.
  for (const double alpha : {0.0, 1.0, -0.5, std::nan("")})
    EXPECT_NE(thrown_display(ErrorKind::InvalidParameter, [&] { check_alpha(alpha); }), "no error") << alpha;
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [&] { check_alpha(0.0); }),
            "invalid parameter `alpha`: miscoverage level must be in (0, 1), got 0");
  check_alpha(0.5);
  // The largest double below 1 is still inside the open interval; an exception here fails the
  // test.
  check_alpha(std::nextafter(1.0, 0.0));
}

}  // namespace
}  // namespace lorvane::conformal
