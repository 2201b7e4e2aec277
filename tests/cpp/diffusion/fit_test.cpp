/*
 * Fits small diffusion models on synthetic data and checks their shapes, their validation
 * messages, sampling and cancellation. The `Fitted` tests share one residualized model, fitted
 * once before the first of them, because fitting is the costly step; they read it or work on a
 * copy. The remaining tests need no fitted model, since they expect `fit` or `validate` to refuse
 * its input. Messages are compared in full, so a change of wording breaks them.
 */
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "rng.h"
#include "thrown.h"

namespace lorvane::diffusion {
namespace {

// n rows of one feature and two labels, the second constant.
data::DMatrix dataset(std::size_t n) {
  // A fixed seed makes each call with the same n return the same data.
  Rng rng(4);
  std::vector<float> features(n);
  std::vector<float> labels(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    features[i] = static_cast<float>(rng.next_f64());
    // Labels are row-major, two per row. The first depends on the feature plus noise, so there is
    // a relation to learn.
    labels[2 * i] = 2.0F * features[i] + static_cast<float>(rng.next_f64());
    labels[2 * i + 1] = 3.0F;
  }
  return data::DMatrix::from_dense_vec(std::move(features), n, 1).with_label_matrix(labels, 2);
}

// Cuts the preset down to a fit that is quick enough for tests. Three steps matter to
// `SamplingEdges`, which compares the default count with a single step.
DiffusionParams small(Method method) {
  DiffusionParams params = DiffusionParams::treeffuser();
  params.method = method;
  params.n_repeats = 2;
  params.n_steps = 3;
  params.num_boost_round = 5;
  params.early_stopping.reset();
  return params;
}

const Method kEdmNoiseLevel = Method::of(ScoreConfig{Sde{Sde::VariancePreserving, 0.1, 20.0},
                                                     Parameterization{Parameterization::Edm, 1.0}, true,
                                                     TimeSampling{TimeSampling::LogNoiseNormal, -1.2, 1.2}});
const Method kHeun = Method::of(FlowMatchingConfig{FlowPath{FlowPath::Trigonometric, 0, 0}, TimeSampling{},
                                                   OdeSolver::Heun});

// Holds the model that all tests of the suite share. It is owned through a raw pointer, created in
// `SetUpTestSuite` and deleted in `TearDownTestSuite`, so fitting happens inside the test run and
// not during static initialization. Tests must not change it, or their results would depend on the
// order they run in.
class Fitted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DiffusionParams params = small(kEdmNoiseLevel);
    config::TrainingParams folds = params.training;
    params.residualizer = ResidualizerParams{folds, 3, 5};
    // 80 rows is the least that residualization accepts; 79 are refused in
    // `RefusesDataWithoutUsableShape`.
    residualized_ = new DiffusionModel(DiffusionModel::fit(params, dataset(80)));
  }
  static void TearDownTestSuite() { delete residualized_; }
  static DiffusionModel* residualized_;
};
DiffusionModel* Fitted::residualized_ = nullptr;

TEST_F(Fitted, ShapesAndStandardization) {
  const DiffusionModel& model = *residualized_;
  // 80 rows give two folds of 40, whatever the requested count.
  ASSERT_TRUE(model.residualizer);
  EXPECT_EQ(model.residualizer->models.size(), 2U);
  // Two outputs, one data feature and two further inputs for this method; `kHeun` below gets one
  // further input, four in all.
  EXPECT_EQ(model.regressor.n_features, 2U + 1U + 2U);
  // A constant label has zero spread, which could not serve as a divisor, so the scale falls back
  // to 1 and standardizing gives 3 - 3 = 0.
  EXPECT_EQ(model.target_scale[1], 1.0);  // the constant column
  EXPECT_EQ(model.target_mean[1], 3.0);
  const DiffusionModel flow = DiffusionModel::fit(small(kHeun), dataset(10));
  EXPECT_EQ(flow.regressor.n_features, 2U + 1U + 1U);
}

TEST_F(Fitted, ValidationRefusals) {
  struct Case {
    void (*edit)(DiffusionModel&);
    std::string message;
  };
  // Each edit breaks one thing in a valid model. Dropping one of the two folds leaves a single
  // one, and switching off the noise level feature lowers the expected inputs from 5 to 4 while
  // the regressor still has 5.
  const Case cases[] = {
      {[](DiffusionModel& m) { m.target_scale[0] = 0.0; },
       "model format error: the label standardization needs 2 finite means and positive scales"},
      {[](DiffusionModel& m) { m.residualizer->models.pop_back(); },
       "model format error: the residualizer needs at least two fold models"},
      {[](DiffusionModel& m) { m.residualizer->scale[1] = NAN; },
       "model format error: the residualizer needs 2 finite centers and positive scales"},
      {[](DiffusionModel& m) { m.n_features = 0; },
       "model format error: a diffusion model needs at least one feature and one output"},
      {[](DiffusionModel& m) { m.method.score.sde.min = 0.0; },
       "model format error: invalid parameter `sde`: must be > 0, got 0"},
      {[](DiffusionModel& m) { m.method.score.noise_level_feature = false; },
       "model format error: the regressor must be a reg:squarederror model (scale_pos_weight 1) with 4 features "
       "and 2 outputs, got `reg:squarederror` with 5 and 2"},
  };
  for (const Case& c : cases) {
    // A new copy per case keeps the edits from adding up and leaves the shared model as it was
    // fitted.
    DiffusionModel copy = *residualized_;
    c.edit(copy);
    EXPECT_EQ(thrown_text([&] { copy.validate(); }), c.message);
  }
}

