/*
 * Keeps rows with a probability that grows with gradient magnitude and enlarges the kept pairs to
 * make up for the dropped ones. `gradient_based_sample` turns the sampling rate into a target
 * count, and `sampling_statistics` finds the magnitude threshold `mu` that meets it. If the 32-bit
 * arithmetic overflows, the statistics are computed again on rescaled values. Rows are then drawn
 * in fixed chunks with their own generators, so the thread count does not affect the result.
 */
#include "training/sampling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "parallel.h"

namespace lorvane::training {

namespace {

using objective::GradPair;

constexpr std::size_t kMagnitudeRowsPerTask = 4096;
// Part of the sampling result, not just a tuning value: the chunk number seeds the generator, so a
// new size changes which rows are kept.
constexpr std::size_t kKeepChunkRows = 4096;
constexpr float kHessianShare = 0.1f;
constexpr float kTinyThreshold = 1e-6f;

// subsample (as a 32-bit float) × n_rows in 32 bits, truncated toward zero and
// saturated into the unsigned range.
std::uint64_t sample_target(double subsample, std::size_t n_rows) {
  // Five rows at 0.5 give 2.5, hence a target of 2.
  const float product = static_cast<float>(subsample) * static_cast<float>(n_rows);
  if (!(product > 0.0f)) return 0;
  // The bound is 2^64; casting a float that large to 64 bits would be undefined.
  if (product >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

bool all_finite(std::span<const GradPair> pairs) {
  return std::all_of(pairs.begin(), pairs.end(),
                     [](const GradPair& p) { return std::isfinite(p.grad) && std::isfinite(p.hess); });
}

// 2^-e for the smallest e with 2^e ≥ m, or 1 when m ≤ 1: a power of two that
// brings every component to at most 1 in magnitude.
float rescale_for(std::span<const GradPair> pairs) {
  float largest = 0.0f;
  for (const GradPair& p : pairs) largest = std::max({largest, std::fabs(p.grad), std::fabs(p.hess)});
  if (largest <= 1.0f) return 1.0f;
  int exponent = 0;
  // For 5, frexp gives 0.625 × 2^3 and the result is 1/8. For 8 it gives 0.5 × 2^4, so the
  // exponent drops to 3 and 8 maps to exactly 1. The input must be finite, which the caller checks
  // first.
  const float fraction = std::frexp(largest, &exponent);  // largest = fraction × 2^exponent, fraction in [0.5, 1)
  if (fraction == 0.5f) --exponent;
  return std::ldexp(1.0f, -exponent);
}

}  // namespace

LorvaneError non_finite() {
  return LorvaneError::invalid_parameter(
      "sampling_method",
      "`gradient_based` sampling needs finite gradients and Hessians whose rescaled values stay finite in f32; "
      "the objective produced values that do not");
}

// Needs 0 < target < number of rows. Returns nothing when a magnitude or the threshold is not
// finite, which the caller takes as a cue to rescale.
std::optional<SamplingStatistics> sampling_statistics(std::span<const GradPair> gradients, std::size_t width,
                                                      std::uint64_t target, float scale) {
  LORVANE_ENSURE(width > 0, "gradient-based sampling needs at least one pair per row");
  const std::size_t n_rows = gradients.size() / width;
  SamplingStatistics stats;
  stats.magnitudes.resize(n_rows);
  parallel::for_chunks(n_rows, kMagnitudeRowsPerTask, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float sum = 0.0f;
      for (std::size_t j = 0; j < width; ++j) {
        const GradPair& p = gradients[r * width + j];
        const float h = p.hess * scale;
        const float g = p.grad * scale;
        const float term = (h * h) * kHessianShare + g * g;
        sum = sum + term;
      }
      stats.magnitudes[r] = std::sqrt(sum);
    }
  });
  if (!std::all_of(stats.magnitudes.begin(), stats.magnitudes.end(), [](float m) { return std::isfinite(m); })) {
    return std::nullopt;
  }

  // Finite and non-negative, so the plain order is a total order here.
  std::vector<float> sorted(stats.magnitudes);
  parallel::sort(sorted.begin(), sorted.end(), true);
  // A sentinel, so that `sorted[m + 1]` exists for the last row and leaves its range open upwards.
  sorted.push_back(FLT_MAX);
  std::vector<float> prefix(n_rows);
  float running = 0.0f;
  for (std::size_t i = 0; i < n_rows; ++i) {
    running = running + sorted[i];
    prefix[i] = running;
  }

