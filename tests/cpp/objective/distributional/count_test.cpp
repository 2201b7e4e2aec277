#include "objective/distributional/count.h"

#include <gtest/gtest.h>

#include <cmath>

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

TEST(CountBlocks, RatioOfSuccessiveMasses) {
  const Dist nb(DistFamily::NegativeBinomial, 4.0, 2.5);
  EXPECT_NEAR(count_ratio(nb, 3.0), std::exp(nb.log_prob(4.0) - nb.log_prob(3.0)), 1e-14);
  EXPECT_NEAR(count_ratio(Dist(DistFamily::Poisson, 6.0), 2.0), 2.0, 1e-15);
  EXPECT_THROW(count_ratio(Dist(DistFamily::Normal, 0.0, 1.0), 1.0), InternalError);
}

}  // namespace
}  // namespace lorvane::objective::distributional
