/*
 * Turns per-cell losses into one weighted mean. `eval` and `eval_info` both end in the virtual
 * `eval_cells`, the first with one weight per cell, the second with one weight per row shared by
 * its targets. An `eval_cells` override supplies a lambda for a single cell and leaves length
 * checks, summation and the final division to `weighted_mean`. The casts inside the lambdas decide
 * which steps round to 32 bits, so moving one can change the last digits of a score.
 */
#include "metric/elementwise.h"

#include <cmath>
#include <limits>

#include "error.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// max(value, floor) where a NaN value gives the floor.
template <class T>
T at_least(T value, T floor) {
  // The direction of the comparison matters: NaN > floor is false and selects the floor, whereas
  // `value < floor ? floor : value` would let NaN through.
  return value > floor ? value : floor;
}

// The weighted mean of loss(x, y, w) over the cells, where `loss` returns the
// cell's loss already multiplied by its weight (in the precision the metric
// prescribes). Both sums are 64-bit and run in cell order.
template <class CellLoss>
double weighted_mean(std::span<const float> predictions, std::span<const float> labels, CellWeights weights,
                     CellLoss loss) {
  const std::size_t n = labels.size();
  if (predictions.size() != n) return kNaN;
  if (weights.weights) {
    std::size_t covered = 0;
    // Three row weights with 2 cells each must cover exactly 6 labels; a product that overflows
    // counts as a misfit.
    if (__builtin_mul_overflow(weights.weights->size(), weights.cells_per_weight, &covered) || covered != n)
      return kNaN;
  }
  // Comes after the length checks, so empty labels with leftover predictions or weights still give
  // NaN.
  if (n == 0) return 0.0;

  double loss_sum = 0.0;
  double weight_sum = 0.0;
  if (!weights.weights) {
    for (std::size_t i = 0; i < n; ++i) {
      loss_sum += loss(predictions[i], labels[i], 1.0f);
      weight_sum += 1.0;
    }
  } else {
    const std::span<const float> w = *weights.weights;
    const std::size_t per = weights.cells_per_weight;
    for (std::size_t r = 0; r < w.size(); ++r) {
      const float weight = w[r];
      // Row r owns cells r * per up to (r + 1) * per, so with 3 targets row 1 covers cells 3 to 5.
      for (std::size_t i = r * per; i < (r + 1) * per; ++i) {
        loss_sum += loss(predictions[i], labels[i], weight);
        // Added once per cell, not per row, to match the numerator: row weights 1 and 3 over 2
        // targets sum to 8.
        weight_sum += static_cast<double>(weight);
      }
    }
  }
  // A NaN weight sum also fails this comparison and gives 0.
  return weight_sum > 0.0 ? loss_sum / weight_sum : 0.0;
}

// The clamp of the log loss: the 32-bit float nearest 1e-16, in both terms.
constexpr float kLogLossFloor = 1e-16f;
constexpr double kCountFloor = 1e-8;

}  // namespace

double CellMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return eval_cells(predictions, labels, CellWeights{weights, 1});
}

double CellMetric::eval_info(std::span<const float> predictions, const data::MetaInfo& info) const {
  // Only a `LorvaneError` from the layout check becomes NaN; other exceptions pass through.
  try {
    data::check_layout(info);
  } catch (const LorvaneError&) {
    return kNaN;
  }
  const std::size_t targets = info.labels ? info.n_targets : 1;
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  // A matrix must hold exactly targets times rows labels; for a single target the length checks in
  // `weighted_mean` have to suffice.
  if (targets > 1) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(targets, info.n_rows, &cells) || cells != labels.size()) return kNaN;
  }
  return eval_cells(predictions, labels, CellWeights{info.weights, targets});
}

double Rmse::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                        CellWeights weights) const {
  // The root is taken once, over the finished mean: errors 3 and 4 with unit weights give
  // sqrt(12.5), about 3.54.
  return std::sqrt(weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    const double d = static_cast<double>(x) - static_cast<double>(y);
    return d * d * static_cast<double>(w);
  }));
}