  // Searches for the `mu` at which the sum of min(1, magnitude / mu) equals the target. Magnitudes
  // 1, 1, 2, 8 with target 2: at mid = 1 two larger rows use up the budget, so the search moves
  // right; at mid = 2 one row is above, the budget is 1 and v = 4 / 1 = 4, which lies between 2
  // and 8. The probabilities 0.25, 0.25, 0.5 and 1 add up to 2.
  const float wanted = static_cast<float>(target);
  std::optional<float> mu;
  std::int64_t lo = 0;
  std::int64_t hi = static_cast<std::int64_t>(n_rows) - 1;
  while (lo <= hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const auto above = static_cast<float>(static_cast<std::int64_t>(n_rows) - 1 - mid);
    const float budget = wanted - above;
    if (budget <= 0.0f) {
      lo = mid + 1;
      continue;
    }
    const float v = prefix[static_cast<std::size_t>(mid)] / budget;
    const auto m = static_cast<std::size_t>(mid);
    if (sorted[m] < v && v <= sorted[m + 1]) {
      mu = v;
      break;
    }
    if (v <= sorted[m]) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  // If no interval matched, all rows share the whole target; with all magnitudes zero this gives
  // 0.
  stats.mu = mu ? *mu : prefix[n_rows - 1] / wanted;
  if (!std::isfinite(stats.mu)) return std::nullopt;
  return stats;
}

std::optional<GradientSample> gradient_based_sample(std::span<const GradPair> gradients, std::size_t width,
                                                    Rng& rng, double subsample) {
  LORVANE_ENSURE(width > 0, "gradient-based sampling needs at least one pair per row");
  const std::size_t n_rows = gradients.size() / width;
  const std::uint64_t target = sample_target(subsample, n_rows);
  if (target >= n_rows) return std::nullopt;
  // Drawn even when the target is 0, but not when all rows are used.
  const std::uint64_t key = rng.next_u64();

  GradientSample sample;
  // Rows that are not kept stay zero, so the result has the same layout as the input.
  sample.gpairs.assign(gradients.size(), GradPair{});
  if (target == 0) return sample;

  float scale = 1.0f;
  std::optional<SamplingStatistics> stats = sampling_statistics(gradients, width, target, scale);
  if (!stats) {
    // Tells bad input from overflow: a gradient of 1e20 is finite, but its square exceeds the
    // 32-bit range.
    if (!all_finite(gradients)) throw non_finite();
    scale = rescale_for(gradients);
    stats = sampling_statistics(gradients, width, target, scale);
    if (!stats) throw non_finite();
  }

  const float mu = stats->mu;
  // `mu` is in scaled units, so the floor is scaled to match. It prevents 0 / 0 when all
  // magnitudes are zero; p is then 0 and no row is kept.
  const bool tiny_threshold = static_cast<double>(scale) * static_cast<double>(kTinyThreshold) >
                              std::fabs(static_cast<double>(mu));
  const float floor_threshold = std::copysign(kTinyThreshold, mu);
  struct ChunkKept {
    std::vector<std::uint32_t> rows;
    std::vector<float> weights;
  };
  const std::vector<ChunkKept> kept =
      parallel::map_chunks(n_rows, kKeepChunkRows, true, [&](std::size_t begin, std::size_t end) {
        ChunkKept out;
        const std::uint64_t chunk = begin / kKeepChunkRows;
        Rng chunk_rng(key ^ ((chunk + 1) * kGamma));
        for (std::size_t r = begin; r < end; ++r) {
          const float magnitude = stats->magnitudes[r];
          const float p = tiny_threshold ? (magnitude / scale) / floor_threshold : magnitude / mu;
          // Drawn even for rows certain to be kept, so a row's draw depends only on its place in
          // the chunk.
          const float u = chunk_rng.next_f32();
          if (!(p >= 1.0f || (p > 0.0f && u <= p))) continue;
          out.rows.push_back(static_cast<std::uint32_t>(r));
          // Stores p itself, which may exceed 1, not the factor applied to the pair.
          out.weights.push_back(p);
          const GradPair* in = gradients.data() + r * width;
          GradPair* dst = sample.gpairs.data() + r * width;
          if (p >= 1.0f) {
            std::copy(in, in + width, dst);
          } else {
            // Uses the original, unscaled pair: at p = 0.25 it is multiplied by 4, which keeps its
            // expected value unchanged.
            const float q = 1.0f / p;
            for (std::size_t j = 0; j < width; ++j) dst[j] = GradPair{in[j].grad * q, in[j].hess * q};
          }
        }
        return out;
      });
  for (const ChunkKept& part : kept) {
    sample.rows.insert(sample.rows.end(), part.rows.begin(), part.rows.end());
    sample.weights.insert(sample.weights.end(), part.weights.begin(), part.weights.end());
  }
  // A very small p makes 1 / p huge, so finite input can still overflow here.
  if (!all_finite(sample.gpairs)) throw non_finite();
  return sample;
}

}  // namespace lorvane::training
