#include "objective/distributional/count.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "error.h"
#include "objective/distributional/transcendental.h"

namespace lorvane::objective::distributional {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Mean and standard deviation of the distribution walked.
std::pair<double, double> mean_and_sd(const Dist& dist) {
  switch (dist.family()) {
    case DistFamily::Normal:
      return {dist.mu(), std::fabs(dist.sigma())};
    case DistFamily::LogNormal: {
      const double s2 = dist.sigma() * dist.sigma();
      return {std::exp(dist.mu() + s2 / 2.0), std::sqrt(std::exp(2.0 * dist.mu() + s2) * std::expm1(s2))};
    }
    case DistFamily::Gamma:
      return {dist.mean(), std::sqrt(dist.mean() * dist.mean() / dist.shape())};
    case DistFamily::Poisson:
      return {dist.rate(), std::sqrt(dist.rate())};
    case DistFamily::NegativeBinomial:
      return {dist.mean(), std::sqrt(dist.mean() * dist.mean() / dist.size() + dist.mean())};
  }
  return {0.0, 0.0};
}

// Width of the block starting at `start`: one count per thousand counts.
double block_width(double start, double max_width) {
  return std::fmin(max_width, std::fmax(1.0, std::floor((start + 1.0) * 0.001)));
}

// The mass of everything after `block` as a geometric series of the ratio from
// this block to the next; +∞ when the masses do not decrease.
double geometric_tail(const CountBlock& block) {
  const double ratio = std::exp(block.log_step) * block.next_width / block.width;
  return ratio < 1.0 ? block.mass * ratio / (1.0 - ratio) : kInf;
}

// A walk may stop once it has passed the mean and the estimated remainder is
// negligible against the mass accumulated (this block included).
bool may_stop(const CountBlock& block, double accumulated, double tail, double mean) {
  return block.start + block.width > mean && accumulated * 1e-12 > tail;
}

// n (n + 1)(2n + 1)/6: the sum of the squares 1 .. n.
double square_sum(double n) { return n * (n + 1.0) * (2.0 * n + 1.0) / 6.0; }

}  // namespace

CountBlocks::CountBlocks(const Dist& dist) : dist_(dist) {
  const auto [mean, sd] = mean_and_sd(dist);
  max_width_ = std::fmax(std::ceil(24.0 * sd / 50000.0), 1.0);
  start_ = std::fmax(std::floor(mean - 12.0 * sd), 0.0);
  width_ = block_width(start_, max_width_);
  mid_log_prob_ = dist.log_prob(start_ + (width_ - 1.0) * 0.5);
}

CountBlock CountBlocks::step() {
  const double start = start_;
  const double width = width_;
  const double next_start = start + width;
  const double next_width = block_width(next_start, max_width_);
  // Evaluate the mass ratio halfway between the two midpoints, less one half, so
  // that d steps of it carry the log mass from one midpoint to the next.
  const double distance = midpoint(width, next_width);
  const double t = start + (width - 1.0) * 0.5 + (distance - 1.0) * 0.5;
  const double log_step = distance * std::log(count_ratio(dist_, t));
  const double mass = std::exp(mid_log_prob_) * width;
  start_ = next_start;
  width_ = next_width;
  mid_log_prob_ += log_step;
  return {start, width, mass, next_width, log_step};
}

double count_ratio(const Dist& dist, double t) {
  switch (dist.family()) {
    case DistFamily::Poisson:
      return dist.rate() / (t + 1.0);
    case DistFamily::NegativeBinomial:
      return ((t + dist.size()) / (t + 1.0)) * dist.mean() / (dist.mean() + dist.size());
    default:
      LORVANE_ENSURE(false, "count_ratio on a continuous family");
  }
  return 0.0;
}

