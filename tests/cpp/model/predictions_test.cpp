/*
 * Checks how raw margins become predictions, first through the in-place transform on a flat
 * row-major buffer and its wrapper that returns a resized `Margins`, then through distribution
 * prediction on a model. The in-place call takes the margins per row and returns the outputs per
 * row, and the tests rely on that returned width to know how much of the buffer is meaningful.
 * Many comparisons are on bits or exact doubles, so a change of precision or of evaluation order
 * can fail them. The distribution tests use models without trees, so the base scores alone decide
 * every expected parameter.
 */
#include "model/predictions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "model/model_fixture.h"
#include "objective/objective.h"
#include "rng.h"

namespace lorvane::model {
namespace {

using objective::Objective;
namespace dist = objective::distributional;

ModelObjective multiclass(Objective::Kind kind) {
  return ModelObjective::trained_with(Objective(kind, objective::Multiclass(3)));
}

TEST(TransformMargins, NamedObjectivesLeaveMarginsAlone) {
  // A NaN with its sign set, a negative zero and a value near the float maximum would all show a
  // stray conversion or arithmetic step.
  const std::vector<float> before = {0.5f, -std::numeric_limits<float>::quiet_NaN(), -0.0f, 3e38f};
  std::vector<float> margins = before;
  EXPECT_EQ(transform_margins_in_place(ModelObjective::named("my:objective"), 1, margins, 2, 0.0), 2u);
  // Bits are compared because a NaN never equals itself and -0.0 equals 0.0, so a float comparison
  // would fail on the first and miss a change in the second.
  for (std::size_t i = 0; i < margins.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(margins[i]), std::bit_cast<std::uint32_t>(before[i]));
  }
}

TEST(TransformMargins, SoftprobAndSoftmax) {
  // Row 1 ties classes 1 and 2: the later class wins.
  const std::vector<float> raw = {0.1f, 2.0f, -1.0f, 0.0f, 3.0f, 3.0f};
  std::vector<float> probabilities = raw;
  EXPECT_EQ(transform_margins_in_place(multiclass(Objective::Kind::MultiSoftprob), 1, probabilities, 3, 0.0), 3u);
  for (std::size_t r = 0; r < 2; ++r) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 3; ++j) sum += probabilities[r * 3 + j];
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
  EXPECT_GT(probabilities[1], probabilities[0]);

  std::vector<float> classes = raw;
  EXPECT_EQ(transform_margins_in_place(multiclass(Objective::Kind::MultiSoftmax), 1, classes, 3, 0.0), 1u);
  // Class indices are packed at the front, one per row, not at the start of each old three-wide
  // row: row 0 peaks at 2.0 in class 1, and row 1's result sits at index 1.
  EXPECT_EQ(classes[0], 1.0f);
  EXPECT_EQ(classes[1], 2.0f);

  // A loss that cannot be built (two targets) transforms nothing; the argmax
  // still runs on the raw margins.
  std::vector<float> unbuilt = {5.0f, -1.0f, 7.0f};
  EXPECT_EQ(transform_margins_in_place(multiclass(Objective::Kind::MultiSoftmax), 2, unbuilt, 3, 0.0), 1u);
  EXPECT_EQ(unbuilt[0], 2.0f);

  // No complete row: nothing written.
  std::vector<float> empty;
  EXPECT_EQ(transform_margins_in_place(multiclass(Objective::Kind::MultiSoftmax), 1, empty, 3, 0.0), 1u);

  BoostedModel model(multiclass(Objective::Kind::MultiSoftmax));
  model.n_outputs = 3;
  model.num_class = 3;
  // The wrapper also shortens the buffer: six margins in two rows of three become two values with
  // one output each.
  const Margins cut = transform_margins(model, Margins{raw, 2, 3});
  EXPECT_EQ(cut.values, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(cut.n_rows, 2u);
  EXPECT_EQ(cut.n_outputs, 1u);
  // Even with no rows the output width changes from 3 to 1.
  const Margins none = transform_margins(model, Margins{{}, 0, 3});
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.n_outputs, 1u);
}

