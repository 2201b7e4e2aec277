/*
 * Evaluates the five distribution families behind `Dist`: probabilities, log densities, quantiles,
 * CRPS and Fisher information. Each public method switches on the family and works from the two
 * stored parameters, so a value depends only on those parameters and the argument. Closed forms
 * are used for the normal, log-normal and gamma CRPS, while the count families hand theirs to the
 * block sums. Quantiles without a direct inverse are searched for: the gamma search calls the
 * incomplete gamma functions, and the count search calls `cdf` repeatedly, relying on it being
 * non-decreasing.
 */
#include "objective/distributional/dist.h"

#include <cmath>
#include <limits>

#include "objective/distributional/count.h"
#include "objective/distributional/transcendental.h"

namespace lorvane::objective::distributional {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kInvSqrtPi = 0.5641895835477563;
// Floor for the bracket search in `gamma_quantile`: doubling a start of 0 would never leave 0.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Φ(z) = erfc(−z/√2)/2.
double norm_cdf(double z) { return 0.5 * erfc(z * -kInvSqrt2); }

double norm_pdf(double z) { return std::exp(-kLnSqrt2Pi - 0.5 * z * z); }

// Parameter `index` of `family` from the margins; 0 when the margin is missing.
double param_from(DistFamily family, std::span<const double> margins, std::size_t index) {
  return index < margins.size() ? link(family, index, margins[index]) : 0.0;
}

// I_q(size, k) = P(Y <= k − 1) of the negative binomial, k > 0.
double negative_binomial_cdf(double mean, double size, double y) {
  if (y < 0.0) return 0.0;
  if (y == kInf) return 1.0;
  const double k = std::floor(y) + 1.0;
  // Also catches a NaN y, since every comparison with NaN is false.
  if (!(k > 0.0) || !(size > 0.0)) return kNaN;
  const double p = mean / (mean + size);
  const double q = size / (mean + size);
  if (std::isnan(p) || std::isnan(q)) return kNaN;
  // q is 0 once size is negligible beside the mean; p is 0 for a zero mean, which puts all the
  // mass on 0. Returning here keeps the logs below finite.
  if (q <= 0.0) return 0.0;
  if (p <= 0.0) return 1.0;
  // The log of a probability near 1 is taken from its small complement, which still holds the
  // digits that rounding removed from the value itself.
  const double ln_q = q > 0.5 ? std::log1p(-p) : std::log(q);
  const double ln_p = p > 0.5 ? std::log1p(-q) : std::log(p);
  const double hi = k > size ? k : size;
  const double lo = k > size ? size : k;
  const double ln_beta = ln_gamma_ratio(hi, lo) - ln_gamma(lo);  // ln Γ(k + r) − ln Γ(k) − ln Γ(r)
  // front is p^k q^size / B(k, size), built in logs so that large exponents do not underflow
  // early. With mean 2, size 2 and y = 0, k is 1 and front is 0.5 · 0.25 · 2 = 0.25; the threshold
  // is 3/5, so q = 0.5 takes the direct branch.
  const double front = std::exp(k * ln_p + (size * ln_q + ln_beta));
  // The continued fraction converges fast on the side below the mode.
  if (q < (size + 1.0) / (k + size + 2.0)) return front * beta_fraction(size, k, q) / size;
  // Uses I_q(size, k) = 1 − I_p(k, size).
  return 1.0 - front * beta_fraction(k, size, p) / k;
}

}  // namespace

Dist Dist::from_margins(DistFamily family, std::span<const double> margins) {
  return Dist(family, param_from(family, margins, 0),
              param_count(family) > 1 ? param_from(family, margins, 1) : 0.0);
}

std::vector<double> Dist::params() const {
  if (family_ == DistFamily::Poisson) return {params_[0]};
  return {params_[0], params_[1]};
}

double Dist::cdf(double y) const {
  switch (family_) {
    case DistFamily::Normal:
      return norm_cdf((y - mu()) / sigma());
    case DistFamily::LogNormal:
      if (y <= 0.0) return 0.0;
      return norm_cdf((std::log(y) - mu()) / sigma());
    case DistFamily::Gamma:
      if (y <= 0.0) return 0.0;
      return gamma_p(shape(), y * shape() / mean());
    case DistFamily::Poisson:
      if (y < 0.0) return 0.0;
      if (y == kInf) return 1.0;
      // P(Y <= n) is the upper incomplete gamma Q(n + 1, rate), so y = 2.7 gives Q(3, rate).
      return gamma_q(std::floor(y) + 1.0, rate());
    case DistFamily::NegativeBinomial:
      return negative_binomial_cdf(mean(), size(), y);
  }
  return kNaN;
}