double count_crps(const Dist& dist, double y) {
  const double mean = mean_and_sd(dist).first;

  // Sizing pass: how many blocks, and the probability left after them.
  CountBlocks sizing(dist);
  double accumulated = 0.0;
  double total = 0.0;
  std::size_t n_blocks = 0;
  double tail = 0.0;
  for (std::size_t i = 0;; ++i) {
    const CountBlock block = sizing.step();
    const double with_block = accumulated + block.mass;
    tail = geometric_tail(block);
    if (may_stop(block, with_block, tail, mean) || i + 1 >= kMaxCountBlocks) {
      n_blocks = i + 1;
      if (!std::isfinite(tail)) tail = 0.0;
      total = with_block + tail;
      break;
    }
    accumulated = with_block;
  }

  // The distribution function is 0 below the first block.
  CountBlocks walker(dist);
  double crps = std::fmax(walker.start() - y, 0.0);

  // Inside a block F rises linearly from F0 (before it) to F1 (after it), one
  // step of a per count: F(s0 + j) = F0 + (j + 1) a.
  double cumulative = 0.0;
  for (std::size_t i = 0; i < n_blocks; ++i) {
    const CountBlock block = walker.step();
    const double s0 = block.start;
    const double w = block.width;
    const double f0 = cumulative / total;
    cumulative += block.mass;
    const double f1 = std::fmin(cumulative / total, 1.0);
    const double a = (f1 - f0) / w;
    if (y <= s0) {
      if (w > 0.0) crps += w * (1.0 - f0) * (1.0 - f0) - (1.0 - f0) * a * (w + 1.0) * w + a * a * square_sum(w);
    } else if (y >= s0 + w) {
      if (w > 0.0) crps += w * f0 * f0 + f0 * a * (w + 1.0) * w + a * a * square_sum(w);
    } else {
      // y falls inside the block: counts below it, the count holding it (split
      // at y), and the counts above it.
      const double below = std::floor(y - s0);
      const double holding = below + 1.0;
      const double fraction = (y - s0) - below;
      const double g = f0 + holding * a;
      crps += (1.0 - fraction) * (1.0 - g) * (1.0 - g) + fraction * g * g;
      if (below > 0.0) crps += a * a * square_sum(below) + f0 * a * holding * below + f0 * f0 * below;
      if (holding < w) {
        crps += (1.0 - f0) * (1.0 - f0) * (w - holding) - (w + holding + 1.0) * (1.0 - f0) * a * (w - holding) +
                a * a * (square_sum(w) - square_sum(holding));
      }
    }
  }

  // Beyond the last block: F(n + j) = 1 − τ ρ^(j+1), a geometric tail.
  const double n = walker.start();
  double rho = count_ratio(dist, n);
  if (!(rho < 1.0)) rho = 0.0;
  const double tau = std::fmin(std::fmax(tail / total, 0.0), 1.0);
  const double delta = y - n;
  if (delta <= 0.0) {
    crps += tau * tau * rho * rho / (1.0 - rho * rho);
  } else {
    const double m = std::floor(delta);
    const double fraction = delta - m;
    const double s = tau * std::pow(rho, m + 1.0);
    crps += (m - 2.0 * tau * rho * (1.0 - std::pow(rho, m)) / (1.0 - rho) +
             tau * tau * rho * rho * (1.0 - std::pow(rho, 2.0 * m)) / (1.0 - rho * rho)) +
            ((1.0 - fraction) * s * s + fraction * (1.0 - s) * (1.0 - s)) +
            tau * tau * std::pow(rho, 2.0 * m + 4.0) / (1.0 - rho * rho);
  }
  return crps;
}