TEST_F(Fitted, SamplingEdges) {
  const DiffusionModel& model = *residualized_;
  // No rows is valid input: there are no values, but the sample and output counts are still filled
  // in.
  const data::DMatrix empty(0, 1, data::DenseStorage{});
  const Samples none = sample(model, empty, 4, SampleOptions{1, 0});
  EXPECT_EQ(none.values.size(), 0U);
  EXPECT_EQ(none.n_samples, 4U);
  EXPECT_EQ(none.n_outputs, 2U);

  const data::DMatrix rows = data::DMatrix::from_dense_vec({0.2F, 0.7F}, 2, 1);
  // A step count of 0 stands for the model's own, so this has to equal the next call, which names
  // that count.
  const Samples own = sample(model, rows, 5, SampleOptions{9, 0});
  const Samples named = sample(model, rows, 5, SampleOptions{9, model.n_steps});
  EXPECT_EQ(own.values, named.values);
  const Samples one_step = sample(model, rows, 5, SampleOptions{9, 1});
  // Shows that a given step count is really used: one step instead of three has to change the
  // values.
  EXPECT_NE(own.values, one_step.values);
  for (const float y : one_step.values) EXPECT_TRUE(std::isfinite(y));

  EXPECT_EQ(thrown_text([&] { sample(model, rows, 0, SampleOptions{}); }),
            "invalid parameter `n_samples`: must be at least 1");
  // Two rows times SIZE_MAX already exceeds size_t, so the product has to be checked before it is
  // used as a size.
  EXPECT_EQ(thrown_text([&] { sample(model, rows, SIZE_MAX, SampleOptions{}); }),
            "invalid parameter `n_samples`: rows × samples × outputs overflows usize");
}

TEST_F(Fitted, RequestedCancellationStopsFitAndSampling) {
  const data::DMatrix rows = data::DMatrix::from_dense_vec({0.2F, 0.7F}, 2, 1);
  std::atomic<bool> flag{false};
  // Made while the flag is false and not rebuilt after the store below, so it has to watch the
  // flag itself and not a copy of its value. The flag is declared first and so outlives it.
  const Cancellation cancel(flag);
  const Samples plain = sample(*residualized_, rows, 5, SampleOptions{9, 0});
  // Passing a cancellation that is not requested must not alter the samples.
  EXPECT_EQ(sample(*residualized_, rows, 5, SampleOptions{9, 0}, cancel).values, plain.values);
  flag.store(true);
  EXPECT_THROW(sample(*residualized_, rows, 5, SampleOptions{9, 0}, cancel), Cancelled);
  EXPECT_THROW(DiffusionModel::fit(small(kHeun), dataset(20), cancel), Cancelled);
}

TEST(Fit, RefusesDataWithoutUsableShape) {
  const DiffusionParams params = small(kHeun);
  EXPECT_EQ(thrown_text([&] { DiffusionModel::fit(params, dataset(1)); }),
            "invalid data: fitting a diffusion model needs at least 2 rows");
  // All weights are 1 and would change nothing, yet they are refused: having weights is what
  // counts, not their values.
  const data::DMatrix weighted = dataset(5).with_weights(std::vector<float>(5, 1.0F)).with_base_margin(
      std::vector<float>(5, 0.0F));
  EXPECT_EQ(thrown_text([&] { DiffusionModel::fit(params, weighted); }),
            "invalid weights: diffusion models do not support instance weights");
  DiffusionParams too_few = params;
  too_few.residualizer = ResidualizerParams{params.training, 3, 5};
  EXPECT_EQ(thrown_text([&] { DiffusionModel::fit(too_few, dataset(79)); }),
            "invalid data: cross-fitted residualization needs at least 80 rows, got 79; set `residualizer` to `None`");
}

TEST(Params, RegressorRefusals) {
  DiffusionParams params = small(kHeun);
  params.training.process_type = config::ProcessType::update(true);
  EXPECT_EQ(thrown_text([&] { params.validate(); }),
            "invalid parameter `training`: the diffusion GBDTs are trained from scratch: process_type must be "
            "`default`, not `update` (refresh)");
  // Starts again from valid parameters; otherwise the process type error from above would still be
  // there to be reported.
  params = small(kHeun);
  // NaN compares false with both bounds, so a check for values <= 0 or >= 1 would let it pass; the
  // range has to be tested so that NaN falls outside.
  params.early_stopping = EarlyStopping{5, NAN};
  EXPECT_EQ(thrown_text([&] { params.validate(); }),
            "invalid parameter `early_stopping.eval_fraction`: must be in (0, 1), got NaN");
}

}  // namespace
}  // namespace lorvane::diffusion