double Dist::log_prob(double y) const {
  switch (family_) {
    case DistFamily::Normal: {
      const double z = (y - mu()) / sigma();
      return -0.5 * z * z + (-kLnSqrt2Pi - std::log(sigma()));
    }
    case DistFamily::LogNormal: {
      if (y <= 0.0) return -kInf;
      const double ln_y = std::log(y);
      const double z = (ln_y - mu()) / sigma();
      return -0.5 * z * z + (-ln_y - std::log(sigma()) - kLnSqrt2Pi);
    }
    case DistFamily::Gamma:
      if (y <= 0.0) return -kInf;
      // Changing variable from x = y · shape / mean back to y leaves only a division by y,
      // whatever the scale.
      return ln_gamma_prefactor(shape(), y * shape() / mean()) - std::log(y);
    case DistFamily::Poisson: {
      if (y < 0.0) return -kInf;
      // 0 · ln 0 is 0 here: a rate of 0 puts all its mass on 0.
      const double t = y == 0.0 ? 0.0 : y * std::log(rate());
      return t - rate() - ln_gamma(y + 1.0);
    }
    case DistFamily::NegativeBinomial: {
      if (y < 0.0) return -kInf;
      const double t = y == 0.0 ? 0.0 : y * (std::log(mean()) - std::log(mean() + size()));
      // log1p keeps the zero-count term right for sizes far above the mean: with mean 3 and size
      // 1e20, size/(mean + size) rounds to 1 and its log to 0, while this product gives 3.
      return ln_gamma_ratio(size(), y) - ln_gamma(y + 1.0) - size() * std::log1p(mean() / size()) + t;
    }
  }
  return kNaN;
}

double Dist::quantile(double p) const {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  switch (family_) {
    case DistFamily::Normal:
      return mu() + sigma() * norm_ppf(p);
    case DistFamily::LogNormal:
      return std::exp(mu() + sigma() * norm_ppf(p));
    case DistFamily::Gamma:
      return gamma_quantile(p);
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      return count_quantile(p);
  }
  return kNaN;
}

// Solves P(a, x) = p by Halley steps from a Wilson–Hilferty (a > 1) or power-law
// (a <= 1) start, with a log-space bisection when the steps fail; the residual is
// taken on the side of p where it does not cancel.
double Dist::gamma_quantile(double p) const {
  if (p <= 0.0) return 0.0;
  if (p >= 1.0) return kInf;
  const double a = shape();
  const bool lower = p < 0.5;
  // Both forms equal P(a, x) − p, so a negative residual means x is too small on either side.
  const auto residual = [&](double x) { return lower ? gamma_p(a, x) - p : (1.0 - p) - gamma_q(a, x); };
  const auto scale = [&](double x) { return mean() * x / a; };

  double x;
  if (a > 1.0) {
    const double pp = lower ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(pp));
    // g approximates the normal quantile of the smaller tail and is about 0 at p = 0.5; the lower
    // side adds it and the upper side subtracts it.
    const double g = (2.30753 + 0.27061 * t) / (1.0 + t * (0.99229 + 0.04481 * t)) - t;
    const double u = 1.0 - 1.0 / (9.0 * a);
    const double v = g / (3.0 * std::sqrt(a));
    if (lower) {
      const double w = a * std::pow(u + v, 3.0);
      // Solves x^a / Γ(a + 1) = p, the leading term of P(a, x) for small x. That term bounds P
      // from above, so the root is not below x0 and the larger of the two starts is kept.
      const double x0 = std::exp((std::log(p) + ln_gamma(a + 1.0)) / a);
      if (w > 0.001) {
        x = std::isnan(x0) ? w : std::fmax(w, x0);
      } else {
        x = x0;
      }
    } else {
      x = std::fmax(a * std::pow(u - v, 3.0), 0.001);
    }
  } else {
    // t approximates P(a, 1), and both pieces meet at x = 1 when p = t. For a = 1, t is 0.627
    // against the exact 0.632.
    const double t = 1.0 - a * (0.253 + 0.12 * a);
    x = p < t ? std::pow(p / t, 1.0 / a) : 1.0 - std::log(1.0 - (p - t) / (1.0 - t));
  }

  for (int iteration = 0; iteration < 100; ++iteration) {
    if (x <= 0.0) return scale(0.0);
    const double density = std::exp(ln_gamma_prefactor(a, x)) / x;
    if (!(density > 0.0 && density < kInf)) break;
    const double u = residual(x) / density;
    // (a − 1)/x − 1 is the slope of the log density. Capping the correction at 1 keeps the divisor
    // at least 0.5, so a step is at most twice the Newton step.
    const double step = u / (1.0 - 0.5 * std::fmin(u * ((a - 1.0) / x - 1.0), 1.0));
    x -= step;
    if (x <= 0.0) x = midpoint(x, step);  // half the previous x
    if (x * 1e-15 > std::fabs(step)) return scale(x);
  }

  // Bracket the root by halving and doubling, then bisect in log space.
  x = std::fmax(x, kSmallestNormal);
  double lo = x;
  while (lower ? gamma_p(a, lo) > p : gamma_q(a, lo) < 1.0 - p) {
    lo *= 0.5;
    if (lo == 0.0) return scale(0.0);
  }
  double hi = x;
  while (lower ? gamma_p(a, hi) < p : gamma_q(a, hi) > 1.0 - p) {
    hi *= 2.0;
    if (hi == kInf) return scale(kInf);
  }
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double mid = std::exp(midpoint(std::log(lo), std::log(hi)));
    // Stops when rounding leaves no value strictly between the ends.
    if (!(lo < mid && mid < hi)) break;
    if (residual(mid) < 0.0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return scale(hi);
}