namespace {

// Most counts the survival walk for J may take; a row whose walk would go
// further takes another route, so no row costs more than this walk or one
// integral, whatever its counts.
constexpr double kSizeWalkBudget = 1000.0;

// ln(1e12): the survival walk stops once the probability above its count is below 1e-12.
constexpr double kSizeWalkRate = 27.631021115928547;

// Most counts the mass walk may take: about the cost of one integral.
constexpr double kMassWalkBudget = 500.0;

// ln(1e16): the Chernoff exponent the mass walk's last count must reach,
// P(Y >= 499) <= 1e-16, for its stop to come within the budget. Over a dense grid
// of means (1e-7 .. 1e3) and sizes (1e-13 .. 1e13) no walk it lets through overruns.
constexpr double kMassWalkRate = 36.841361487904734;

// The Chernoff exponent of the upper tail at count k > μ, P(Y >= k) <= e^−rate: the
// divergence between the negative binomials of mean k and of mean μ at the same size.
double upper_tail_rate(double k, double mean, double size) {
  return k * std::log(k / mean) - (k + size) * std::log1p((k - mean) / (mean + size));
}

// J by the walk over single counts, ψ′(r) − E[ψ′(Y + r)] = Σ_k P(Y > k)/(r + k)², or
// nothing where it is not taken.
//
// It forms J as a difference, the sum less μ/(r (μ + r)), where the sum exceeds J
// about K = 2r (r + μ)/μ times; its survival 1 − Σ_{j<=k} P(Y = j) carries the
// rounding of the masses, whose scale comes from ln Γ of arguments near μ + r, and
// P(Y > 0) formed as a difference from 1, so its relative error reaches about
// 1000 ε K (1e-10 at μ = 500, r = 510). It is taken with the mean in [0.01, 500],
// the size at most μ + 10 and K at most 200: there its error stays below 4e-11 (at
// most 8.4e-12 over 390,000 random pairs crowded toward the edges, against sums in
// long double). It is kept there, although the mass walk below would be cheaper
// and closer, so that models trained there stay the same to the bit.
//
// The Chernoff bound says in advance whether the walk's stop (past the mean,
// less than 1e-12 above) comes within the budget; a walk that still overruns it
// (its accumulated mass short of 1 by more than 1e-12 through rounding) gives up.
std::optional<double> size_information_by_survivals(double mean, double size) {
  const bool accurate =
      mean >= 0.01 && mean <= 500.0 && size <= mean + 10.0 && 2.0 * size * (size + mean) <= 200.0 * mean;
  if (!accurate) return std::nullopt;
  const Dist dist(DistFamily::NegativeBinomial, mean, size);
  CountBlocks walker(dist);
  const double first = walker.start();
  const double last = first + (kSizeWalkBudget - 1.0);
  if (walker.max_width() > 1.0 || !(last >= mean) || !(upper_tail_rate(last, mean, size) >= kSizeWalkRate + 1.0))
    return std::nullopt;

  // P(Y > k) is taken as 1 below the first block.
  double information = first > 0.0 ? trigamma(size) - trigamma(size + first) : 0.0;
  double cumulative = 0.0;
  for (double step = 0.0; step < kSizeWalkBudget; step += 1.0) {
    const CountBlock block = walker.step();
    const double k = block.start;
    cumulative = std::fmin(cumulative + block.mass, 1.0);
    const double survival = std::fmax(1.0 - cumulative, 0.0);
    information += survival / ((size + k) * (size + k));
    if (k >= mean && survival < 1e-12) return information - mean / (size * (mean + size));
  }
  return std::nullopt;
}

// J by a walk over single counts from 0 whose terms are all positive, or nothing
// where that walk would be long. With q = μ/(μ + r) and p_k = P(Y = k) =
// (1 − q)^r (r)_k q^k/k!, the subtracted μ/(r (μ + r)) = q/r is the series
// (1 − q)^r Σ_k (r)_k q^(k+1)/(r k!); set against Σ_n p_n (ψ′(r) − ψ′(r + n)) power
// of q by power of q, each difference telescopes into a sum of positive terms:
//   J = q Σ_{k>=1} p_k D_{k+1},   (k + 1) D_{k+1} = Σ_{m=1}^{k} E_m,
//   E_m = Σ_{j<m} 1/((r + j)² (r + j + 1)).
// Nothing cancels, so J is as close as its terms: p_0 = e^(−r ln(1 + μ/r)) carries
// about r ln(1 + μ/r) ε <= μ ε, each ratio of successive masses a few ε more, and J
// stays within 1e-12 over the budget, tiny means and sizes far above the mean
// included (at most 1.2e-13 over 370,000 random pairs, means 1e-7 .. 499 and sizes
// 1e-13 .. 1e13, against the same sum in long double, itself within 3e-16 of
// 60-digit sums).
//
// Past count k the rest is at most p_{k+1} (E_{k+1} + ρ/((1 − ρ)(r + k + 1)³))/(1 − ρ):
// D_{j+1} <= E_j <= E_{k+1} + (j − k − 1)/(r + k + 1)³, and every later ratio of
// successive masses is at most ρ = max(q, q (r + k + 1)/(k + 2)), as the ratio
// q (r + j)/(j + 1) falls with j for r >= 1 and rises toward q below. The walk
// stops once that is below 1e-16 of the sum; the Chernoff bound at its last count
// says in advance whether that comes within the budget, and a walk that still
// overruns it gives up. Means up to 499 keep p_0 >= e^−μ far from underflow, sizes
// within 1e-30 .. 1e30 keep the cubes in E within range.
std::optional<double> size_information_by_masses(double mean, double size) {
  const double last = kMassWalkBudget - 1.0;
  if (!(mean > 0.0 && mean <= last && size >= 1e-30 && size <= 1e30) ||
      !(upper_tail_rate(last, mean, size) >= kMassWalkRate))
    return std::nullopt;
  const double q = mean / (mean + size);
  double mass = std::exp(-size * std::log1p(mean / size));  // p_k
  double e = 0.0;                                           // E_k
  double e_sum = 0.0;                                       // (k + 1) D_{k+1}
  double sum = 0.0;
  for (double k = 0.0; k < kMassWalkBudget; k += 1.0) {
    sum += mass * e_sum / (k + 1.0);
    const double shifted = size + k;
    e += 1.0 / (shifted * shifted * (shifted + 1.0));
    e_sum += e;
    mass *= (k + size) / (k + 1.0) * q;
    const double rho = std::fmax(q, (k + 1.0 + size) / (k + 2.0) * q);
    if (rho < 1.0) {
      const double next = shifted + 1.0;
      const double rest = mass * (e + rho / ((1.0 - rho) * (next * next * next))) / (1.0 - rho);
      if (rest <= 1e-16 * sum) return q * sum;
    }
  }
  return std::nullopt;
}

// e^−z − 1 + z >= 0 for z >= 0, given expm1(−z). Below 1/4 the Taylor series,
// through z^14 (the next term is below 2e-18 of the sum), since the difference
// would lose up to all its digits there; above, at most a factor 9 is lost.
double exp_gap(double z, double expm1_minus_z) {
  if (z >= 0.25) return z + expm1_minus_z;
  constexpr std::array<double, 13> kReciprocalFactorials = {
      1.0 / 2.0,        1.0 / 6.0,         1.0 / 24.0,         1.0 / 120.0,         1.0 / 720.0,
      1.0 / 5040.0,     1.0 / 40320.0,     1.0 / 362880.0,     1.0 / 3628800.0,     1.0 / 39916800.0,
      1.0 / 479001600.0, 1.0 / 6227020800.0, 1.0 / 87178291200.0};
  double series = kReciprocalFactorials[12];
  for (std::size_t i = 12; i-- > 0;) series = kReciprocalFactorials[i] - z * series;
  return z * z * series;
}

// x − ln(1 + x) >= 0 for x >= 0, given ln(1 + x). Below 1/4, with y = x/(2 + x)
// and ln(1 + x) = 2 atanh y, it is 2y²/(1 − y) − 2y Σ_{k>=1} y^(2k)/(2k + 1), the
// sum through k = 10 (y² < 1/81, so the next term is below 1e-19 of it).
double log_gap(double x, double log1p_x) {
  if (x >= 0.25) return x - log1p_x;
  const double y = x / (2.0 + x);
  const double r = y * y;
  double series = 1.0 / 21.0;
  for (double odd = 19.0; odd > 2.0; odd -= 2.0) series = 1.0 / odd + r * series;
  return 2.0 * r / (1.0 - y) - 2.0 * y * (r * series);
}

}  // namespace

