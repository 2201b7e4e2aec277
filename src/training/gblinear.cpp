/*
 * Fits the linear booster by visiting one coordinate at a time while keeping two row-major
 * buffers, gradient pairs and margins, in step with the weights. nonzero_columns first lays the
 * data out by feature, so a step on a feature touches only the rows where it is nonzero. Inside a
 * round the gradients are corrected from the fixed hessians instead of being asked of the loss
 * again; the margins carry the changes into the next round's gradients. Weights and bias are local
 * until the loop ends and only then move into the model.
 */
#include "training/gblinear.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "checked.h"
#include "error.h"
#include "model/predict.h"
#include "training/train.h"
#include "training/validate.h"

namespace lorvane::training {

namespace {

using objective::GradPair;

// A coordinate whose curvature is below this takes no step.
constexpr double kMinCurvature = 1e-5;

// Every feature's cells that are neither 0 nor missing, rows ascending.
struct Columns {
  // Feature j owns the cells from offsets[j] up to offsets[j + 1]. Features with 2, 0 and 3 cells
  // give 0, 2, 2, 5, so an empty feature has equal bounds.
  std::vector<std::uint64_t> offsets;  // n_features + 1
  std::vector<std::uint32_t> rows;
  std::vector<float> values;
};

Columns nonzero_columns(const data::DMatrix& data) {
  const data::CscMatrix csc = data.to_csc();
  Columns columns;
  columns.offsets.reserve(csc.n_cols + 1);
  columns.offsets.push_back(0);
  for (std::size_t j = 0; j < csc.n_cols; ++j) {
    const data::CscMatrix::Column column = csc.column(j);
    for (std::size_t i = 0; i < column.rows.size(); ++i) {
      // A zero cell adds nothing to the gradient sum, the hessian sum or a margin, so dropping it
      // changes no result.
      if (column.values[i] == 0.0f) continue;
      columns.rows.push_back(column.rows[i]);
      columns.values.push_back(column.values[i]);
    }
    columns.offsets.push_back(columns.rows.size());
  }
  return columns;
}

}  // namespace

TrainResult train_linear(Run& run, model::BoostedModel model, RoundReporter reporter) {
  // Refused up front because the loop below only calls the hook and never scores anything.
  if (!run.evals.empty() || run.early_stopping_rounds != 0) {
    throw LorvaneError::invalid_parameter("booster", "gblinear does not yet support evaluation sets or early stopping");
  }
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t k = run.loss->n_outputs();
  const std::size_t m = dtrain.n_cols();
  const std::size_t n = dtrain.n_rows();

  std::vector<float> margins = model::margin_from_trees(model, dtrain, 0, 0);
  const Columns columns = nonzero_columns(dtrain);
  std::vector<float> weights(checked_product("gblinear weights", {m, k}), 0.0f);
  std::vector<float> bias(k, 0.0f);
  if (model.linear) {
    weights = model.linear->weights;
    bias = model.linear->bias;
    // Weights are addressed as j * k + g without further checks, so another shape would index out
    // of bounds or mix up features.
    LORVANE_ENSURE(weights.size() == m * k && bias.size() == k, "linear model of another shape");
  }
  std::vector<GradPair> gpairs(checked_product("gradient pairs", {n, k}));
  const double eta = params.eta;
  const double lambda = params.lambda;
  const double alpha = params.alpha;

  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    run.loss->gradient_info_at(margins, run.info, gpairs, r);
    check_gradients(*run.loss, gpairs);
    reject_split_gradient(*run.loss, r, gpairs);

    for (std::size_t g = 0; g < k; ++g) {
      double sum_grad = 0.0;
      double sum_hess = 0.0;
      for (std::size_t row = 0; row < n; ++row) {
        sum_grad += static_cast<double>(gpairs[row * k + g].grad);
        sum_hess += static_cast<double>(gpairs[row * k + g].hess);
      }
      // The bias takes a plain Newton step with no lambda or alpha. Sums of -6 and 12 with eta 0.5
      // move it by 0.25.
      double step = sum_hess >= kMinCurvature ? -sum_grad / sum_hess : 0.0;
      step *= eta;
      if (step != 0.0) {
        const auto d = static_cast<float>(step);
        bias[g] += d;
        for (std::size_t row = 0; row < n; ++row) {
          GradPair& pair = gpairs[row * k + g];
          // Moving a margin by d changes its gradient by about hess * d, so the features that
          // follow see the new bias. The hessian itself stays fixed until the next round.
          pair.grad = pair.hess * d + pair.grad;
          margins[row * k + g] += d;
        }
      }

      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t begin = columns.offsets[j];
        const std::size_t end = columns.offsets[j + 1];
        double grad = 0.0;
        double hess = 0.0;
        for (std::size_t c = begin; c < end; ++c) {
          const GradPair& pair = gpairs[columns.rows[c] * k + g];
          const auto v = static_cast<double>(columns.values[c]);
          grad += static_cast<double>(pair.grad) * v;
          hess += static_cast<double>(pair.hess) * v * v;
        }
        float& weight = weights[j * k + g];
        double delta = 0.0;
        // An empty or nearly flat feature keeps its weight exactly; not even the regularisation
        // shrinks it.
        if (begin != end && !(hess < kMinCurvature)) {
          const auto w = static_cast<double>(weight);
          const double g_reg = grad + lambda * w;
          const double h_reg = hess + lambda;
          // The soft-thresholded Newton step, never past zero.
          if (w - g_reg / h_reg >= 0.0) {
            // Clamping at -w stops the step at zero. With w = 0.5, g_reg = 1.5, h_reg = 5 and
            // alpha = 0.5 the step is -0.4; with alpha = 1.5 it would be -0.6 and is held at -0.5.
            delta = std::fmax(-(g_reg + alpha) / h_reg, -w);
          } else {
            delta = std::fmin(-(g_reg - alpha) / h_reg, -w);
          }
        }
        // Scaled after the clamp, so with eta 0.5 a clamped step of -0.5 takes a weight of 0.5 to
        // 0.25, not to zero.
        delta *= eta;
        if (delta == 0.0) continue;
        const auto d = static_cast<float>(delta);
        weight += d;
        for (std::size_t c = begin; c < end; ++c) {
          const std::size_t row = columns.rows[c];
          const float v = columns.values[c];
          GradPair& pair = gpairs[row * k + g];
          pair.grad = pair.hess * v * d + pair.grad;
          margins[row * k + g] += v * d;
        }
      }
    }
    // A stop leaves the loop after a complete round, so that round's updates stay in the returned
    // model.
    if (reporter.report_unscored(r)) break;
  }

  model.linear = model::LinearModel{std::move(weights), std::move(bias)};
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace lorvane::training
