// Special functions of the distributional objectives, in 64-bit floating point
// from the elementary functions alone (no special-function library, so results
// are the same wherever the C library's exp/log/sqrt are).
//
// Every function is pure and never fails: NaN arguments propagate, arguments
// outside a function's domain give NaN or the infinity noted beside it, and the
// series and continued fractions stop at their caps with the value reached.
// `digamma` and `trigamma` are inline because they run per row inside the loss
// and the block sums; their reduced forms skip the logarithm and the reciprocal
// for arguments of 10 and more.
#pragma once

#include <cmath>
#include <utility>

#include "midpoint.h"

namespace lorvane::objective::distributional {

inline constexpr double kLnSqrt2Pi = 0.9189385332046728;  // ln √(2π)
inline constexpr double kLnSqrtPi = 0.5723649429247001;   // ln √π = ln Γ(1/2)

// ln Γ(x): NaN for x < 0, +∞ at ±0 and at +∞.
double ln_gamma(double x);
// ln Γ(a + b) − ln Γ(a), without cancellation for large a.
double ln_gamma_ratio(double a, double b);
// ln(x^a e^−x / Γ(a)).
double ln_gamma_prefactor(double a, double x);
// x − ln(1 + x), accurate near 0.
double log1p_gap(double x);
// Regularized lower and upper incomplete gamma functions; NaN for a <= 0.
double gamma_p(double a, double x);
double gamma_q(double a, double x);
// (P(a, x), Q(a, x)) by Temme's uniform expansion, for large a.
std::pair<double, double> gamma_temme(double a, double x);
// Complementary error function.
double erfc(double x);
// ln Φ(x), Φ the standard normal distribution function; finite far in the
// lower tail.
double ln_norm_cdf(double x);
// Φ^−1(p): NaN outside [0, 1], ∓∞ at 0 and 1.
double norm_ppf(double p);
// The continued fraction of the regularized incomplete beta function I_x(a, b).
double beta_fraction(double a, double b, double x);
// ∂ ln p(y) / ∂r of the negative binomial with mean `mean` and size `size`.
double nb_size_score(double mean, double size, double y);

namespace detail {

// ψ(z) − ln z for z >= 10 (asymptotic series).
inline double digamma_tail(double z) {
  const double u = 1.0 / (z * z);
  return -1.0 / (2.0 * z) -
         u * (1.0 / 12.0 -
              u * (1.0 / 120.0 - u * (1.0 / 252.0 - u * (1.0 / 240.0 - u * (1.0 / 132.0 - u * (691.0 / 32760.0))))));
}

// ψ′(z) − 1/z for z >= 10 (asymptotic series).
inline double trigamma_tail(double z) {
  const double u = 1.0 / (z * z);
  return u * (0.5 + (1.0 / 6.0 -
                     u * (1.0 / 30.0 -
                          u * (1.0 / 42.0 -
                               u * (1.0 / 30.0 - u * (5.0 / 66.0 - u * (691.0 / 2730.0 - u * (7.0 / 6.0))))))) /
                        z);
}

}  // namespace detail

// ψ(z); NaN for z <= 0.
inline double digamma(double z) {
  if (z >= 10.0) return std::log(z) + detail::digamma_tail(z);
  if (!(z > 0.0)) return std::nan("");
  double w = z;
  double shift = 0.0;
  while (w < 10.0) {
    shift -= 1.0 / w;
    w += 1.0;
  }
  return std::log(w) + detail::digamma_tail(w) + shift;
}

// ψ(z) − ln z.
inline double digamma_reduced(double z) {
  if (z >= 10.0) return detail::digamma_tail(z);
  return digamma(z) - std::log(z);
}

// ψ′(z); NaN for z <= 0.
inline double trigamma(double z) {
  if (z >= 10.0) return 1.0 / z + detail::trigamma_tail(z);
  if (!(z > 0.0)) return std::nan("");
  double w = z;
  double shift = 0.0;
  while (w < 10.0) {
    shift += 1.0 / (w * w);
    w += 1.0;
  }
  return shift + 1.0 / w + detail::trigamma_tail(w);
}

// ψ′(z) − 1/z.
inline double trigamma_reduced(double z) {
  if (z >= 10.0) return detail::trigamma_tail(z);
  return trigamma(z) - 1.0 / z;
}

}  // namespace lorvane::objective::distributional
