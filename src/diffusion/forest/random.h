// The random draws of the generative forest, all from the caller's seed and a
// purpose tag: the fit's noise comes from one sequential xoshiro256++ stream;
// sampling and imputation use counter-based normals, each a pure function of
// (seed, tag, row, counter), so results never depend on evaluation order or on
// the number of threads.
#pragma once

#include <cmath>
#include <cstdint>

#include "rng.h"

namespace lorvane::diffusion::forest {

inline constexpr std::uint64_t kFitNoiseTag = 0xf0e50001;
inline constexpr std::uint64_t kPriorTag = 0xf0e50002;
inline constexpr std::uint64_t kStepTag = 0xf0e50003;
inline constexpr std::uint64_t kKnownTag = 0xf0e50004;
inline constexpr std::uint64_t kJumpTag = 0xf0e50005;
inline constexpr std::uint64_t kClassTag = 0xf0e50006;

// The key of the stream of `tag`.
constexpr std::uint64_t stream_key(std::uint64_t seed, std::uint64_t tag) { return mix64((seed ^ tag) + kGamma); }

// The generator of the fit's noise, seeded with the stream key.
inline Rng sequential_stream(std::uint64_t seed, std::uint64_t tag) { return Rng(stream_key(seed, tag)); }

// Normal number `counter` of row `row` in the stream with key `key`: the cosine
// half of a Box–Muller pair over words 2·counter + 1 and 2·counter + 2.
inline double counter_normal(std::uint64_t key, std::uint64_t row, std::uint64_t counter) {
  constexpr double kTwoPi = 6.283185307179586;
  const std::uint64_t row_key = mix64((row ^ key) + kGamma);
  const double u1 = unit_closed_open(splitmix_at(row_key, 2 * counter + 1));
  const double u2 = unit_closed_open(splitmix_at(row_key, 2 * counter + 2));
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(kTwoPi * u2);
}

}  // namespace lorvane::diffusion::forest
