// Fitting and validation of `DiffusionModel`.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "diffusion/model.h"
#include "diffusion/training_set.h"
#include "error.h"
#include "model/predict.h"
#include "parallel.h"
#include "rng.h"
#include "text.h"
#include "training/api.h"

namespace lorvane::diffusion {

namespace {

// Each tag is mixed with the fit's seed to give the hold-out split, the fold split and the noise
// their own generator. Turning residualization or early stopping on therefore doesn't shift the
// starting state of the other draws. Changing a tag changes the results for a given seed.
constexpr std::uint64_t kHoldOutTag = 0x5eed0001;
constexpr std::uint64_t kFoldTag = 0x5eed0002;
constexpr std::uint64_t kNoiseTag = 0x5eed0003;
// Twice `kMinFoldRows`, so a table that passes this minimum can always be cut into two folds of 40
// rows.
constexpr std::size_t kMinResidualRows = 80;
constexpr std::size_t kMinFoldRows = 40;
// A spread at or below this counts as zero, because dividing by it would blow the residuals up.
constexpr double kTinySpread = 2.220446049250313e-16;

// The generator of one purpose: seeded from the fit's seed and the purpose tag.
Rng stream(std::uint64_t seed, std::uint64_t tag) { return Rng(mix64((seed ^ tag) + kGamma)); }

// Unsupported information is rejected rather than silently dropped. When several kinds are
// present, the error names the first one in the order tested here.
void refuse_meta(const data::DMatrix& data) {
  const auto refuse = [](std::string_view subject, std::string_view readable) {
    throw LorvaneError::invalid_data(subject, format("{} models do not support {}", "diffusion", readable));
  };
  if (data.weights()) refuse("weights", "instance weights");
  if (data.base_margin()) refuse("base_margin", "base margins");
  if (data.groups()) refuse("group_sizes", "ranking groups");
  if (data.label_bounds()) refuse("label_bounds", "label bounds");
  if (data.feature_weights()) refuse("feature_weights", "feature weights");
}

// Linear interpolation between order statistics of `sorted` at level p.
double quantile_of(const std::vector<double>& sorted, double p) {
  // `sorted` must be non-empty and ascending: with no elements, `n - 1` would wrap around.
  const std::size_t n = sorted.size();
  // With 80 values and p = 0.01 the position is 0.79, so the result lies 79% of the way from the
  // smallest value to the second smallest.
  const double position = p * static_cast<double>(n - 1);
  const auto i = static_cast<std::size_t>(std::floor(position));
  const double fraction = position - static_cast<double>(i);
  // The `min` keeps the upper neighbour in range at p = 1, where `i` is already the last index.
  return sorted[i] + (sorted[std::min(i + 1, n - 1)] - sorted[i]) * fraction;
}

// The spread of one output's centred residuals: the winsorized standard
// deviation, else 1.4826 × the median absolute deviation, else 1.
double robust_scale(std::vector<double> d) {
  // `d` is taken by value because it is sorted here, while the caller still needs its residuals in
  // row order.
  std::sort(d.begin(), d.end());
  const double n = static_cast<double>(d.size());
  const double lo = quantile_of(d, 0.01);
  const double hi = quantile_of(d, 0.99);
  double sum = 0.0;
  // Values beyond the 1st and 99th percentiles count as those percentiles, so a few extreme
  // residuals can't inflate the spread.
  for (const double x : d) sum += std::min(std::max(x, lo), hi);
  const double mean = sum / n;
  double squares = 0.0;
  for (const double x : d) {
    const double w = std::min(std::max(x, lo), hi) - mean;
    squares += w * w;
  }
  const double spread = std::sqrt(squares / n);
  if (spread > kTinySpread) return spread;
  const double median = quantile_of(d, 0.5);
  // From here `d` holds absolute deviations from the median, so it has to be sorted again before
  // the next quantile. Identical residuals give 0 here as well, and the function returns 1, which
  // keeps the caller's division defined.
  for (double& x : d) x = std::abs(x - median);
  std::sort(d.begin(), d.end());
  const double mad = 1.4826 * quantile_of(d, 0.5);
  return mad > kTinySpread ? mad : 1.0;
}

// Gathers the listed rows of a row-major table with `k` values per row: output row i is input row
// `rows[i]`, so the order of `rows` must match that of the matrix the labels are attached to.
std::vector<float> to_f32(const std::vector<double>& values, std::span<const std::size_t> rows, std::size_t k) {
  std::vector<float> out(rows.size() * k);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < k; ++j) out[i * k + j] = static_cast<float>(values[rows[i] * k + j]);
  return out;
}

// Replaces `targets` (n × k standardized labels) by the regressor's targets
// and returns the fitted residualizer.
FittedResidualizer residualize(const ResidualizerParams& params, std::uint64_t seed, const data::DMatrix& data,
                               std::vector<double>& targets, std::size_t k, const Cancellation& cancel) {
  const std::size_t n = data.n_rows();
  if (n < kMinResidualRows) {
    throw LorvaneError::invalid_data(
        "data", format("cross-fitted residualization needs at least {} rows, got {}; set `residualizer` to `None`",
                       kMinResidualRows, n));
  }
  // Lowers the requested fold count until each fold has at least 40 rows: 5 folds asked of 100
  // rows become 100 / 40 = 2.
  const std::size_t folds = static_cast<std::size_t>(std::min<std::uint64_t>(params.folds, n / kMinFoldRows));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  Rng rng = stream(seed, kFoldTag);
  rng.shuffle(std::span<std::size_t>(order));

  FittedResidualizer fitted;
  fitted.models.reserve(folds);
  // The folds partition `order`, so each row is written exactly once, by the one model that didn't
  // train on it.
  std::vector<double> out_of_fold(n * k, 0.0);
  std::vector<std::uint8_t> in_fold(n, 0);
  std::size_t start = 0;
  for (std::size_t f = 0; f < folds; ++f) {
    // The first `n % folds` folds take one extra row: 125 rows in 3 folds give 42, 42 and 41.
    const std::size_t size = n / folds + (f < n % folds ? 1 : 0);
    const std::span<const std::size_t> fold(order.data() + start, size);
    start += size;
    std::fill(in_fold.begin(), in_fold.end(), 0);
    for (const std::size_t row : fold) in_fold[row] = 1;
    // Scanning the flags gathers the training rows in ascending order, not in shuffled order.
    std::vector<std::size_t> train_rows;
    train_rows.reserve(n - size);
    for (std::size_t row = 0; row < n; ++row)
      if (in_fold[row] == 0) train_rows.push_back(row);

    // `targets` must stay unchanged until the fold loop ends, since every fold model trains on the
    // same standardized labels.
    const data::DMatrix train_set =
        data.select_rows(train_rows).with_label_matrix(to_f32(targets, train_rows, k), k);
    model::BoostedModel fold_model =
        training::Trainer{.params = params.training, .dtrain = train_set, .num_boost_round = params.num_boost_round}
            .cancel_on(cancel)
            .train()
            .model;
    const data::DMatrix held = data.select_rows(fold);
    const model::Margins margins = model::predict_margin(fold_model, held, model::Iterations::default_range());
    // Prediction i belongs to row `fold[i]`, because `held` was selected in fold order. The values
    // are scattered back to matrix order.
    for (std::size_t i = 0; i < fold.size(); ++i)
      for (std::size_t j = 0; j < k; ++j) out_of_fold[fold[i] * k + j] = margins.values[i * k + j];
    fitted.models.push_back(std::move(fold_model));
  }

  fitted.center.assign(k, 0.0);
  fitted.scale.assign(k, 1.0);
  std::vector<double> residuals(n);
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Using out-of-fold predictions matters: a model's residuals on its own training rows would
      // be too small, and the regressor would learn too narrow a spread.
      residuals[i] = targets[i * k + j] - out_of_fold[i * k + j];
      sum += residuals[i];
    }
    const double center = sum / static_cast<double>(n);
    for (double& r : residuals) r -= center;
    const double scale = robust_scale(residuals);
    // Column j is overwritten only after its residuals have been read. A standardized label is
    // recovered as prediction + center + scale × target.
    for (std::size_t i = 0; i < n; ++i) targets[i * k + j] = residuals[i] / scale;
    fitted.center[j] = center;
    fitted.scale[j] = scale;
  }
  return fitted;
}

}  // namespace

