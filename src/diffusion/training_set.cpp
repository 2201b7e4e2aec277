/*
 * Builds the noised regression problem that a diffusion regressor learns from: each selected row
 * is repeated, given a time, mixed with fresh noise and paired with the target its method defines.
 * `TrainingSet::build` draws all times first, then may move some to the noise end, then draws the
 * noise row by row. All randomness comes from the caller's generator and spare normal, so changing
 * the order of draws changes the result for a given seed. The column layout and target formulas
 * must stay in step with the sampler, which inverts them.
 */
#include "diffusion/training_set.h"

#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "checked.h"
#include "diffusion/process.h"
#include "error.h"
#include "text.h"

namespace lorvane::diffusion {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Together with `kTimeMin` this spans [1e-5, 1].
constexpr double kTimeSpan = 0.99999;

// `count` copies of `value`, or invalid parameter `n_repeats`.
template <class T>
std::vector<T> allocate(std::size_t count, T value) {
  // Both ways an oversized vector can fail lead to the single throw at the end.
  try {
    return std::vector<T>(count, value);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw LorvaneError::invalid_parameter("n_repeats", format("{} values do not fit in memory", count));
}

std::size_t checked_size(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    throw LorvaneError::invalid_parameter("n_repeats", "the training set size overflows usize");
  return product;
}

// Times drawn so that ln σ(t) is normal, through the inverse of ln σ on a grid.
class LogNoiseGrid {
 public:
  explicit LogNoiseGrid(const Method& method) {
    // The grid step is 0.99999 / 1023, which spaces the 1024 times evenly from 1e-5 to 1.
    for (std::size_t j = 0; j + 1 < process::kGridSize; ++j)
      times_[j] = static_cast<double>(j) * 0.0009775073313782992 + process::kTimeMin;
    // Set directly so that rounding in the product cannot leave the last time slightly off 1.
    times_[process::kGridSize - 1] = 1.0;
    for (std::size_t j = 0; j < process::kGridSize; ++j) log_sigma_[j] = std::log(process::sigma_at(method, times_[j]));
  }

  double time_of(double x) const {
    const double low = log_sigma_.front();
    const double high = log_sigma_.back();
    // Normal draws have unbounded tails; clamping maps them to the end times instead of
    // extrapolating past the grid. An end that is NaN is not used as a bound.
    if (!std::isnan(low)) x = std::max(x, low);
    if (!std::isnan(high)) x = std::min(x, high);
    // Passing ln σ as the abscissa and the times as values evaluates the inverse function. This
    // needs ln σ to be non-decreasing over the grid.
    return process::interpolate(log_sigma_, times_, x);
  }

 private:
  std::array<double, process::kGridSize> times_{};
  std::array<double, process::kGridSize> log_sigma_{};
};

}  // namespace

double SpareNormal::draw(Rng& rng) {
  // Normals are made in pairs, and the second half waits here for the next call. The generator
  // therefore advances by two uniforms on every other call, and the spare has to travel with it
  // for draws to be reproducible.
  if (full) {
    full = false;
    return value;
  }
  const double u1 = rng.next_f64();
  const double u2 = rng.next_f64();
  // 1 - u1 stays above 0 for u1 in [0, 1), which keeps the logarithm finite.
  const double radius = std::sqrt(-2.0 * std::log(1.0 - u1));
  const double angle = kTwoPi * u2;
  value = radius * std::sin(angle);
  full = true;
  return radius * std::cos(angle);
}

std::size_t noise_end_count(std::size_t count) {
  // In the default rounding mode ties go to the even number: a count of 30 gives 1.5 and becomes
  // 2, while 10 gives 0.5 and becomes 0, which the return raises to 1.
  const double share = std::nearbyint(0.05 * static_cast<double>(count));
  std::size_t k = 0;
  // Converting a double of 2^64 or more to an integer is undefined, so it saturates here and is
  // then capped at `count`.
  if (share >= 0x1p64) {
    k = std::numeric_limits<std::size_t>::max();
  } else if (share > 0.0) {
    k = static_cast<std::size_t>(share);
  }
  // A count of 0 also returns 1, so callers have to rule out an empty set first, as `build` does.
  return k == 0 ? 1 : std::min(k, count);
}

data::DMatrix TrainingSet::build(std::span<const std::size_t> rows, std::size_t repeats, Rng& rng,
                                 SpareNormal& spare) const {
  const std::size_t count = checked_size(rows.size(), repeats);
  const std::size_t w = width();
  std::vector<float> cells = allocate<float>(checked_size(count, w), 0.0F);
  std::vector<float> labels = allocate<float>(checked_size(count, n_outputs), 0.0F);
  std::vector<double> times = allocate<double>(count, 0.0);

  // Step 1: every time, in augmented-row order.
  const TimeSampling& sampling = method.time_sampling();
  if (sampling.kind == TimeSampling::Uniform) {
    for (double& t : times) t = rng.next_f64() * kTimeSpan + process::kTimeMin;
  } else {
    const LogNoiseGrid grid(method);
    // This draws through `spare`, so a leftover half of the last pair becomes the first noise
    // value of step 3.
    for (double& t : times) t = grid.time_of(sampling.mean + sampling.std * spare.draw(rng));
  }

  // Step 2: flow matching with uniform times also trains at the noise end.
  if (!method.is_score() && sampling.kind == TimeSampling::Uniform && count > 0) {
    std::vector<std::size_t> order = allocate<std::size_t>(count, 0);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    const std::size_t k = noise_end_count(count);
    for (std::size_t i = 0; i < k; ++i) {
      // A partial Fisher–Yates shuffle: each pass picks from the entries not yet chosen, so
      // exactly k distinct rows are moved to t = 1. For 100 augmented rows that is 5.
      const std::size_t j = i + static_cast<std::size_t>(rng.below(count - i));
      std::swap(order[i], order[j]);
      times[order[i]] = 1.0;
    }
  }

  // Step 3: features, time, noise and targets, row by row.
  const std::size_t time_column = n_outputs + n_features;
  for (std::size_t m = 0; m < count; ++m) {
    // The selection is repeated as whole blocks: with 3 rows and 2 repeats, m = 4 reads rows[1].
    // If `rows` is empty the loop never runs, so the remainder is never taken by zero.
    const std::size_t source = rows[m % rows.size()];
    const double t = times[m];
    float* out = cells.data() + m * w;
    float* label = labels.data() + m * n_outputs;
    const float* row_features = features.data() + source * n_features;
    const double* target = targets.data() + source * n_outputs;
    // Columns are the noised outputs, the features, the time and then the optional ln σ(t), the
    // order in which the sampler fills its batch.
    std::copy(row_features, row_features + n_features, out + n_outputs);
    out[time_column] = static_cast<float>(t);
    if (method.is_score()) {
      const process::SdeCoefficients at = process::sde_at(method.score.sde, t);
      if (method.score.noise_level_feature) out[time_column + 1] = static_cast<float>(std::log(at.sigma));
      const bool edm = method.score.parameterization.kind == Parameterization::Edm;
      const process::Preconditioning pre =
          edm ? process::edm(at.sigma, method.score.parameterization.sigma_data) : process::Preconditioning{1, 0, 1};
      for (std::size_t i = 0; i < n_outputs; ++i) {
        const double noise = spare.draw(rng);
        const double x = at.alpha * target[i] + at.sigma * noise;
        if (edm) {
          out[i] = static_cast<float>(pre.c_in * x);
          // Solved so that c_skip·x + c_out·label gives back the target, the combination the
          // sampler forms from the prediction.
          label[i] = static_cast<float>((target[i] - pre.c_skip * x) / pre.c_out);
        } else {
          out[i] = static_cast<float>(x);
          // The negated noise divided by sigma is the score, and the sampler performs that
          // division.
          label[i] = static_cast<float>(-noise);
        }
      }
    } else {
      const process::PathCoefficients at = process::path_at(method.flow.path, t);
      for (std::size_t i = 0; i < n_outputs; ++i) {
        const double noise = spare.draw(rng);
        out[i] = static_cast<float>(at.alpha * target[i] + at.sigma * noise);
        // The label is the time derivative of the noised value for fixed target and noise, that
        // is, the velocity the sampler integrates.
        label[i] = static_cast<float>(at.d_alpha * target[i] + at.d_sigma * noise);
      }
    }
  }

  data::DMatrix matrix = data::DMatrix::from_dense_vec(std::move(cells), count, w);
  bool categorical = false;
  for (const std::uint8_t type : feature_types) categorical = categorical || type != 0;
  if (categorical) {
    std::vector<std::uint8_t> types(w, 0);
    // Types shift right by `n_outputs` to stay with their features; the state and time columns
    // keep type 0.
    std::copy(feature_types.begin(), feature_types.end(), types.begin() + static_cast<std::ptrdiff_t>(n_outputs));
    matrix = std::move(matrix).with_feature_types(types);
  }
  return std::move(matrix).with_label_matrix(labels, n_outputs);
}

std::vector<float> dense_features(const data::DMatrix& data) {
  const std::size_t n_cols = data.n_cols();
  // Cells start as NaN, so entries the row visitor does not report read as missing, just like
  // those skipped below for matching the matrix's own missing marker.
  std::vector<float> cells(checked_product("features", {data.n_rows(), n_cols}),
                           std::numeric_limits<float>::quiet_NaN());
  for (std::size_t r = 0; r < data.n_rows(); ++r) {
    float* row = cells.data() + r * n_cols;
    data.for_each_in_row(r, [&](std::size_t column, float value) {
      if (!data.is_missing(value)) row[column] = value;
    });
  }
  return cells;
}

}  // namespace lorvane::diffusion
