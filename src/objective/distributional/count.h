// Sums over the whole support of the count families (poisson and negative
// binomial), taken in blocks of consecutive counts.
//
// The CRPS of an observation and the Fisher information of the negative-binomial
// size are sums over every count; for a wide distribution that is millions of
// terms per row. `CountBlocks` walks the support from about 12 standard
// deviations below the mean in blocks whose width grows by one count per
// thousand counts (capped so that 24 standard deviations take at most about
// 50,000 blocks), estimating each block's probability from the mass at its
// midpoint and the ratio of successive masses. Counts below about 2,000 are
// still taken one by one, and no sum takes more than 100,000 blocks. The size's
// information walks only distributions whose support is short (a few hundred
// counts) and takes the others from an integral whose cost does not grow with
// the counts.
//
// Life cycle: a walker is built on a `Dist`, each `step` returns the current
// block and moves to the next; the sums below build their own walkers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objective/distributional/dist.h"

namespace lorvane::objective::distributional {

// Most blocks any sum takes.
inline constexpr std::size_t kMaxCountBlocks = 100'000;

// One block of consecutive counts.
struct CountBlock {
  double start = 0.0;       // first count
  double width = 0.0;       // counts in the block (an integer >= 1)
  double mass = 0.0;        // the block's probability
  double next_width = 0.0;  // width of the following block
  double log_step = 0.0;    // change of the log mass from this block's midpoint to the next's
};

class CountBlocks {
 public:
  // Positioned on the first block.
  explicit CountBlocks(const Dist& dist);

  // The current block; the walker moves to the next.
  CountBlock step();

  double start() const { return start_; }
  double max_width() const { return max_width_; }

 private:
  Dist dist_;
  double max_width_;
  double start_;
  double width_;
  double mid_log_prob_;
};

// The mass at count t + 1 over the mass at count t, for a real t; an internal
// error on a continuous family.
double count_ratio(const Dist& dist, double t);

// The CRPS of observation y under a count distribution.
double count_crps(const Dist& dist, double y);

// J = ψ′(r) − E[ψ′(Y + r)] − μ/(r (μ + r)) for the negative binomial with mean μ
// and size r; the Fisher information of ln r is r² J. Distributions whose support
// is short are summed count by count: narrow ones of moderate mean and size over
// their survival function, the others (tiny means and sizes far above the mean
// among them) in a form whose terms are all positive. Wherever a walk would pass
// 1,000 counts (500 for the second) or lose accuracy to rounding, J comes from
// `nb_size_information_integral`, so the cost per row is bounded whatever the
// counts and J is within 4e-11 of the exact sum, relative. NaN when either
// parameter is NaN.
double nb_size_information(double mean, double size);

// How `nb_size_information` reached its value: which walk, or the integral.
enum class SizeInformationRoute : std::uint8_t { SurvivalWalk, MassWalk, Integral };

struct RoutedSizeInformation {
  double value = 0.0;
  SizeInformationRoute route = SizeInformationRoute::Integral;
};

// `nb_size_information` with the route taken, for the tests that check which
// rows walk.
RoutedSizeInformation nb_size_information_routed(double mean, double size);

// J by a quadrature of one integral over t > 0, within about 1e-14 relative of
// the exact sum for every finite positive mean and size; at most about 530
// evaluations of elementary functions. 0 for a zero mean or an infinite size;
// NaN for any other mean or size that is not finite and positive.
double nb_size_information_integral(double mean, double size);

}  // namespace lorvane::objective::distributional
