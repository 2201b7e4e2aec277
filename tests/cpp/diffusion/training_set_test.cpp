/*
 * Checks how a training set is drawn from features and targets: which random numbers are taken, in
 * what order, and where the results land in the matrix. The tests replay the generator with the
 * same seed or recover the noise from the labels, so the order of draws is part of the contract.
 * Two pieces of state pass from one build to the next, the generator and the spare normal. The
 * last test covers the dense copy of features, where absent cells must become NaN.
 */
#include "diffusion/training_set.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "diffusion/process.h"

namespace lorvane::diffusion {
namespace {

const Method kScore =
    Method::of(ScoreConfig{Sde{Sde::VarianceExploding, 0.01, 20.0}, Parameterization{}, false, TimeSampling{}});

struct Source {
  // The NaN sits in row 0 only, which lets a test tell from a built row which source row it came
  // from.
  std::vector<float> features{0.5F, NAN, 2.0F, 3.0F};  // 2 rows × 2 features
  std::vector<double> targets{1.0, -1.0};             // 2 rows × 1 output
  std::vector<std::uint8_t> types{0, 0};

  TrainingSet view(const Method& method) const { return TrainingSet{method, features, targets, types, 2, 1}; }
};

TEST(TrainingSet, NoiseEndCounts) {
  // The results fit a twentieth of the count, with halves rounded to the even neighbour and a
  // floor of 1: 50 gives 2.5 and so 2, 70 gives 3.5 and so 4, and 1 still gives 1.
  EXPECT_EQ(noise_end_count(10), 1U);
  EXPECT_EQ(noise_end_count(30), 2U);
  EXPECT_EQ(noise_end_count(50), 2U);
  EXPECT_EQ(noise_end_count(70), 4U);
  EXPECT_EQ(noise_end_count(1), 1U);
}

// All times first, then the noise row by row; the layout [x, features, t].
TEST(TrainingSet, DrawOrderAndLayout) {
  const Source source;
  Rng rng(99);
  SpareNormal spare;
  // Reversed on purpose: a build that used positions in this list instead of the row numbers it
  // holds would swap the rows.
  const std::vector<std::size_t> rows{1, 0};
  const data::DMatrix set = source.view(kScore).build(rows, 2, rng, spare);
  ASSERT_EQ(set.n_rows(), 4U);
  ASSERT_EQ(set.n_cols(), 4U);

  // A second generator with the same seed replays the draws that the build should have made.
  Rng expected_rng(99);
  SpareNormal expected_spare;
  double times[4];
  // Maps a uniform draw u onto the time range: 0 gives 1e-5, and values near 1 approach 1. The
  // four times are drawn before any noise, because mixing the two would shift the later draws.
  for (double& t : times) t = expected_rng.next_f64() * 0.99999 + 1e-5;
  const std::vector<float>& cells = set.dense()->values;
  const std::vector<float>& labels = *set.labels();
  for (std::size_t m = 0; m < 4; ++m) {
    // The list is repeated as a whole, so the source rows run 1, 0, 1, 0 and not 1, 1, 0, 0.
    const std::size_t row = rows[m % 2];
    const double noise = expected_spare.draw(expected_rng);
    const process::SdeCoefficients at = process::sde_at(kScore.score.sde, times[m]);
    EXPECT_EQ(cells[m * 4], static_cast<float>(at.alpha * source.targets[row] + at.sigma * noise));
    // The noise parameterization trains on the negated noise.
    EXPECT_EQ(labels[m], static_cast<float>(-noise));
    EXPECT_EQ(cells[m * 4 + 3], static_cast<float>(times[m]));
    EXPECT_EQ(cells[m * 4 + 1], source.features[row * 2]);
    EXPECT_EQ(std::isnan(cells[m * 4 + 2]), row == 0);
  }
  // Equal states show that the build took no extra draws, which would shift whatever is drawn
  // next.
  EXPECT_EQ(rng.state()[0], expected_rng.state()[0]);
  for (const std::uint8_t type : set.feature_types()) EXPECT_EQ(type, 0);
}

// The hold-out build continues the generator and takes the spare normal the
// training build left.
TEST(TrainingSet, SpareNormalCarriesIntoTheNextBuild) {
  const Source source;
  Rng rng(5);
  SpareNormal spare;
  const TrainingSet view = source.view(kScore);
  const std::vector<std::size_t> first{0};
  const std::vector<std::size_t> second{1};
  (void)view.build(first, 3, rng, spare);  // three normals: a spare is left
  // Normals are made in pairs, so an odd number of draws leaves one behind.
  ASSERT_TRUE(spare.full);
  // Saved now because the next build uses it up.
  const double left = spare.value;
  const data::DMatrix held = view.build(second, 1, rng, spare);
  EXPECT_EQ((*held.labels())[0], static_cast<float>(-left));
}

TEST(TrainingSet, FlowMatchingTrainsAtTheNoiseEnd) {
  const Source source;
  const Method linear = Method::of(FlowMatchingConfig{FlowPath{}, TimeSampling{}, OdeSolver::Euler});
  Rng rng(3);
  SpareNormal spare;
  const std::vector<std::size_t> rows{0, 1};
  // 2 rows × 35 repeats = 70 samples, for which noise_end_count gives 4 samples at exactly t = 1.
  const data::DMatrix set = source.view(linear).build(rows, 35, rng, spare);
  std::size_t at_one = 0;
  for (std::size_t m = 0; m < 70; ++m) {
    const float* row = set.dense()->values.data() + m * 4;
    at_one += row[3] == 1.0F ? 1 : 0;
    // The linear path: feature (1 - t)·y + t·ε, label ε − y.
    const double y = source.targets[m % 2];
    const double t = row[3];
    // The label is ε − y, so adding y back recovers the noise without replaying the generator.
    // Label and cells are floats, hence the 1e-5 tolerance.
    const double noise = static_cast<double>((*set.labels())[m]) + y;
    EXPECT_NEAR(row[0], (1 - t) * y + t * noise, 1e-5);
  }
  EXPECT_EQ(at_one, 4U);
}

TEST(TrainingSet, LogNormalTimesClampToTheGrid) {
  const Source source;
  // Means of -100 and 100 ask for noise far outside what the schedule reaches, so the times must
  // stop at the ends of the grid, 1e-5 and 1.
  for (const auto& [mean, expected] : {std::pair{-100.0, 1e-5}, std::pair{100.0, 1.0}}) {
    const Method method = Method::of(ScoreConfig{Sde{Sde::VariancePreserving, 0.1, 20.0}, Parameterization{}, true,
                                                 TimeSampling{TimeSampling::LogNoiseNormal, mean, 1.0}});
    Rng rng(1);
    SpareNormal spare;
    const std::vector<std::size_t> rows{0, 1};
    const data::DMatrix set = source.view(method).build(rows, 3, rng, spare);
    // One more column than before: the noise level feature is on and puts the log of the noise
    // scale after the time.
    ASSERT_EQ(set.n_cols(), 5U);
    for (std::size_t m = 0; m < 6; ++m) {
      const float* row = set.dense()->values.data() + m * 5;
      EXPECT_EQ(row[3], static_cast<float>(expected));
      EXPECT_EQ(row[4], static_cast<float>(std::log(process::sde_at(method.score.sde, expected).sigma)));
    }
  }
}

TEST(TrainingSet, CategoricalColumnsKeepTheirTypes) {
  Source source;
  source.types = {1, 0};
  source.features = {1.0F, 0.5F, 2.0F, 0.25F};
  Rng rng(1);
  SpareNormal spare;
  const std::vector<std::size_t> rows{0, 1};
  const data::DMatrix set = source.view(kScore).build(rows, 1, rng, spare);
  // The feature types move one place right, behind the noised target. The target and the time are
  // numeric.
  const std::vector<std::uint8_t> expected{0, 1, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(set.feature_types().begin(), set.feature_types().end()), expected);
}

TEST(TrainingSet, OversizedSetsAreRefused) {
  const Source source;
  Rng rng(1);
  SpareNormal spare;
  const std::vector<std::size_t> rows{0, 1};
  try {
    (void)source.view(kScore).build(rows, std::numeric_limits<std::size_t>::max() / 2 + 1, rng, spare);
    FAIL();
  } catch (const LorvaneError& error) {
    EXPECT_STREQ(error.what(), "invalid parameter `n_repeats`: the training set size overflows usize");
  }
}

TEST(DenseFeatures, MissingCellsBecomeNan) {
  const std::vector<float> values{1.0F, -1.0F, -1.0F, 4.0F};
  const data::DMatrix dense = data::DMatrix::from_dense_with_missing(values, 2, 2, -1.0F);
  const std::vector<float> cells = dense_features(dense);
  EXPECT_EQ(cells[0], 1.0F);
  EXPECT_TRUE(std::isnan(cells[1]) && std::isnan(cells[2]));
  EXPECT_EQ(cells[3], 4.0F);
  // Row 0 stores 7 in column 1 and row 1 stores 8 in column 0. In the dense 2 × 3 layout these are
  // cells 1 and 3, and the cells not stored must be NaN, not zero.
  const data::DMatrix sparse = data::DMatrix::from_csr({0, 1, 2}, {1, 0}, {7.0F, 8.0F}, 3);
  const std::vector<float> from_sparse = dense_features(sparse);
  EXPECT_TRUE(std::isnan(from_sparse[0]) && std::isnan(from_sparse[2]) && std::isnan(from_sparse[4]));
  EXPECT_EQ(from_sparse[1], 7.0F);
  EXPECT_EQ(from_sparse[3], 8.0F);
}

}  // namespace
}  // namespace lorvane::diffusion
