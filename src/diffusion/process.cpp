/*
 * Evaluates the closed-form noise schedules that training-set construction and sampling share, so
 * both see the same coefficients at a given time. `sde_at` serves score models, `path_at` serves
 * flow matching, and `sigma_at` picks between them for callers that need only the noise scale. The
 * functions hold no state, and their care goes into cancellation at small times, overflow and
 * division by zero.
 */
#include "diffusion/process.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "error.h"
#include "text.h"

namespace lorvane::diffusion::process {

SdeCoefficients sde_at(const Sde& sde, double t) {
  const double lo = sde.min;
  const double hi = sde.max;
  if (sde.kind == Sde::VarianceExploding) {
    const double s = lo * std::pow(hi / lo, t);
    const double s2 = s * s;
    // Subtracting lo² makes sigma exactly 0 at t = 0. With lo = 0.01 and hi = 20, t = 0.5 gives s2
    // = 0.2 and sigma ≈ 0.447. The last value is the derivative of sigma² in t.
    return {1.0, std::sqrt(s2 - lo * lo), 0.0, 2.0 * s2 * std::log(hi / lo)};
  }
  // The integral of `beta` from 0 to t.
  const double integral = lo * t + ((hi - lo) / 2.0) * (t * t);
  const double beta = lo + (hi - lo) * t;
  const double alpha = std::exp(-integral / 2.0);
  // `expm1` keeps the digits that 1 - exp(-integral) would lose near t = 1e-5. The remaining kind,
  // returned below, uses the same quantity without the square root as its sigma.
  if (sde.kind == Sde::VariancePreserving) return {alpha, std::sqrt(-std::expm1(-integral)), -beta / 2.0, beta};
  return {alpha, -std::expm1(-integral), -beta / 2.0, beta * -std::expm1(-2.0 * integral)};
}

PathCoefficients path_at(const FlowPath& path, double t) {
  switch (path.kind) {
    case FlowPath::Linear:
      return {1.0 - t, t, -1.0, 1.0};
    case FlowPath::Trigonometric: {
      constexpr double kHalfPi = 1.5707963267948966;
      const double c = std::cos(kHalfPi * t);
      const double s = std::sin(kHalfPi * t);
      return {c, s, -kHalfPi * s, kHalfPi * c};
    }
    case FlowPath::VariancePreserving:
      break;
  }
  const double spread = path.beta_max - path.beta_min;
  const double ramp = t * spread;
  // Half the sum, formed so that it cannot overflow for finite halves.
  constexpr double kLimit = 0x1p1023;
  const double h = std::abs(path.beta_min) <= kLimit && std::abs(ramp) <= kLimit ? (path.beta_min + ramp) / 2.0
                                                                                  : path.beta_min / 2.0 + ramp / 2.0;
  // `d` is the integral of `h` from 0 to t, which is why `h` appears as the factor in both
  // derivatives below.
  const double d = path.beta_min * t / 2.0 + spread * (t * t) / 4.0;
  const double decay = std::exp(-d);
  const double alpha = std::sqrt(decay);
  double variance = -std::expm1(-d);
  variance = variance < 0.0 ? 0.0 : (variance > 1.0 ? 1.0 : variance);
  const double sigma = std::sqrt(variance);
  // The floor on sigma avoids a division by zero when the variance rounds or clamps to 0.
  return {alpha, sigma, -h * alpha / 2.0, h * decay / (2.0 * std::max(sigma, 1e-12))};
}

double sigma_at(const Method& method, double t) {
  return method.is_score() ? sde_at(method.score.sde, t).sigma : path_at(method.flow.path, t).sigma;
}

Preconditioning edm(double sigma, double sigma_data) {
  const double v = sigma_data * sigma_data + sigma * sigma;
  const double root = std::sqrt(v);
  // For sigma = sigma_data = 1, v is 2 and the result is about {0.707, 0.5, 0.707}.
  return {1.0 / root, sigma_data * sigma_data / v, sigma_data * sigma / root};
}

double interpolate(std::span<const double, kGridSize> xs, std::span<const double, kGridSize> ys, double x) {
  // The number of entries strictly below x (capped at 1023, which the clamp
  // below makes harmless).
  std::size_t i = 0;
  // Halving steps 512, 256, ..., 1 add up to at most 1023, so every index read stays inside the
  // grid.
  for (std::size_t step = kGridSize / 2; step > 0; step /= 2) i += xs[i + step - 1] < x ? step : 0;
  // Keeping i in [1, 1023] gives both neighbours i - 1 and i, even when x equals the first entry.
  i = i < 1 ? 1 : (i > kGridSize - 1 ? kGridSize - 1 : i);
  const double a = xs[i - 1];
  const double b = xs[i];
  // A flat stretch of xs has no slope; returning here avoids dividing by zero.
  if (a >= b) return ys[i];
  return ys[i - 1] + (ys[i] - ys[i - 1]) * (x - a) / (b - a);
}

std::vector<float> try_filled(std::size_t len) {
  try {
    return std::vector<float>(len, 0.0F);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw LorvaneError::invalid_parameter("n_imputations", format("{} values do not fit in memory", len));
}

}  // namespace lorvane::diffusion::process
