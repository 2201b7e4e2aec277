/*
 * Turns noise into draws by stepping every (row, sample) pair backwards in time under the fitted
 * regressor. `sample` checks its input, computes the residualizer mean once per row, then fills
 * the result chunk by chunk: it seeds the pairs, steps their states through `Batch::predict`, and
 * maps the final states back to label units. Random numbers come from hashing a pair's seed with a
 * counter rather than from a shared generator, so the counter ranges of the start and of each step
 * must not overlap. States are checked after each step, so divergence ends the call with an error.
 */
#include "diffusion/sample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

#include "diffusion/process.h"
#include "diffusion/training_set.h"
#include "error.h"
#include "midpoint.h"
#include "model/predict.h"
#include "rng.h"
#include "text.h"

namespace lorvane::diffusion {

namespace {

constexpr std::uint64_t kSampleTag = 0x5eed0004;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFloatMax = 3.4028234663852886e38;

std::uint64_t split(std::uint64_t v) { return mix64(v + kGamma); }

// Normal number q of the pair with seed `s`: the cosine half of a Box–Muller
// pair over uniforms 2q + 1 and 2q + 2.
double pair_normal(std::uint64_t s, std::uint64_t q) {
  // Counters start at 1 and advance by two: q = 0 reads 1 and 2, q = 1 reads 3 and 4, so no two
  // values of q share a uniform. With u1 in [0, 1) the logarithm's argument is above 0.
  const double u1 = unit_closed_open(splitmix_at(s, 2 * q + 1));
  const double u2 = unit_closed_open(splitmix_at(s, 2 * q + 2));
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(kTwoPi * u2);
}

[[noreturn]] void diverged() {
  throw LorvaneError::invalid_parameter("n_steps", "sampling diverged to non-finite values; use more steps");
}

// The limit is the largest float, not the largest double, because `predict` narrows states to
// float. The negated comparison also catches NaN.
void check_states(std::span<const double> states) {
  for (const double x : states)
    if (!(std::abs(x) <= kFloatMax)) diverged();
}

// The regressor input of one chunk: states, the rows' features, the time and,
// when the method has it, ln σ(t). The feature columns are written once.
class Batch {
 public:
  // `width` must equal n_outputs + feature count + `extra`, and the feature cells must already be
  // filled in; `predict` overwrites only the other columns.
  Batch(data::DMatrix matrix, std::size_t n_outputs, std::size_t width, std::size_t extra)
      : matrix_(std::move(matrix)), n_outputs_(n_outputs), width_(width), extra_(extra) {}

  // The regressor's margins for `states` × `scale` at the given time features.
  std::vector<float> predict(const model::BoostedModel& regressor, std::span<const double> states, float time,
                             float log_sigma, double scale) {
    if (!matrix_.is_dense()) throw LorvaneError::model_format("sampling input must be dense");
    const std::span<float> cells = matrix_.mutable_values();
    const std::size_t rows = std::min(states.size() / n_outputs_, matrix_.n_rows());
    // The time follows the features. With 2 outputs, 5 features and `extra` = 2 the width is 9,
    // the time sits in column 7 and ln σ(t) in column 8.
    const std::size_t time_column = width_ - extra_;
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = cells.data() + r * width_;
      // Scaling is applied to the copy in the matrix; the caller's states stay unscaled for the
      // update that follows.
      for (std::size_t j = 0; j < n_outputs_; ++j) row[j] = static_cast<float>(states[r * n_outputs_ + j] * scale);
      row[time_column] = time;
      if (extra_ == 2) row[time_column + 1] = log_sigma;
    }
    return model::predict_margin(regressor, matrix_, model::Iterations::default_range()).values;
  }

 private:
  data::DMatrix matrix_;
  std::size_t n_outputs_;
  std::size_t width_;
  std::size_t extra_;  // time column, plus ln σ(t) when 2
};

}  // namespace