TEST(TransformMargins, ARowGetsTheSameValueInEveryCall) {
  // Predicting some rows alone must give each row the bits it gets inside a
  // larger call, wherever it sits there and however many rows surround it.
  struct Case {
    const char* name;
    std::size_t num_class;
  };
  // A class count of 0 marks an objective without classes; the width computed below then falls
  // back to 1.
  const Case cases[] = {{"binary:logistic", 0}, {"reg:logistic", 0},  {"count:poisson", 0},  {"reg:gamma", 0},
                        {"reg:tweedie", 0},     {"survival:cox", 0},  {"survival:aft", 0},   {"dist:gamma", 0},
                        {"multi:softprob", 2},  {"multi:softprob", 3}, {"multi:softprob", 4}, {"multi:softprob", 5},
                        {"multi:softprob", 8},  {"multi:softmax", 4}};
  constexpr std::size_t kRows = 2000;
  for (const Case& c : cases) {
    objective::ObjectiveParts parts;
    parts.num_class = c.num_class;
    const std::optional<Objective> built = Objective::from_parts(c.name, parts);
    ASSERT_TRUE(built.has_value()) << c.name;
    const ModelObjective objective = ModelObjective::trained_with(*built);
    // `dist:gamma` takes two margins per row although its class count is 0. The `string_view`
    // makes this a comparison of text, not of pointers.
    const std::size_t width = c.name == std::string_view("dist:gamma") ? 2 : std::max<std::size_t>(c.num_class, 1);

    // Margins of fitted models, with a few far beyond the usual range.
    Rng rng(width + 31);
    std::vector<float> margins(kRows * width);
    for (float& m : margins) {
      m = -15.0f + 30.0f * rng.next_f32();
      if (rng.below(40) == 0) m = rng.below(2) == 0 ? -90.0f - 200.0f * rng.next_f32() : 85.0f;
    }
    // The transform overwrites its input, so `margins` stays raw for cutting the slices below.
    std::vector<float> whole = margins;
    const std::size_t out_width = transform_margins_in_place(objective, 1, whole, width, 0.7);
    for (const std::size_t rows : {1, 7, 8, 15, 16, 17}) {
      // Single rows are tried at every position. Longer slices start 97 rows apart, and since 97
      // is 6 * 16 + 1, each start moves one place further within a group of 16; the 21 starts
      // reach every such offset.
      for (std::size_t first = 0; first + rows <= kRows; first += rows == 1 ? 1 : 97) {
        std::vector<float> part(margins.begin() + first * width, margins.begin() + (first + rows) * width);
        ASSERT_EQ(transform_margins_in_place(objective, 1, part, width, 0.7), out_width);
        for (std::size_t i = 0; i < rows * out_width; ++i) {
          // Slices are cut by input width but compared by output width: for four-class softmax,
          // row 97 starts at margin 388 and its class is at index 97.
          const float expected = whole[first * out_width + i];
          if (std::bit_cast<std::uint32_t>(part[i]) == std::bit_cast<std::uint32_t>(expected)) continue;
          ADD_FAILURE() << c.name << " (" << c.num_class << " classes): rows [" << first << ", " << first + rows
                        << ") alone give " << part[i] << " at " << i << ", the whole call " << expected;
          // Leaves only the value loop, so a bad slice is reported once and the remaining slices
          // still run.
          break;
        }
      }
    }
  }
}

// A model without trees predicts its base scores: margins chosen directly.
BoostedModel dist_model(dist::DistFamily family, std::vector<float> base_score) {
  objective::DistObjective params;
  params.family = family;
  BoostedModel model(ModelObjective::trained_with(Objective(params)));
  // The size must be read before `base_score` is moved from below.
  model.n_outputs = base_score.size();
  model.n_features = 2;
  model.base_score = std::move(base_score);
  return model;
}

TEST(PredictDistribution, ParametersFromMargins) {
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f, 3.0f, 4.0f}, 2, 2);
  struct Case {
    dist::DistFamily family;
    std::vector<float> margins;
    double first;
    double second;
  };
  // The first parameter is the margin itself for Normal and LogNormal, and its exponential for the
  // others. The second is an exponential whose margin is held within -30 to 30: 100 gives exp(30)
  // and -40 gives exp(-30), while a first margin of -40 stays -40. The expected values are doubles
  // compared exactly.
  const Case cases[] = {
      {dist::DistFamily::Normal, {1.5f, 0.0f}, 1.5, 1.0},
      {dist::DistFamily::Normal, {1.5f, 100.0f}, 1.5, std::exp(30.0)},
      {dist::DistFamily::LogNormal, {-40.0f, -40.0f}, -40.0, std::exp(-30.0)},
      {dist::DistFamily::Gamma, {0.5f, -1.0f}, std::exp(double{0.5f}), std::exp(-1.0)},
      {dist::DistFamily::NegativeBinomial, {2.0f, 31.0f}, std::exp(2.0), std::exp(30.0)},
      {dist::DistFamily::Poisson, {0.25f}, std::exp(0.25), 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<dist::Dist> rows = predict_distribution(dist_model(c.family, c.margins), data, Iterations::all());
    ASSERT_EQ(rows.size(), 2u);
    for (const dist::Dist& d : rows) {
      EXPECT_EQ(d.family(), c.family);
      EXPECT_EQ(d.params()[0], c.first) << dist::objective_name(c.family);
      if (c.family == dist::DistFamily::Poisson) {
        EXPECT_EQ(d.params().size(), 1u);
        EXPECT_EQ(d.size(), 0.0);
      } else {
        // Poisson has one parameter, so the 0.0 in its case only fills the field and is not
        // compared here.
        EXPECT_EQ(d.params()[1], c.second) << dist::objective_name(c.family);
      }
    }
  }
  // The empty matrix keeps two columns to match the model's feature count, leaving the row count
  // as the only special condition.
  const data::DMatrix no_rows(0, 2, data::DenseStorage{});
  EXPECT_TRUE(
      predict_distribution(dist_model(dist::DistFamily::Normal, {0.0f, 0.0f}), no_rows, Iterations::all()).empty());
}

TEST(PredictDistribution, OnlyDistributionalObjectives) {
  BoostedModel model(ModelObjective::trained_with(Objective(Objective::Kind::BinaryLogistic, objective::RegLoss(1.0))));
  model.n_features = 3;  // the feature check would fail too: the objective is refused first
  model.base_score = {0.0f};
  const data::DMatrix data = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 1, 2);
  EXPECT_EQ(
      testing::error_text([&] { predict_distribution(model, data, Iterations::all()); }, ErrorKind::IncompatibleModel),
      "incompatible model for `objective`: `binary:logistic` does not predict distributions; train with a "
      "`dist:*` objective");
  // A named objective is refused in the same way, and the message quotes its name.
  model.objective = ModelObjective::named("my:loss");
  EXPECT_EQ(
      testing::error_text([&] { predict_distribution(model, data, Iterations::all()); }, ErrorKind::IncompatibleModel),
      "incompatible model for `objective`: `my:loss` does not predict distributions; train with a `dist:*` "
      "objective");
}

}  // namespace
}  // namespace lorvane::model
