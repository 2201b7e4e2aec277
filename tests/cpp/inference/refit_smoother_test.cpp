/*
 * Checks the weight norms of Boulevard inference for models with several parallel trees against a
 * brute-force calculation. A refit is linear in the labels, so refitting on each unit label vector
 * and predicting exposes the weight of one training row at a time; the sum of the squared weights
 * is what weight_norms must return.
 */
#include "inference/refit_smoother.h"

#include <vector>

#include <gtest/gtest.h>

#include "inference/boulevard.h"
#include "inference/refit.h"
#include "model/model_fixture.h"
#include "model/predict.h"

namespace lorvane::inference {
namespace {

// Rows on both sides of every stump's threshold, in uneven groups.
data::DMatrix rows(std::size_t n, std::span<const float> labels = {}) {
  // i / 3 is the row number, so the pattern shifts from row to row. Values are 0, 0.3, 0.6 or 0.9:
  // row 0 holds 0, 0.9, 0.6. Without labels the matrix is returned unlabelled.
  std::vector<float> x(n * 3);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7 + i / 3) % 4) * 0.3f;
  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(x), n, 3);
  if (labels.empty()) return matrix;
  return std::move(matrix).with_label_matrix(labels, 1);
}

// `trees` counts all trees, so callers pass a multiple of `slots`. The nonzero reg_lambda makes
// the norms depend on the ridge term as well.
model::BoostedModel slotted_model(std::size_t trees, std::size_t slots) {
  model::BoostedModel model = model::testing::stump_model(trees);
  model.num_parallel_tree = slots;
  model.boulevard.emplace();
  model.boulevard->reg_lambda = 0.5;
  return model;
}

std::vector<float> predict(const model::BoostedModel& model, const data::DMatrix& data) {
  return model::predict_margin(model, data, model::Iterations::default_range()).values;
}

// Refits on the unit-vector labels give each training row's weight at every
// query row (leaf values are rounded to 32 bits on the way); the norms must be
// their squared sums.
TEST(RefitSmoother, NormsAreThoseOfRefitsOnUnitLabels) {
  const std::size_t n = 9;
  const data::DMatrix query = rows(5);
  for (const std::size_t slots : {std::size_t{2}, std::size_t{3}}) {
    const model::BoostedModel model = slotted_model(6 * slots, slots);
    std::vector<float> labels(n, 0.0f);
    // The refit on zero labels gives the part of the prediction that no label influences;
    // subtracting it leaves the pure weight.
    const model::BoostedModel at_zero = honest_refit(model, rows(n, labels));
    const std::vector<float> base = predict(at_zero, query);
    std::vector<double> expected(5, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // The whole vector is reset so that only row i carries a 1.
      labels.assign(n, 0.0f);
      labels[i] = 1.0f;
      const std::vector<float> unit = predict(honest_refit(model, rows(n, labels)), query);
      for (std::size_t q = 0; q < 5; ++q) {
        const double weight = static_cast<double>(unit[q]) - static_cast<double>(base[q]);
        expected[q] += weight * weight;
      }
    }
    const data::DMatrix train = rows(n);
    const BoulevardInference inference =
        BoulevardInference::fit(at_zero, train, NoiseVariance::known(1.0), KernelSolver::exact(), 0);
    // No ridge solver is kept for these models, even though the exact one was requested.
    EXPECT_EQ(inference.solver(), nullptr);
    const std::vector<double> norms = inference.weight_norms(query);
    for (std::size_t q = 0; q < 5; ++q) EXPECT_NEAR(norms[q], expected[q], 1e-5 * expected[q]) << slots << " " << q;
  }
}

}  // namespace
}  // namespace lorvane::inference
