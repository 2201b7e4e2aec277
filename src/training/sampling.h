// Gradient-based (minimal-variance) row sampling.
//
// With `sampling_method` "gradient_based" and `subsample` < 1, each tree is
// grown on rows drawn by the size of their gradients: every row gets a
// regularised magnitude, a threshold μ makes the expected number of kept rows
// Σ min(1, magnitude / μ) equal the wanted sample size, a row is kept with
// probability min(1, magnitude / μ), and the pairs of a row kept with
// probability p < 1 are scaled by 1 / p. Rows not kept get zero pairs.
//
// Use: the tree-growing step calls `gradient_based_sample` once per tree that
// draws a sample, with the round's generator, which advances by exactly one
// output per call that draws; the per-chunk generators of the keep pass derive
// from that output, so samples do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "objective/grad_pair.h"
#include "rng.h"

namespace lorvane::training {

struct GradientSample {
  std::vector<std::uint32_t> rows;  // kept rows, ascending
  std::vector<float> weights;       // each kept row's inclusion value p (≥ 1 when certain)
  std::vector<objective::GradPair> gpairs;  // n_rows × width, zero for rows not kept
};

// Nothing when the sample would hold every row (no draw is made then).
// `width` pairs per row, at least 1. Throws `non_finite()`.
std::optional<GradientSample> gradient_based_sample(std::span<const objective::GradPair> gradients,
                                                    std::size_t width, Rng& rng, double subsample);

// Per-row magnitudes and the threshold μ for a wanted sample of `target`
// rows, with every component scaled by `scale`; nothing when a magnitude or μ
// is not finite.
struct SamplingStatistics {
  std::vector<float> magnitudes;
  float mu = 0.0f;
};
std::optional<SamplingStatistics> sampling_statistics(std::span<const objective::GradPair> gradients,
                                                      std::size_t width, std::uint64_t target, float scale);

// The refusal of gradients that cannot be sampled.
LorvaneError non_finite();

}  // namespace lorvane::training