// J as one integral over t > 0, from ψ′(z) − 1/z = ∫ e^−zt (c(t) − 1) dt with
// c(t) = t/(1 − e^−t), 1/z = ∫ e^−zt dt and the generating function
// E[e^−Yt] = G(t) = (1 + x)^−r, x = (μ/r)(1 − e^−t):
//   J = ∫ e^−rt [(c − 1)(1 − G) − (G − e^−μt)] dt.
// Both bracketed terms are μ (t − 1 + e^−t) plus terms in μ², so where μt is small
// their difference is a fraction of about μ/r of each and would be lost to
// rounding. There the same integrand is taken as
//   h(δ) + (1 − e^−rL)(1 − e^−δ) − (c − 1) h(rL) − c r (x − L),
// with L = ln(1 + x), h(z) = e^−z − 1 + z and δ = μt − rL = μ h(t) + r (x − L): every
// term is formed without cancellation and they differ by a small factor only.
// For μt >= 1 the first form is kept: there h(δ) and c r (x − L) both grow like μt
// and the second form would cancel instead.
//
// The integral is taken by the trapezoid rule in u = ln t with step h = 0.2, from
// ln t_min − 12 to ln(50/r), t_min = min(1/μ, r/μ, 1, 1/r) being the smallest scale
// on which the integrand varies. Its error against the exact J:
// - Discretization. t times the integrand is analytic in u on the strip
//   |Im u| < π/2 (Re t > 0 keeps |1 + x| >= 1 and e^−rt bounded; c has poles only at
//   t = 2πik) and decays at both ends, so the rule's error is at most
//   2M(a)/(e^(2πa/h) − 1) for any a < π/2, M(a) the integral of its modulus along
//   |Im u| = a. M grows as a approaches π/2 by a power of 1/(π/2 − a) only, so the
//   error falls like e^(−π²/h) = 4e-22 at h = 0.2, times that factor. Measured
//   over means and sizes from 1e-3 to 1e13 against a 60-digit quadrature it falls
//   at that rate (5e-10 at h = 0.3, 1e-12 at h = 0.25) and is below 2e-15 of J at
//   h = 0.2.
// - Below t_min the integrand is −μ²t²/(2r) (1 + O(t/t_min)), so the part cut off
//   is μ² t_min³ e^−36/(6r); μ² t_min³/(6r) stays below 4J/3 over the same range
//   (1J/3 where J is smallest, r >> μ with J = μ²/(2r⁴)), so the cut is below 4e-16 J.
// - Above 50/r the factor e^−rt is below e^−50 against the region t ~ 1/r where
//   the integrand lives, and the rest grows at most like t³: the part cut off is
//   below 50³ e^−50 ≈ 2e-17 of the whole (moving the cut to 80/r changes no result
//   by more than rounding).
// The nodes number (ln(50/r) − ln t_min + 12)/0.2 + 1: about 60 to 200 for
// everyday parameters and at most about 530 for μ and r within e^±30, whatever
// the counts.
double nb_size_information_integral(double mean, double size) {
  // A point mass at 0 and the poisson limit carry no information on the size.
  if ((mean == 0.0 && size > 0.0) || (size == kInf && mean >= 0.0 && mean < kInf)) return 0.0;
  if (!(mean > 0.0 && size > 0.0 && mean < kInf && size < kInf)) return kNaN;
  constexpr double kStep = 0.2;
  const double smallest_scale = std::fmin(std::fmin(1.0 / mean, size / mean), std::fmin(1.0, 1.0 / size));
  const double lowest = std::log(smallest_scale) - 12.0;
  const double highest = std::log(50.0 / size);
  const auto nodes = static_cast<std::size_t>(std::ceil((highest - lowest) / kStep));
  const double ratio = mean / size;
  double sum = 0.0;
  for (std::size_t i = 0; i <= nodes; ++i) {
    const double t = std::exp(lowest + kStep * static_cast<double>(i));
    const double expm1_t = std::expm1(-t);
    const double one_less = -expm1_t;  // 1 − e^−t
    const double ht = exp_gap(t, expm1_t);
    const double x = ratio * one_less;
    const double log_x = std::log1p(x);
    const double rl = size * log_x;
    const double r_gap = size * log_gap(x, log_x);
    const double delta = mean * ht + r_gap;
    const double expm1_rl = std::expm1(-rl);
    const double c_less_one = ht / one_less;
    double value;
    if (mean * t < 1.0) {
      const double expm1_delta = std::expm1(-delta);
      value = exp_gap(delta, expm1_delta) + expm1_rl * expm1_delta - c_less_one * exp_gap(rl, expm1_rl) -
              (t / one_less) * r_gap;
    } else {
      const double g_less_exp =
          delta < 1.0 ? std::exp(-mean * t) * std::expm1(delta) : std::exp(-rl) - std::exp(-mean * t);
      value = -c_less_one * expm1_rl - g_less_exp;
    }
    sum += t * std::exp(-size * t) * value;
  }
  return kStep * sum;
}

RoutedSizeInformation nb_size_information_routed(double mean, double size) {
  if (const std::optional<double> walked = size_information_by_survivals(mean, size))
    return {*walked, SizeInformationRoute::SurvivalWalk};
  if (const std::optional<double> walked = size_information_by_masses(mean, size))
    return {*walked, SizeInformationRoute::MassWalk};
  return {nb_size_information_integral(mean, size), SizeInformationRoute::Integral};
}

double nb_size_information(double mean, double size) { return nb_size_information_routed(mean, size).value; }

}  // namespace lorvane::objective::distributional