std::size_t DiffusionModel::regressor_features() const {
  std::size_t width = 0;
  // Regressor inputs are the features, one column per output and the method's extra columns. The
  // builtin returns true when a sum wraps, so a huge count raises an error instead of passing as a
  // small width.
  if (__builtin_add_overflow(n_features, n_outputs, &width) ||
      __builtin_add_overflow(width, method.extra_columns(), &width)) {
    throw LorvaneError::model_format("the feature count overflows usize");
  }
  return width;
}

namespace {

// The steps depend on their order: labels are standardized, optionally replaced by residuals,
// split into training and held-out rows, expanded into regressor sets and only then trained on.
DiffusionModel fit_model(const DiffusionParams& params, const data::DMatrix& data, const Cancellation& cancel) {
  params.validate();
  refuse_meta(data);
  if (!data.labels()) throw LorvaneError::invalid_data("labels", "fitting a diffusion model needs labels");
  const std::size_t n = data.n_rows();
  if (n < 2) throw LorvaneError::invalid_data("data", "fitting a diffusion model needs at least 2 rows");
  if (data.n_cols() == 0) throw LorvaneError::invalid_data("data", "fitting a diffusion model needs feature columns");
  const std::size_t k = data.n_targets();
  const std::vector<float>& labels = *data.labels();

  // Standardization: population moments in row order.
  std::vector<double> mean(k, 0.0);
  std::vector<double> scale(k, 1.0);
  std::vector<double> targets(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(labels[i * k + j]);
    const double mu = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(labels[i * k + j]) - mu;
      squares += d * d;
    }
    const double variance = squares / static_cast<double>(n);
    const double root = std::sqrt(variance);
    // A constant label column has variance 0 and keeps sigma 1, so its targets are all 0. The same
    // fallback applies if the squares overflow to infinity. Labels 1 and 3 give mean 2, sigma 1
    // and targets -1 and 1.
    const double sigma = variance > 0.0 && std::isfinite(root) ? root : 1.0;
    for (std::size_t i = 0; i < n; ++i) targets[i * k + j] = (static_cast<double>(labels[i * k + j]) - mu) / sigma;
    mean[j] = mu;
    scale[j] = sigma;
  }

