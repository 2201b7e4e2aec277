#include "objective/distributional/count.h"

#include <cmath>
#include <limits>
#include <utility>

#include "error.h"
#include "objective/distributional/transcendental.h"

namespace lorvane::objective::distributional {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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

double nb_size_information(double mean, double size) {
  const Dist dist(DistFamily::NegativeBinomial, mean, size);
  CountBlocks walker(dist);

  if (walker.max_width() > 1.0) {
    // Wide: with E[1/(Y + r)] − 1/(μ + r) = E[(Y − μ)²/((Y + r)(μ + r)²)], each block
    // contributes through the mean of (Y − μ)² over its w equally weighted counts.
    double mass_sum = 0.0;
    double weighted = 0.0;
    for (std::size_t i = 0; i < kMaxCountBlocks; ++i) {
      const CountBlock block = walker.step();
      const double w = block.width;
      const double centre = block.start + (w - 1.0) / 2.0;
      const double t = size + centre;
      mass_sum += block.mass;
      const double spread = (w * w - 1.0) / 12.0 + (centre - mean) * (centre - mean);
      weighted += block.mass * (spread / (t * ((mean + size) * (mean + size))) + trigamma_reduced(t));
      if (may_stop(block, mass_sum, geometric_tail(block), mean)) break;
    }
    return trigamma_reduced(size) - weighted / mass_sum;
  }

  // Narrow: ψ′(r) − E[ψ′(Y + r)] = Σ_k P(Y > k)/(r + k)², taking P(Y > k) as 1 below
  // the first block.
  const double first = walker.start();
  double information = first > 0.0 ? trigamma(size) - trigamma(size + first) : 0.0;
  double cumulative = 0.0;
  bool stopped = false;
  double k = first;
  for (std::size_t i = 0; i < kMaxCountBlocks; ++i) {
    const CountBlock block = walker.step();
    k = block.start;
    cumulative = std::fmin(cumulative + block.mass, 1.0);
    const double survival = std::fmax(1.0 - cumulative, 0.0);
    information += survival / ((size + k) * (size + k));
    if (k >= mean && survival < 1e-12) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    const double rho = count_ratio(dist, walker.start());
    if (rho < 1.0) information += std::fmax(1.0 - cumulative, 0.0) * rho / (1.0 - rho) / ((size + k) * (size + k));
  }
  return information - mean / (size * (mean + size));
}

}  // namespace lorvane::objective::distributional
