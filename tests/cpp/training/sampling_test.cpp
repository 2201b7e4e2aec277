// Gradient-based sampling: the threshold, the keep pass, rescaling and its
// refusals.
#include "training/sampling.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"

namespace lorvane::training {
namespace {

using objective::GradPair;

// Gradients cycle through -8 to 8 and hessians through 0.25, 1.25 and 2.25, both times scale. Row
// 20 at scale 1 gets 3 - 8 = -5 and 0.25 + 2 = 2.25. No hessian is zero, so a row with a zero
// gradient still has some magnitude.
std::vector<GradPair> ramp(std::size_t n, float scale = 1.0f) {
  std::vector<GradPair> pairs(n);
  for (std::size_t r = 0; r < n; ++r) {
    pairs[r] = {scale * (static_cast<float>(r % 17) - 8.0f), scale * (0.25f + static_cast<float>(r % 3))};
  }
  return pairs;
}

bool same_state(const Rng& a, const Rng& b) {
  for (int i = 0; i < 4; ++i)
    if (a.state()[i] != b.state()[i]) return false;
  return true;
}

// No value means that no sampling took place, which differs from a sample that kept no rows.
TEST(GradientSampling, FullSampleDrawsNothing) {
  Rng rng(1);
  EXPECT_FALSE(gradient_based_sample(ramp(10), 1, rng, 1.0).has_value());
  EXPECT_TRUE(same_state(rng, Rng(1)));
}

TEST(GradientSampling, TargetZeroKeepsNothingAndAdvancesOnce) {
  Rng rng(2);
  // 10 rows at 0.05 make 0.5 of a row, which comes to a target of zero. The sample still exists,
  // with a zeroed pair for each row.
  const std::optional<GradientSample> sample = gradient_based_sample(ramp(10), 1, rng, 0.05);
  ASSERT_TRUE(sample.has_value());
  EXPECT_TRUE(sample->rows.empty());
  EXPECT_EQ(sample->gpairs, std::vector<GradPair>(10));
  Rng replay(2);
  replay.next_u64();
  EXPECT_TRUE(same_state(rng, replay));
}

TEST(GradientSampling, KeptRowsAreRescaledByTheirInclusion) {
  const std::vector<GradPair> pairs = ramp(1000);
  Rng rng(3);
  const GradientSample sample = *gradient_based_sample(pairs, 1, rng, 0.3);
  ASSERT_EQ(sample.rows.size(), sample.weights.size());
  // The target is 300 rows, but each draw decides by chance, so the count is only bounded.
  EXPECT_GT(sample.rows.size(), 200u);
  EXPECT_LT(sample.rows.size(), 400u);
  std::vector<bool> kept(1000, false);
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const std::uint32_t r = sample.rows[i];
    kept[r] = true;
    if (i > 0) {
      // Strictly rising row numbers also rule out duplicates.
      EXPECT_LT(sample.rows[i - 1], r);
    }
    const float p = sample.weights[i];
    if (p >= 1.0f) {
      EXPECT_EQ(sample.gpairs[r], pairs[r]);
    } else {
      // The reciprocal is taken first and then multiplied, as the comparison is exact and dividing
      // by p could differ in the last bit. With p = 0.25, a gradient of 2 becomes 8.
      const float q = 1.0f / p;
      EXPECT_EQ(sample.gpairs[r], (GradPair{pairs[r].grad * q, pairs[r].hess * q}));
    }
  }
  for (std::size_t r = 0; r < 1000; ++r) {
    if (!kept[r]) {
      EXPECT_EQ(sample.gpairs[r], GradPair{});
    }
  }
}

TEST(GradientSampling, AllZeroGradientsKeepNothing) {
  Rng rng(4);
  const GradientSample sample = *gradient_based_sample(std::vector<GradPair>(100), 1, rng, 0.5);
  EXPECT_TRUE(sample.rows.empty());
}

// The square of 1e30 is beyond the range of a float, so magnitudes taken directly from these pairs
// would overflow.
TEST(GradientSampling, HugeFiniteGradientsAreRescaled) {
  const std::vector<GradPair> pairs = ramp(200, 1e30f);
  Rng rng(5);
  const std::optional<GradientSample> sample = gradient_based_sample(pairs, 1, rng, 0.5);
  ASSERT_TRUE(sample.has_value());
  EXPECT_FALSE(sample->rows.empty());
  // The same sample as the same gradients at a small scale (a power-of-two
  // rescale changes no decision).
  std::vector<GradPair> small = ramp(200, 1e30f);
  // Scaling by a power of two changes only the exponent and brings 8e30 down to about 6.3, so the
  // same seed must keep the same rows.
  for (GradPair& p : small) p = {std::ldexp(p.grad, -100), std::ldexp(p.hess, -100)};
  Rng small_rng(5);
  EXPECT_EQ(gradient_based_sample(small, 1, small_rng, 0.5)->rows, sample->rows);
}

TEST(GradientSampling, NonFiniteGradientsAreRefused) {
  std::vector<GradPair> pairs = ramp(50);
  // One bad row among fifty is enough for a refusal.
  pairs[7].grad = std::numeric_limits<float>::quiet_NaN();
  Rng rng(6);
  try {
    gradient_based_sample(pairs, 1, rng, 0.5);
    FAIL() << "no error";
  } catch (const LorvaneError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid parameter `sampling_method`: `gradient_based` sampling needs finite gradients and Hessians "
                 "whose rescaled values stay finite in f32; the objective produced values that do not");
  }
}

TEST(GradientSampling, MagnitudesSumTheRowsPairs) {
  const std::vector<GradPair> pairs{{3, 0}, {4, 0}, {1, 10}, {0, 0}};
  // Two outputs per row, so the four pairs form two rows. The first gives sqrt(9 + 16) = 5; in the
  // second, the squared hessian counts a tenth: sqrt(1 + 0.1 * 100), about 3.32.
  const SamplingStatistics stats = *sampling_statistics(pairs, 2, 1, 1.0f);
  ASSERT_EQ(stats.magnitudes.size(), 2u);
  EXPECT_EQ(stats.magnitudes[0], 5.0f);
  EXPECT_EQ(stats.magnitudes[1], std::sqrt((10.0f * 10.0f) * 0.1f + 1.0f));
}

TEST(GradientSampling, IndependentOfThreads) {
  const std::vector<GradPair> pairs = ramp(50000);
  auto draw = [&](int threads) {
    return parallel::with_threads(threads, [&] {
      // The generator is made anew for each draw, so both thread counts start from the same state.
      Rng rng(7);
      return gradient_based_sample(pairs, 1, rng, 0.2)->rows;
    });
  };
  EXPECT_EQ(draw(1), draw(4));
}

}  // namespace
}  // namespace lorvane::training