Samples sample(const DiffusionModel& model, const data::DMatrix& data, std::size_t n_samples,
               const SampleOptions& options, const Cancellation& cancel) {
  if (n_samples == 0) throw LorvaneError::invalid_parameter("n_samples", "must be at least 1");
  if (data.n_cols() != model.n_features)
    throw LorvaneError::dimension_mismatch("sampling feature count", model.n_features, data.n_cols());
  if (data.base_margin())
    throw LorvaneError::invalid_data("base_margin", "diffusion models do not support base margins");
  const std::size_t rows = data.n_rows();
  const std::size_t k = model.n_outputs;
  std::size_t pairs = 0;
  std::size_t total = 0;
  // `total` sizes the result and bounds every index into it, so both products are checked before
  // either is used.
  if (__builtin_mul_overflow(rows, n_samples, &pairs) || __builtin_mul_overflow(pairs, k, &total))
    throw LorvaneError::invalid_parameter("n_samples", "rows × samples × outputs overflows usize");

  // The residualizer's mean: the plain average of the fold models' margins.
  std::vector<double> mean_shift;
  // The mean depends on the row alone, so it is computed once here and added to each of that row's
  // samples at the end.
  if (model.residualizer) {
    mean_shift.assign(rows * k, 0.0);
    for (const model::BoostedModel& fold : model.residualizer->models) {
      const model::Margins margins = model::predict_margin(fold, data, model::Iterations::default_range());
      for (std::size_t i = 0; i < rows * k; ++i) mean_shift[i] += static_cast<double>(margins.values[i]);
    }
    const double folds = static_cast<double>(model.residualizer->models.size());
    for (double& m : mean_shift) m /= folds;
  }

  const std::vector<float> features = dense_features(data);
  const std::uint64_t steps = options.n_steps != 0 ? options.n_steps : model.n_steps;
  // The tag is mixed into the seed before hashing; row and then sample are hashed in below.
  const std::uint64_t base = split(options.seed ^ kSampleTag);

  Samples result;
  result.rows = rows;
  result.n_samples = n_samples;
  result.n_outputs = k;
  try {
    result.values.assign(total, 0.0F);
  } catch (const std::bad_alloc&) {
    throw LorvaneError::invalid_parameter("n_samples", format("{} values do not fit in memory", total));
  } catch (const std::length_error&) {
    throw LorvaneError::invalid_parameter("n_samples", format("{} values do not fit in memory", total));
  }
  // Returning only now means an empty matrix still passes through the argument checks and gets a
  // result with its shape set.
  if (rows == 0) return result;

  // The span 0.99999 is 1 - 1e-5. With 50 steps dt is 0.0199998: the last step starts at t =
  // 0.0200098 and lands on 1e-5.
  const double dt = 0.99999 / static_cast<double>(steps);
  const Method& method = model.method;
  const std::size_t n_features = model.n_features;
  const std::size_t extra = method.extra_columns();
  const std::size_t width = k + n_features + extra;
  const bool variance_exploding = method.is_score() && method.score.sde.kind == Sde::VarianceExploding;
  // At t = 1 the variance-exploding process has a noise scale of almost exactly `max`, while the
  // other processes start from unit noise.
  const double start_scale = variance_exploding ? method.score.sde.max : 1.0;
  const bool edm = method.is_score() && method.score.parameterization.kind == Parameterization::Edm;
  const bool heun = !method.is_score() && method.flow.solver == OdeSolver::Heun;

  // Working buffers are sized by the chunk, so memory beyond the result and the per-row tables
  // does not grow with the number of pairs.
  for (std::size_t first = 0; first < pairs; first += kSampleChunk) {
    const std::size_t m = std::min(kSampleChunk, pairs - first);
    std::vector<float> cells(m * width, 0.0F);
    std::vector<std::uint64_t> seeds(m);
    std::vector<double> states(m * k);
    for (std::size_t p = 0; p < m; ++p) {
      const std::size_t pair = first + p;
      // Pairs are numbered row-major: with 3 samples per row, pair 7 is row 2, sample 1.
      const std::size_t r = pair / n_samples;
      const std::size_t s = pair % n_samples;
      std::copy_n(features.data() + r * n_features, n_features, cells.data() + p * width + k);
      // Hashing row and sample separately, instead of the pair number, keeps a draw unchanged when
      // `n_samples` changes.
      seeds[p] = split(s ^ split(r ^ base));
      for (std::size_t j = 0; j < k; ++j) states[p * k + j] = start_scale * pair_normal(seeds[p], j);
    }
    Batch batch(data::DMatrix::from_dense_vec(std::move(cells), m, width), k, width, extra);
    std::vector<double> trial;
    if (heun) trial.resize(m * k);

    for (std::uint64_t i = 0; i < steps; ++i) {
      cancel.check();
      // Computing t from i, rather than subtracting dt repeatedly, keeps rounding errors from
      // building up over the steps.
      const double t = 1.0 - static_cast<double>(i) * dt;
      if (method.is_score()) {
        const process::SdeCoefficients at = process::sde_at(method.score.sde, t);
        // Without EDM the identity values {1, 0, 1} leave the regressor input unscaled.
        const process::Preconditioning pre =
            edm ? process::edm(at.sigma, method.score.parameterization.sigma_data) : process::Preconditioning{1, 0, 1};
        // ln σ(t) is passed in every case; the batch writes it only when the method has that
        // column.
        const std::vector<float> predicted = batch.predict(model.regressor, states, static_cast<float>(t),
                                                           static_cast<float>(std::log(at.sigma)), pre.c_in);
        const double sigma2 = at.sigma * at.sigma;
        const double noise_scale = std::sqrt(dt * at.g2);
        for (std::size_t p = 0; p < m; ++p) {
          for (std::size_t j = 0; j < k; ++j) {
            double& x = states[p * k + j];
            const double f = static_cast<double>(predicted[p * k + j]);
            // Under EDM, c_skip·x + c_out·f estimates the clean target and the score follows from
            // its distance to x. Otherwise the regressor was trained on the negated noise, so
            // dividing by sigma gives the score.
            const double score = edm ? (at.alpha * (pre.c_skip * x + pre.c_out * f) - x) / sigma2 : f / at.sigma;
            // The start used normals 0 to k - 1, so step i takes k·(i + 1) + j. With k = 2, the
            // start uses 0 and 1, step 0 uses 2 and 3, step 1 uses 4 and 5.
            const double z = pair_normal(seeds[p], k * (i + 1) + j);
            // Time runs backwards, so the forward drift f·x is subtracted and the score term is
            // added.
            x = x + (at.g2 * score - at.f * x) * dt + noise_scale * z;
          }
        }
      } else {
        const std::vector<float> v1 = batch.predict(model.regressor, states, static_cast<float>(t), 0.0F, 1.0);
        if (!heun) {
          for (std::size_t q = 0; q < m * k; ++q) states[q] -= dt * static_cast<double>(v1[q]);
        } else {
          // Heun first takes a full Euler step into `trial`, leaving `states` intact because the
          // final update must start from the old values. It costs two regressor calls per step.
          for (std::size_t q = 0; q < m * k; ++q) trial[q] = states[q] - dt * static_cast<double>(v1[q]);
          // The trial states are fed to the regressor next, so they need the same check as
          // accepted ones.
          check_states(trial);
          const std::vector<float> v2 =
              batch.predict(model.regressor, trial, static_cast<float>(t - dt), 0.0F, 1.0);
          for (std::size_t q = 0; q < m * k; ++q)
            states[q] -= dt * midpoint(static_cast<double>(v1[q]), static_cast<double>(v2[q]));
        }
      }
      check_states(states);
    }

    for (std::size_t p = 0; p < m; ++p) {
      const std::size_t r = (first + p) / n_samples;
      for (std::size_t j = 0; j < k; ++j) {
        double x = states[p * k + j];
        // The two standardizations are undone in reverse order: residual to standardized label,
        // then to label units. For x = 1, residual scale 0.5, mean shift 0.2 and center 0.1 this
        // gives 0.8; target scale 10 and mean 50 then give 58.
        if (model.residualizer)
          x = x * model.residualizer->scale[j] + mean_shift[r * k + j] + model.residualizer->center[j];
        const auto y = static_cast<float>(x * model.target_scale[j] + model.target_mean[j]);
        // A finite double can still become infinite when narrowed to float, so the result is
        // tested after the conversion.
        if (!std::isfinite(y)) diverged();
        result.values[(first + p) * k + j] = y;
      }
    }
  }
  return result;
}

}  // namespace lorvane::diffusion