  std::optional<FittedResidualizer> residualizer;
  // Must run before the training sets are built, as it rewrites `targets` in place. It uses all
  // rows, including those held out below; `mean` and `scale` still describe the original labels.
  if (params.residualizer) residualizer = residualize(*params.residualizer, params.seed, data, targets, k, cancel);

  const std::vector<float> features = dense_features(data);

  std::vector<std::size_t> train_rows(n);
  std::iota(train_rows.begin(), train_rows.end(), std::size_t{0});
  std::vector<std::size_t> held_rows;
  if (params.early_stopping) {
    // Rounding up means any positive fraction holds out at least one row: 0.25 of 10 rows gives 3.
    const double wanted = std::ceil(static_cast<double>(n) * params.early_stopping->eval_fraction);
    // Converting a double of 2^64 or more to an integer is undefined, so it becomes SIZE_MAX,
    // which the next check rejects.
    const std::size_t h = wanted >= 0x1p64 ? SIZE_MAX : static_cast<std::size_t>(wanted);
    if (h >= n) {
      throw LorvaneError::invalid_data(
          "data", format("`early_stopping.eval_fraction` holds out {} of {} rows, leaving none to train on", h, n));
    }
    Rng rng = stream(params.seed, kHoldOutTag);
    rng.shuffle(std::span<std::size_t>(train_rows));
    // The held rows are copied out before the erase removes them, leaving two disjoint sets.
    held_rows.assign(train_rows.begin(), train_rows.begin() + static_cast<std::ptrdiff_t>(h));
    train_rows.erase(train_rows.begin(), train_rows.begin() + static_cast<std::ptrdiff_t>(h));
  }