// The smallest count k with cdf(k) >= p: a normal-approximation guess, a bracket
// grown by doubling steps, then bisection on integers.
double Dist::count_quantile(double p) const {
  if (p >= 1.0) return kInf;
  const double m = family_ == DistFamily::Poisson ? rate() : mean();
  const double variance = family_ == DistFamily::Poisson ? rate() : mean() + mean() * mean() / size();
  const double guess = std::fmax(std::round(m + std::sqrt(variance) * norm_ppf(p)), 0.0);
  double lo;
  double hi;
  // Both branches leave cdf(hi) >= p, with lo either a count whose cdf is below p or −1, just
  // under the support. From a guess of 10 with answer 3, the probes 9, 7 and 3 succeed, c becomes
  // −1, and bisection on (−1, 3] tests 1 and 2 before returning 3.
  if (cdf(guess) >= p) {
    hi = guess;
    double c = guess - 1.0;
    double step = 2.0;
    while (c >= 0.0 && cdf(c) >= p) {
      hi = c;
      c = std::fmax(c - step, -1.0);
      step *= 2.0;
    }
    lo = std::fmax(c, -1.0);
  } else {
    lo = guess;
    double c = guess + 1.0;
    double step = 2.0;
    while (cdf(c) < p) {
      lo = c;
      c += step;
      step *= 2.0;
      if (!(c <= 1e300)) return kInf;
    }
    hi = c;
  }
  while (hi - lo > 1.0) {
    const double mid = std::floor(midpoint(hi, lo));
    // Above 2^53 neighbouring doubles are more than one count apart, so the gap may never shrink
    // to 1.
    if (!(lo < mid && mid < hi)) break;
    if (cdf(mid) >= p) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

double Dist::crps(double y) const {
  switch (family_) {
    case DistFamily::Normal: {
      const double z = (y - mu()) / sigma();
      return sigma() * (z * (2.0 * norm_cdf(z) - 1.0) + 2.0 * norm_pdf(z) - kInvSqrtPi);
    }
    case DistFamily::LogNormal: {
      const double c = 0.5 * sigma() * sigma() + mu();
      // The mean exp(c) is multiplied in as a log, so a huge mean can meet a tiny normal tail
      // without overflowing first.
      const double a = std::exp(ln_norm_cdf(sigma() * -kInvSqrt2) + c);
      if (y <= 0.0) return 2.0 * a - y;
      const double z = (std::log(y) - mu()) / sigma();
      const double b = std::exp(ln_norm_cdf(z - sigma()) + c);
      return 2.0 * (a - b) + y * (2.0 * norm_cdf(z) - 1.0);
    }
    case DistFamily::Gamma: {
      const double beta = shape() / mean();
      // Γ(a + 1/2)/(Γ(1/2) Γ(a)) = 1/B(1/2, a).
      const double e = std::exp(ln_gamma_ratio(shape(), 0.5) - kLnSqrtPi);
      if (y <= 0.0) return (mean() - y) - e / beta;
      return y * (2.0 * gamma_p(shape(), beta * y) - 1.0) - mean() * (2.0 * gamma_p(shape() + 1.0, beta * y) - 1.0) -
             e / beta;
    }
    case DistFamily::Poisson:
    case DistFamily::NegativeBinomial:
      return count_crps(*this, y);
  }
  return kNaN;
}

std::array<double, 2> fisher(DistFamily family, std::span<const double> margins) {
  const Dist dist = Dist::from_margins(family, margins);
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal:
      return {1.0 / (dist.sigma() * dist.sigma()), 2.0};
    case DistFamily::Gamma: {
      const double k = dist.shape();
      return {k, k * k * trigamma_reduced(k)};
    }
    case DistFamily::Poisson:
      return {dist.rate(), 0.0};
    case DistFamily::NegativeBinomial: {
      const double mu = dist.mean();
      const double r = dist.size();
      // The first entry is mean² / variance, the information of ln mean: mean 3 and size 1 give
      // 9/12 = 0.75.
      return {mu * r / (mu + r), r * r * nb_size_information(mu, r)};
    }
  }
  return {kNaN, kNaN};
}

}  // namespace lorvane::objective::distributional
