// The augmented training set of a diffusion regressor, and the dense feature
// view that fitting, sampling and the generative forest start from.
//
// Life cycle of one fit:
//   1. `dense_features` turns the data into rows × n_features floats (NaN where
//      missing); the fit prepares the targets (standardized labels).
//   2. A `TrainingSet` view is built over both, with the method.
//   3. `build` is called for the training rows and then, continuing the same
//      generator and `SpareNormal`, for the hold-out rows; each call returns a
//      dense `DMatrix` of rows × repeats augmented rows.
//
// Regressor input columns: the noised outputs (scaled by c_in under EDM), the
// row's features, the time t, and ln σ(t) for a score method with the
// noise-level feature. Sampling reproduces this layout exactly.
//
// Random numbers of one call, in this order: all times, then the noise-end
// picks (flow matching with uniform times), then the noise, row by row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "diffusion/method.h"
#include "rng.h"

namespace lorvane::diffusion {

// The second value of the last Box–Muller pair, kept for the next draw. One
// slot lives for a whole fit.
struct SpareNormal {
  bool full = false;
  double value = 0.0;

  // A standard normal: the kept value when there is one, else a new pair from
  // two uniforms of `rng`.
  double draw(Rng& rng);
};

// The number of augmented rows set to the pure-noise end in a flow-matching
// set of `count` rows: 5% rounded half to even, at least 1, at most `count`.
std::size_t noise_end_count(std::size_t count);

struct TrainingSet {
  const Method& method;
  std::span<const float> features;  // rows × n_features, NaN where missing
  std::span<const double> targets;  // rows × n_outputs
  std::span<const std::uint8_t> feature_types;
  std::size_t n_features = 0;
  std::size_t n_outputs = 0;

  // Regressor input width: n_outputs + n_features + 1 or + 2.
  std::size_t width() const { return n_outputs + n_features + method.extra_columns(); }

  // Augmented rows r·R + i for repeat r and the i-th of the R `rows`.
  // Invalid parameter `n_repeats` when the sizes overflow or the buffers
  // cannot be allocated.
  data::DMatrix build(std::span<const std::size_t> rows, std::size_t repeats, Rng& rng, SpareNormal& spare) const;
};

// Rows × columns cells, row-major, NaN for absent cells and the missing marker.
std::vector<float> dense_features(const data::DMatrix& data);

}  // namespace lorvane::diffusion