  const TrainingSet view{params.method, features, targets, data.feature_types(), data.n_cols(), k};
  // Both sets draw from this one generator and share `spare`, so building the training set first
  // is part of what makes a seed reproducible.
  Rng rng = stream(params.seed, kNoiseTag);
  SpareNormal spare;
  cancel.check();
  const data::DMatrix train_set = view.build(train_rows, params.n_repeats, rng, spare);

  DiffusionModel fitted;
  if (params.early_stopping) {
    // Held-out rows are expanded once, whereas training rows use `n_repeats`.
    const data::DMatrix held_set = view.build(held_rows, 1, rng, spare);
    fitted.regressor = training::Trainer{.params = params.training,
                                         .dtrain = train_set,
                                         .num_boost_round = params.num_boost_round,
                                         .early_stopping_rounds = params.early_stopping->rounds}
                           .eval(held_set, "valid")
                           .cancel_on(cancel)
                           .train()
                           .model;
  } else {
    fitted.regressor =
        training::Trainer{.params = params.training, .dtrain = train_set, .num_boost_round = params.num_boost_round}
            .cancel_on(cancel)
            .train()
            .model;
  }
  fitted.method = params.method;
  fitted.n_steps = params.n_steps;
  fitted.n_features = data.n_cols();
  fitted.n_outputs = k;
  fitted.target_mean = std::move(mean);
  fitted.target_scale = std::move(scale);
  fitted.residualizer = std::move(residualizer);
  // Runs after every field is set, so an inconsistent model throws here instead of being returned.
  fitted.validate();
  return fitted;
}

}  // namespace

DiffusionModel DiffusionModel::fit(const DiffusionParams& params, const data::DMatrix& data,
                                   const Cancellation& cancel) {
  // The whole fit (its residualizer, its training sets, its trainings) runs in
  // the pool that `nthread` asks for; with 1, on this thread alone.
  return parallel::with_threads(static_cast<int>(params.training.nthread),
                                [&] { return fit_model(params, data, cancel); });
}

void DiffusionModel::validate() const {
  try {
    method.validate();
  } catch (const LorvaneError& error) {
    // Rethrown as a model format error, so a bad method is reported the same way as the other
    // failures below.
    throw LorvaneError::model_format(error.display());
  }
  if (n_features < 1 || n_outputs < 1)
    throw LorvaneError::model_format("a diffusion model needs at least one feature and one output");
  // NaN fails `x > 0.0`, so it is rejected along with zero, negative and infinite scales.
  const auto finite_positive = [](double x) { return x > 0.0 && std::isfinite(x); };
  const auto finite = [](double x) { return std::isfinite(x); };
  const auto all_of = [&](const std::vector<double>& values, auto&& test) {
    return values.size() == n_outputs && std::all_of(values.begin(), values.end(), test);
  };
  if (!all_of(target_mean, finite) || !all_of(target_scale, finite_positive)) {
    throw LorvaneError::model_format(
        format("the label standardization needs {} finite means and positive scales", n_outputs));
  }
  // The main regressor is checked against the widened input, while the fold models below see the
  // raw features only.
  check_regressor("regressor", regressor, regressor_features(), n_outputs);
  if (residualizer) {
    // With a single fold every row would be held out, leaving none to train that fold's model.
    if (residualizer->models.size() < 2)
      throw LorvaneError::model_format("the residualizer needs at least two fold models");
    for (const model::BoostedModel& fold : residualizer->models)
      check_regressor("residualizer model", fold, n_features, n_outputs);
    if (!all_of(residualizer->center, finite) || !all_of(residualizer->scale, finite_positive)) {
      throw LorvaneError::model_format(
          format("the residualizer needs {} finite centers and positive scales", n_outputs));
    }
  }
}

}  // namespace lorvane::diffusion
