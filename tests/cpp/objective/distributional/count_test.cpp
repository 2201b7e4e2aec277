#include "objective/distributional/count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error.h"
#include "objective/distributional/transcendental.h"

namespace lorvane::objective::distributional {
namespace {

TEST(CountBlocks, NarrowDistributionsWalkSingleCounts) {
  const Dist dist(DistFamily::Poisson, 0.1);
  CountBlocks walker(dist);
  EXPECT_EQ(walker.start(), 0.0);
  EXPECT_EQ(walker.max_width(), 1.0);
  double total = 0.0;
  for (int k = 0; k < 9; ++k) {
    const CountBlock block = walker.step();
    EXPECT_EQ(block.start, k);
    EXPECT_EQ(block.width, 1.0);
    EXPECT_NEAR(block.mass, std::exp(dist.log_prob(k)), 1e-15);
    total += block.mass;
  }
  EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(CountBlocks, WideDistributionsWalkCappedBlocks) {
  // s = 10,000: 24 s spread over at most 50,000 blocks gives W = 5, and the walk
  // starts 12 s below the mean.
  CountBlocks walker(Dist(DistFamily::Poisson, 1e8));
  EXPECT_EQ(walker.max_width(), 5.0);
  EXPECT_EQ(walker.start(), 1e8 - 120000.0);
  for (int i = 0; i < 100; ++i) {
    const CountBlock block = walker.step();
    EXPECT_EQ(block.width, 5.0);
    EXPECT_EQ(block.next_width, 5.0);
    EXPECT_EQ(block.start, 1e8 - 120000.0 + 5.0 * i);
  }
  // Widths grow by one per thousand counts below the cap.
  CountBlocks growing(Dist(DistFamily::NegativeBinomial, 1e6, 2.0));
  EXPECT_EQ(growing.start(), 0.0);
  double previous = 1.0;
  for (int i = 0; i < 5000; ++i) {
    const CountBlock block = growing.step();
    EXPECT_EQ(block.width, std::fmin(growing.max_width(), std::fmax(1.0, std::floor((block.start + 1) * 0.001))));
    EXPECT_GE(block.width, previous);
    previous = block.width;
  }
}

TEST(CountBlocks, CrpsOfWideDistributions) {
  // Exact sums over every count of (F(k) − [y <= k])² from scipy.stats' cdf
  // (poisson(1e8); nbinom(n=2, p=2/(2+1e6))); the blocks agree to about 1e-8.
  EXPECT_NEAR(count_crps(Dist(DistFamily::Poisson, 1e8), 1e8 + 3000.0), 2693.367142533254, 1e-7 * 2693.4);
  EXPECT_NEAR(count_crps(Dist(DistFamily::NegativeBinomial, 1e6, 2.0), 3e5), 351910.07641283795, 1e-7 * 351910.0);
}

TEST(CountBlocks, CrpsAtAndBetweenCounts) {
  const Dist poisson(DistFamily::Poisson, 3.0);
  // The count holding y is split at y: halfway between counts is the mean.
  EXPECT_NEAR(count_crps(poisson, 2.5), 0.5 * (count_crps(poisson, 2.0) + count_crps(poisson, 3.0)), 1e-15);
  // Below the first block the distance to it is added.
  EXPECT_NEAR(count_crps(poisson, -5.0), 5.0 + count_crps(poisson, 0.0), 1e-14);
  const Dist shifted(DistFamily::Poisson, 1e4);
  CountBlocks walker(shifted);
  EXPECT_EQ(walker.start(), 8800.0);
  EXPECT_NEAR(count_crps(shifted, 100.0) - count_crps(shifted, 200.0), 100.0, 1e-9);
}

TEST(CountBlocks, NegativeBinomialSizeInformation) {
  // References: the sum over counts of P(Y > k)/(r + k)² less μ/(r (μ + r)), from
  // scipy.stats.nbinom's sf in 64 bits.
  struct Case {
    double mean, size, expected, relative;
  };
  const Case cases[] = {
      {3000.0, 500.0, 1.4698062586224019e-06, 1e-9},  // narrow (W = 1), the walk starts at 1,261
      {1e6, 2.0, 0.14493306687547086, 1e-11},         // wide blocks
      {5e5, 50.0, 0.00020129241657723326, 1e-10},
      {3.0, 2.0, 0.038446795632436766, 1e-14},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(nb_size_information(c.mean, c.size), c.expected, c.relative * c.expected) << c.mean << " " << c.size;
  }
  EXPECT_EQ(CountBlocks(Dist(DistFamily::NegativeBinomial, 3000.0, 500.0)).start(), 1261.0);
}

// J = E[B_Y] with B_k = Σ_{j<k} (1/(r + j)² − 1/(r (r + μ))), since
// ψ′(r) − ψ′(r + k) = Σ_{j<k} 1/(r + j)² and E[Y] = μ; summed in long double over
// every count whose mass is above 1e-30 of the mode's, the masses from the ratio
// of successive counts and normalised by their sum. Folding the subtracted term
// into each count keeps the terms near J's own size when r >> μ, and the running
// B_k is summed with compensation, since it collects up to millions of terms.
long double exact_size_information(double mean, double size) {
  const long double mu = mean, r = size;
  const long double p = mu / (mu + r);
  const long double per_count = 1.0L / (r * (r + mu));
  const auto term = [&](long double j) { return (r * mu - 2.0L * r * j - j * j) / ((r + j) * (r + j)) * per_count; };
  long double b = 0.0L;
  long double b_lost = 0.0L;
  const auto add_term = [&](long double j) {
    const long double y = term(j) - b_lost;
    const long double t = b + y;
    b_lost = (t - b) - y;
    b = t;
  };
  const long double mode = r > 1.0L ? std::floor((r - 1.0L) * mu / r) : 0.0L;
  long double k = mode;
  long double weight = 1.0L;
  while (k > 0.0L && weight > 1e-30L) {
    weight *= k / (p * (k - 1.0L + r));
    k -= 1.0L;
  }
  for (long double j = 0.0L; j < k; j += 1.0L) add_term(j);
  long double weights = 0.0L;
  long double sum = 0.0L;
  for (;; k += 1.0L) {
    weights += weight;
    sum += weight * b;
    add_term(k);
    weight *= p * (k + r) / (k + 1.0L);
    if (k > mode && weight < 1e-30L * weights) break;
  }
  return sum / weights;
}

TEST(CountBlocks, SizeInformationMatchesTheExactSumAtEveryScale) {
  // Means from 1e-6 to 1e6 and sizes from 0.05 to 5e4: narrow distributions and
  // tiny means that are walked count by count, and wide or heavy-tailed ones
  // (labels in the thousands and beyond) that take the integral, all within the
  // stated 4e-11. The reference visits about 70 μ/r counts on a heavy tail, so
  // pairs with μ/r above 2e5 are left to the cases above.
  const double means[] = {1e-6, 1e-4, 0.01, 0.1, 1.0, 6.0, 60.0, 600.0, 6000.0, 6e4, 1e6};
  const double sizes[] = {0.05, 0.5, 5.0, 50.0, 500.0, 5e3, 5e4};
  for (const double mean : means) {
    for (const double size : sizes) {
      if (mean / size > 2e5) continue;
      const double exact = static_cast<double>(exact_size_information(mean, size));
      EXPECT_NEAR(nb_size_information(mean, size), exact, 4e-11 * exact) << mean << " " << size;
      EXPECT_NEAR(nb_size_information_integral(mean, size), exact, 1e-12 * exact) << mean << " " << size;
    }
  }
  // Extremes of the links' range e^±30, against 60-digit quadratures of the
  // integral, where no count sum is within reach.
  const double e30 = 10686474581524.463;
  const double e_minus30 = 9.357622968840175e-14;
  EXPECT_NEAR(nb_size_information(e30, e_minus30), 630502000308143.25, 1e-12 * 6.305e14);
  EXPECT_NEAR(nb_size_information(e_minus30, e_minus30), 2064062435546.731, 1e-12 * 2.064e12);
  // A point mass at 0 and the poisson limit carry no information.
  EXPECT_EQ(nb_size_information(0.0, 2.0), 0.0);
  EXPECT_EQ(nb_size_information(2.0, std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isnan(nb_size_information(std::nan(""), 2.0)));
  EXPECT_TRUE(std::isnan(nb_size_information(2.0, std::nan(""))));
}

const char* route_name(SizeInformationRoute route) {
  switch (route) {
    case SizeInformationRoute::SurvivalWalk:
      return "survival walk";
    case SizeInformationRoute::MassWalk:
      return "mass walk";
    case SizeInformationRoute::Integral:
      return "integral";
  }
  return "?";
}

TEST(CountBlocks, SizeInformationWithinItsBoundOnEveryRoute) {
  // References: J = Σ_k P(Y > k)/(r + k)² − μ/(r (μ + r)) with mpmath 1.3 at 80
  // digits, the masses from P(Y = 0) by the ratio of successive counts, the
  // survival summed from the far tail down, rounded to double. Each route is held
  // to the bound its comment states.
  using enum SizeInformationRoute;
  struct Case {
    double mean, size;
    SizeInformationRoute route;
    double exact;
  };
  const Case cases[] = {
      // Narrow, moderate means and sizes; (0.025, 1.5) is near the edge where the
      // survival walk's rounding grows fastest.
      {3.0, 2.0, SurvivalWalk, 3.8446795632436766e-2},
      {6.0, 2.0, SurvivalWalk, 6.5567513303602977e-2},
      {6.0, 0.5, SurvivalWalk, 1.4808152221890848},
      {0.5, 0.3, SurvivalWalk, 8.3260302204174575e-1},
      {30.0, 10.0, SurvivalWalk, 2.8036043211701127e-3},
      {100.0, 50.0, SurvivalWalk, 8.867956007372312e-5},
      {0.025, 1.5, SurvivalWalk, 3.6058292715238563e-5},
      // Tiny means, where P(Y > 0) = 1 − P(Y = 0) would lose its digits, up to a
      // size of e^30; sizes far above the mean; and two pairs where the survival
      // walk's difference lost up to 1e-10 (μ = 0.086, r = 8.3).
      {1e-6, 1e-6, MassWalk, 1.9314694033370794e+5},
      {1e-6, 1.0, MassWalk, 2.4999961111159025e-13},
      {1e-5, 2.0, MassWalk, 2.0833159723342011e-12},
      {1e-4, 1e-3, MassWalk, 4.3965514901378258},
      {1e-3, 2.0, MassWalk, 2.0815983413580052e-8},
      {1e-3, 10686474581524.463, MassWalk, 3.8338240368606394e-59},
      {0.009, 5.0, MassWalk, 5.382454760215308e-8},
      {6.0, 20.0, MassWalk, 6.4305485530058822e-5},
      {100.0, 1000.0, MassWalk, 4.1286027809293689e-9},
      {0.1, 100.0, MassWalk, 4.9406734111260101e-11},
      {0.08629, 8.315, MassWalk, 6.8191660459368886e-7},
      {0.1426, 9.701, MassWalk, 1.0124613076028654e-6},
      // Walks past the mass walk's 500 counts; the survival walk erred by 1.07e-10
      // at (500, 510).
      {500.0, 510.0, Integral, 4.7080052145956362e-7},
      {469.6, 453.0, Integral, 6.308035825960317e-7},
      {300.0, 100.0, Integral, 2.8124119082016892e-5},
  };
  for (const Case& c : cases) {
    const RoutedSizeInformation routed = nb_size_information_routed(c.mean, c.size);
    const double bound = c.route == SurvivalWalk ? 4e-11 : c.route == MassWalk ? 1e-12 : 1e-14;
    EXPECT_STREQ(route_name(routed.route), route_name(c.route)) << c.mean << " " << c.size;
    EXPECT_NEAR(routed.value, c.exact, bound * c.exact) << c.mean << " " << c.size;
    EXPECT_EQ(nb_size_information(c.mean, c.size), routed.value) << c.mean << " " << c.size;
    EXPECT_NEAR(nb_size_information_integral(c.mean, c.size), c.exact, 1e-14 * c.exact) << c.mean << " " << c.size;
  }
}

TEST(CountBlocks, RatioOfSuccessiveMasses) {
  const Dist nb(DistFamily::NegativeBinomial, 4.0, 2.5);
  EXPECT_NEAR(count_ratio(nb, 3.0), std::exp(nb.log_prob(4.0) - nb.log_prob(3.0)), 1e-14);
  EXPECT_NEAR(count_ratio(Dist(DistFamily::Poisson, 6.0), 2.0), 2.0, 1e-15);
  EXPECT_THROW(count_ratio(Dist(DistFamily::Normal, 0.0, 1.0), 1.0), InternalError);
}

}  // namespace
}  // namespace lorvane::objective::distributional