double Rmsle::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                         CellWeights weights) const {
  return std::sqrt(weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    // Difference, square and weighting all stay in 32 bits; only the finished cell loss is
    // widened.
    const float d = std::log1p(y) - std::log1p(x);
    return static_cast<double>(d * d * w);
  }));
}

double Mae::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                       CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    return std::fabs(static_cast<double>(x) - static_cast<double>(y)) * static_cast<double>(w);
  });
}

double Mape::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                        CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    // The error is relative to the label, so label 4 with prediction 3 gives 0.25. Taking the
    // absolute value of the quotient keeps negative labels from lowering the sum.
    return static_cast<double>(std::fabs((y - x) / y) * w);
  });
}

double PseudoHuberError::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                                    CellWeights weights) const {
  const float slope = slope_;
  const float slope_squared = slope * slope;
  return weighted_mean(predictions, labels, weights, [slope, slope_squared](float x, float y, float w) {
    // The loss is slope² * (sqrt(1 + h²) - 1), roughly quadratic for small residuals and linear
    // for large ones. Slope 2 and residual 1.5 give h = 0.75 and 4 * (1.25 - 1) = 1.
    const float h = (y - x) / slope;
    return static_cast<double>(((std::sqrt(h * h + 1.0f) + (-1.0f)) * slope_squared) * w);
  });
}

double LogLoss::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                           CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    const double label = y;
    // Each logarithm is clamped on its own, so prediction 0 with label 1 costs about 36.84 instead
    // of infinity. A NaN prediction takes the floor in both terms and stays finite too. A term
    // whose factor is 0 is skipped.
    const double positive = label != 0.0 ? -label * std::log(static_cast<double>(at_least(x, kLogLossFloor))) : 0.0;
    const double complement = 1.0 - label;
    const double negative =
        complement != 0.0
            ? -complement * std::log(at_least(1.0 - static_cast<double>(x), static_cast<double>(kLogLossFloor)))
            : 0.0;
    return (positive + negative) * static_cast<double>(w);
  });
}

double ErrorRate::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                             CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    // Both comparisons are strict, so exactly 0.5 falls on the negative side, as does a NaN
    // prediction.
    return (x > 0.5f) != (y > 0.5f) ? static_cast<double>(w) : 0.0;
  });
}

double PoissonNLogLik::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                                  CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    const double mu = at_least(static_cast<double>(x), kCountFloor);
    // Leaves out the log-factorial of the label, which does not depend on the prediction, so
    // scores can be negative: mean 4 with label 4 gives about -1.55.
    return (mu - static_cast<double>(y) * std::log(mu)) * static_cast<double>(w);
  });
}

double GammaNLogLik::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                                CellWeights weights) const {
  return weighted_mean(predictions, labels, weights, [](float x, float y, float w) {
    const double mu = at_least(static_cast<double>(x), kCountFloor);
    // For a positive label above the floor this is smallest when mu equals the label; label 2 then
    // scores log(2) + 1, about 1.69.
    return (std::log(mu) + static_cast<double>(y) / mu) * static_cast<double>(w);
  });
}

double TweedieNLogLik::eval_cells(std::span<const float> predictions, std::span<const float> labels,
                                  CellWeights weights) const {
  // At ρ = 1 both Tweedie terms divide by zero; score the Poisson form there,
  // as the pointwise loss of the objective does.
  if (std::fabs(rho_ - 1.0) < 1e-9) return PoissonNLogLik().eval_cells(predictions, labels, weights);
  const double one_minus_rho = 1.0 - rho_;
  const double two_minus_rho = 2.0 - rho_;
  return weighted_mean(predictions, labels, weights, [one_minus_rho, two_minus_rho](float x, float y, float w) {
    // The floor keeps the negative power finite when the prediction is 0. With ρ = 1.5, mean 4 and
    // label 4 the two terms are 4 and 4, so the loss is 8.
    const double mu = at_least(static_cast<double>(x), kCountFloor);
    const double label = y;
    const double loss =
        -label * std::pow(mu, one_minus_rho) / one_minus_rho + std::pow(mu, two_minus_rho) / two_minus_rho;
    return loss * static_cast<double>(w);
  });
}

}  // namespace lorvane::metric
