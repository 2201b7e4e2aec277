/*
 * Checks how a boosted model is cut into virtual ensemble members that share their first
 * iterations, and how the members' disagreement becomes an uncertainty estimate.
 * predict_virtual_ensembles picks K iteration counts, predicts the margins of each prefix and
 * transforms them; predict_uncertainty condenses K members into a mean, a knowledge part and,
 * where the objective allows, data and total parts. Apart from the table of counts and the prefix
 * comparison, the tests build on leaf_model, whose margins are sums that can be worked out by
 * hand. The refusal tests put several faults in one model to fix which check speaks first.
 */
#include "model/uncertainty.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "objective/objective.h"

namespace lorvane::model {
namespace {

using model::testing::error_text;
using objective::Objective;
namespace dist = objective::distributional;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Kinds are grouped by the parameters their objective takes. Multiclass is fixed at 3 classes, so
// a leaf_model built on either multi kind has to be given n_outputs 3.
ModelObjective builtin(Objective::Kind kind) {
  switch (kind) {
    case Objective::Kind::SquaredError:
    case Objective::Kind::BinaryLogistic:
      return ModelObjective::trained_with(Objective(kind, objective::RegLoss(1.0)));
    case Objective::Kind::MultiSoftmax:
    case Objective::Kind::MultiSoftprob:
      return ModelObjective::trained_with(Objective(kind, objective::Multiclass(3)));
    default:
      return ModelObjective::trained_with(Objective(kind));
  }
}

// The family decides how many outputs the model needs: the Poisson case below uses one, the
// log-rate, and the normal case two, mean and log sd.
ModelObjective distribution(dist::DistFamily family) {
  objective::DistObjective params;
  params.family = family;
  return ModelObjective::trained_with(Objective(params));
}

// A model whose iteration i holds one single-leaf tree per output with value
// leaf(i, o): every row's margins are known in closed form.
template <class Leaf>
BoostedModel leaf_model(ModelObjective objective, std::size_t n_outputs, std::size_t iterations, Leaf&& leaf) {
  BoostedModel model(std::move(objective));
  model.n_outputs = n_outputs;
  model.num_class = n_outputs > 1 ? n_outputs : 0;
  model.n_features = 2;
  // A base score of zero in margin space makes a row's margin exactly the sum of the leaves over
  // the iterations used.
  model.base_score.assign(n_outputs, 0.0f);
  std::vector<tree::RegTree> trees;
  for (std::size_t i = 0; i < iterations; ++i) {
    // Trees are stored iteration by iteration and, within one, output by output: with 3 outputs,
    // iteration 2 owns trees 6, 7 and 8. A prefix of iterations is then a prefix of this list;
    // swapping the loops would give leaves to the wrong outputs.
    for (std::size_t o = 0; o < n_outputs; ++o) trees.push_back(model::testing::leaf(leaf(i, o)));
  }
  model.set_trees(std::move(trees));
  return model;
}

// The value 0.5 has no effect, as leaf_model's trees do not split. The width of 2 has to match
// leaf_model's n_features, or prediction refuses the data.
data::DMatrix rows(std::size_t n) { return data::DMatrix::from_dense_vec(std::vector<float>(2 * n, 0.5f), n, 2); }

// --- Virtual ensembles -----------------------------------------------------------

TEST(VirtualEnsembles, IterationCounts) {
  struct Case {
    std::uint64_t effective;
    std::uint64_t count;
    std::vector<std::uint64_t> iterations;
  };
  // With T effective iterations and K members, the lists fit a stride of T / (2K) in whole
  // numbers, counted back from T: 100 and 5 give stride 10, while 11 and 5 give 11 / 10 = 1 and
  // thus 7 to 11. The last member is the full model, and the counts stay in the upper half of the
  // iterations.
  const Case cases[] = {
      {100, 5, {60, 70, 80, 90, 100}},
      {11, 5, {7, 8, 9, 10, 11}},
      {10, 5, {6, 7, 8, 9, 10}},  // exactly 2K: stride 1
      {2, 1, {2}},
      {7, 1, {7}},
  };
  for (const Case& c : cases) {
    // The function takes the member count first and the effective iterations second, the reverse
    // of the struct's order.
    EXPECT_EQ(virtual_ensemble_iterations(c.count, c.effective), c.iterations) << c.effective << ", " << c.count;
  }
}

TEST(VirtualEnsembles, MembersArePrefixModels) {
  // Stumps so that rows differ; binary:logistic so that predictions are
  // transformed.
  BoostedModel model(builtin(Objective::Kind::BinaryLogistic));
  model.n_features = 3;
  model.base_score = {0.25f};
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < 12; ++t) {
    trees.push_back(model::testing::stump(static_cast<std::uint32_t>(t % 3), 1.0f, 1.0f, -0.1f * t, 0.05f * t));
  }
  model.set_trees(std::move(trees));
  const data::DMatrix data =
      data::DMatrix::from_dense_vec({0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.2f, 0.9f, 0.7f, 0.4f, 0.6f, 0.1f}, 4, 3);

  // 12 iterations and 3 members give a stride of 12 / 6 = 2, hence prefixes of 8, 10 and 12
  // iterations.
  const VirtualEnsembles ensemble = predict_virtual_ensembles(model, data, 3);
  EXPECT_EQ(ensemble.iterations, (std::vector<std::uint64_t>{8, 10, 12}));
  EXPECT_EQ(ensemble.n_rows, 4u);
  EXPECT_EQ(ensemble.n_outputs, 1u);
  EXPECT_EQ(ensemble.width, 1u);
  // 3 members x 4 rows x 1 output. The loops below index by m * 4 + r, so a wrong size has to stop
  // the test here.
  ASSERT_EQ(ensemble.margins.size(), 12u);
  ASSERT_EQ(ensemble.predictions.size(), 12u);
  for (std::size_t m = 0; m < 3; ++m) {
    // The range is half open: a member of 8 iterations uses iterations 0 to 7.
    const Iterations prefix =
        Iterations::between(IterationBound::included(0), IterationBound::excluded(ensemble.iterations[m]));
    Margins margins = predict_margin(model, data, prefix);
    for (std::size_t r = 0; r < 4; ++r) {
      // Bits are compared rather than values: a member has to be exactly the prefix prediction,
      // without rounding from another order of summation, and even the sign of a zero counts.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(ensemble.margins[m * 4 + r]),
                std::bit_cast<std::uint32_t>(margins.values[r]));
    }
    // The margins are moved away here, so their comparison has to come first.
    const Margins transformed = transform_margins(model, std::move(margins));
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(ensemble.predictions[m * 4 + r], transformed.values[r]);
  }
}

TEST(VirtualEnsembles, BestIterationBoundsTheMembers) {
  BoostedModel model = leaf_model(builtin(Objective::Kind::SquaredError), 1, 50, [](std::size_t i, std::size_t) {
    return static_cast<float>(i);
  });
  // best_iteration is an index, so 9 leaves 10 usable iterations and a stride of 10 / 10 = 1.
  // Working from all 50 would give stride 5 and the counts 30 to 50.
  model.best_iteration = 9;
  const VirtualEnsembles ensemble = predict_virtual_ensembles(model, rows(2), 5);
  EXPECT_EQ(ensemble.iterations, (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
  // Member k's margin: 0 + 1 + ... + (count - 1).
  EXPECT_EQ(ensemble.margins, (std::vector<float>{15, 15, 21, 21, 28, 28, 36, 36, 45, 45}));
}

TEST(VirtualEnsembles, SoftmaxPacksClassIndices) {
  const BoostedModel model = leaf_model(builtin(Objective::Kind::MultiSoftmax), 3, 4,
                                        [](std::size_t i, std::size_t o) { return o == i % 3 ? 1.0f : 0.0f; });
  // Margins after 3 iterations: (1, 1, 1); after 4: (2, 1, 1).
  const VirtualEnsembles ensemble = predict_virtual_ensembles(model, rows(2), 2);
  EXPECT_EQ(ensemble.iterations, (std::vector<std::uint64_t>{3, 4}));
  // n_outputs describes the margins, three per row, while width describes the predictions, one
  // class index per row. That makes 2 x 2 x 3 = 12 margins but 2 x 2 = 4 predictions.
  EXPECT_EQ(ensemble.n_outputs, 3u);
  EXPECT_EQ(ensemble.width, 1u);
  EXPECT_EQ(ensemble.margins, (std::vector<float>{1, 1, 1, 1, 1, 1, 2, 1, 1, 2, 1, 1}));
  // Ties go to the later class.
  EXPECT_EQ(ensemble.predictions, (std::vector<float>{2, 2, 0, 0}));
}

TEST(VirtualEnsembles, Refusals) {
  BoostedModel model = leaf_model(builtin(Objective::Kind::SquaredError), 1, 9, [](std::size_t, std::size_t) {
    return 1.0f;
  });
  const data::DMatrix data = rows(1);

  // 5 members need 2 x 5 = 10 iterations for a stride of at least 1; with 9 the stride would be 9
  // / 10 = 0 and the members would coincide.
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(model, data, 5); }, ErrorKind::IncompatibleModel),
            "incompatible model for `virtual_ensembles_count`: 5, virtual ensembles need a model of at least 10 "
            "iterations, this one has 9");
  // Doubling 2^63 would wrap to 0 in 64 bits, a minimum that any model meets. The reported
  // requirement stops at the largest 64-bit value instead, so the count is still refused.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(model, data, huge); }, ErrorKind::IncompatibleModel),
            "incompatible model for `virtual_ensembles_count`: 9223372036854775808, virtual ensembles need a model "
            "of at least 18446744073709551615 iterations, this one has 9");
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(model, data, 0); }, ErrorKind::InvalidParameter),
            "invalid parameter `virtual_ensembles_count`: must be at least 1");
  EXPECT_EQ(predict_virtual_ensembles(model, data, 4).iterations, (std::vector<std::uint64_t>{6, 7, 8, 9}));

  // The model's own refusals come first, in this order, even for K = 0.
  BoostedModel boulevard = model.clone();
  // Each model from here on is cloned from the one before and keeps its record, so the later ones
  // carry several reasons for refusal. The expected texts show the order: linear before EBM, EBM
  // before Boulevard, and all three before K = 0.
  boulevard.boulevard = inference::BoulevardInfo{};
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(boulevard, data, 0); }, ErrorKind::IncompatibleModel),
            "incompatible model for `model`: a Boulevard model's leaves carry its average over every round, so its "
            "iteration prefixes are not the models of fewer rounds; its variance comes from "
            "`inference::BoulevardInference`");
  BoostedModel ebm = boulevard.clone();
  ebm.ebm = ebm::EbmInfo{};
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(ebm, data, 0); }, ErrorKind::IncompatibleModel),
            "incompatible model for `model`: an EBM's trees are ordered by bag, stage, and term, so its iteration "
            "prefixes are not the models of fewer rounds");
  BoostedModel linear = ebm.clone();
  linear.linear = LinearModel{{0.0f, 0.0f}, {0.0f}};
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(linear, data, 0); }, ErrorKind::IncompatibleModel),
            "incompatible model for `model`: gblinear models have no boosting iterations to form virtual ensembles "
            "from");

  // Errors of the margin prediction pass through.
  EXPECT_EQ(error_text([&] { predict_virtual_ensembles(model, data::DMatrix::from_dense_vec({1.0f}, 1, 1), 2); },
                       ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction feature count (expected 2, got 1)");
}

// --- Uncertainty -----------------------------------------------------------------

void expect_array(const UncertaintyArray& array, std::size_t n_rows, std::size_t width,
                  const std::vector<double>& expected, double tolerance, const char* what) {
  EXPECT_EQ(array.n_rows, n_rows) << what;
  EXPECT_EQ(array.width, width) << what;
  // A failed ASSERT leaves this helper but not the calling test; it keeps the loop from reading
  // past a shorter array.
  ASSERT_EQ(array.values.size(), expected.size()) << what;
  // A tolerance of 0 demands equality. A NaN result fails at any tolerance, so a test that expects
  // NaN has to check it separately.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(array.values[i], expected[i], tolerance) << what << i;
}

TEST(Uncertainty, RegressionSpreadsTheTransformedPredictions) {
  // Iteration i adds i: with K = 2 over 4 iterations the members' margins
  // are 3 (iterations 0..2) and 6 (0..3).
  auto leaf = [](std::size_t i, std::size_t) { return static_cast<float>(i); };
  const Uncertainty squared = predict_uncertainty(leaf_model(builtin(Objective::Kind::SquaredError), 1, 4, leaf),
                                                  rows(2), 2);
  // Mean (3 + 6) / 2 = 4.5, variance (1.5^2 + 1.5^2) / 2 = 2.25. These numbers are exact in
  // binary, so no tolerance is needed.
  expect_array(squared.mean, 2, 1, {4.5, 4.5}, 0.0, "mean");
  expect_array(squared.knowledge, 2, 1, {2.25, 2.25}, 0.0, "knowledge");  // divisor K, not K - 1
  // Squared error predicts a point without a spread of its own, so data and total stay unset
  // rather than zero.
  EXPECT_FALSE(squared.data.has_value());
  EXPECT_FALSE(squared.total.has_value());

  const Uncertainty poisson = predict_uncertainty(leaf_model(builtin(Objective::Kind::CountPoisson), 1, 4, leaf),
                                                  rows(1), 2);
  // The spread of exp(margin), in 32 bits as the transform leaves it.
  const double a = std::exp(3.0f);
  // std::exp of a float returns a float, which is widened afterwards. A reference computed in
  // double could differ by more than the relative tolerance of 1e-9.
  const double b = std::exp(6.0f);
  const double mean = (a + b) / 2.0;
  expect_array(poisson.mean, 1, 1, {mean}, 1e-9 * mean, "poisson mean");
  // A variance is in squared units, so its tolerance scales with mean * mean.
  expect_array(poisson.knowledge, 1, 1, {((a - mean) * (a - mean) + (b - mean) * (b - mean)) / 2.0},
               1e-9 * mean * mean, "poisson knowledge");
}

TEST(Uncertainty, BinaryEntropies) {
  // Every member's margin 0.
  const BoostedModel zero = leaf_model(builtin(Objective::Kind::BinaryLogistic), 1, 6,
                                       [](std::size_t, std::size_t) { return 0.0f; });
  // Every member predicts p = 0.5, which has the largest entropy two classes allow, ln 2. Members
  // that agree leave no knowledge part, however uncertain each one is.
  const Uncertainty even = predict_uncertainty(zero, rows(2), 3);
  const double ln2 = std::log(2.0);
  expect_array(even.mean, 2, 1, {0.5, 0.5}, 0.0, "mean");
  expect_array(*even.data, 2, 1, {ln2, ln2}, 1e-15, "data");
  expect_array(*even.total, 2, 1, {ln2, ln2}, 1e-15, "total");
  expect_array(even.knowledge, 2, 1, {0.0, 0.0}, 1e-15, "knowledge");

  // Members at margins 1 and 3 (after 3 and 4 iterations): p = σ(1), σ(3).
  auto spread_leaf = [](std::size_t i, std::size_t) { return i < 2 ? 0.0f : (i == 2 ? 1.0f : 2.0f); };
  const BoostedModel spread = leaf_model(builtin(Objective::Kind::BinaryLogistic), 1, 4, spread_leaf);
  const Uncertainty u = predict_uncertainty(spread, rows(1), 2);
  // Data is the mean of the members' entropies, total the entropy of their mean probability, and
  // knowledge the difference. Here p is about 0.731 and 0.953 with mean 0.842, so total is about
  // 0.437, data 0.387 and knowledge 0.050.
  auto h = [](double p) { return -p * std::log(p) - (1 - p) * std::log(1 - p); };
  // A tolerance of 1e-12 is far finer than the spacing of floats near 1, so the probabilities have
  // to be computed in double from the margins; 32-bit transformed predictions would miss it.
  const double p1 = 1.0 / (1.0 + std::exp(-1.0));
  const double p3 = 1.0 / (1.0 + std::exp(-3.0));
  const double mean = (p1 + p3) / 2.0;
  expect_array(u.mean, 1, 1, {mean}, 1e-12, "mean");
  expect_array(*u.data, 1, 1, {(h(p1) + h(p3)) / 2.0}, 1e-12, "data");
  expect_array(*u.total, 1, 1, {h(mean)}, 1e-12, "total");
  expect_array(u.knowledge, 1, 1, {h(mean) - (h(p1) + h(p3)) / 2.0}, 1e-12, "knowledge");
  // Entropy is concave, so the mean of differing probabilities has more entropy than the members
  // have on average.
  EXPECT_GT(u.knowledge.values[0], 0.0);

  // An infinite margin: p = 1, no logarithm of 0.
  BoostedModel certain = zero.clone();
  // The base score is added to leaves of zero, so this makes every member's margin infinite. With
  // 1 - p = 0, a literal 0 * log(0) would be NaN; the term has to count as 0.
  certain.base_score = {kInf};
  const Uncertainty sure = predict_uncertainty(certain, rows(1), 3);
  expect_array(sure.mean, 1, 1, {1.0}, 0.0, "mean");
  expect_array(*sure.data, 1, 1, {0.0}, 0.0, "data");
  expect_array(*sure.total, 1, 1, {0.0}, 0.0, "total");
  expect_array(sure.knowledge, 1, 1, {0.0}, 0.0, "knowledge");

  // A NaN margin: the mean is NaN, the entropies ignore it.
  certain.base_score = {std::numeric_limits<float>::quiet_NaN()};
  const Uncertainty unknown = predict_uncertainty(certain, rows(1), 1);
  EXPECT_TRUE(std::isnan(unknown.mean.values[0]));
  EXPECT_EQ(unknown.total->values[0], 0.0);
}

TEST(Uncertainty, MulticlassEntropies) {
  // Equal margins in every member: uniform probabilities.
  const BoostedModel flat = leaf_model(builtin(Objective::Kind::MultiSoftprob), 3, 4,
                                       [](std::size_t i, std::size_t) { return 0.5f * static_cast<float>(i); });
  const Uncertainty even = predict_uncertainty(flat, rows(2), 2);
  // The mean has one column per class, while the other parts hold one number per row, as an
  // entropy sums over the classes.
  expect_array(even.mean, 2, 3, std::vector<double>(6, 1.0 / 3.0), 1e-15, "mean");
  expect_array(*even.data, 2, 1, {std::log(3.0), std::log(3.0)}, 1e-15, "data");
  expect_array(*even.total, 2, 1, {std::log(3.0), std::log(3.0)}, 1e-15, "total");
  expect_array(even.knowledge, 2, 1, {0.0, 0.0}, 1e-15, "knowledge");

  // Members (margins after 3 and 4 iterations): (1, 0, 0) and (1, 2, 0).
  const BoostedModel model = leaf_model(builtin(Objective::Kind::MultiSoftmax), 3, 4, [](std::size_t i, std::size_t o) {
    return i == 0 && o == 0 ? 1.0f : (i == 3 && o == 1 ? 2.0f : 0.0f);
  });
  // multi:softmax predicts a class index, yet the mean below has three columns: it averages
  // probabilities formed from the margins, not the packed predictions.
  const Uncertainty u = predict_uncertainty(model, rows(1), 2);
  auto softmax = [](std::vector<double> m) {
    // Subtracting the largest margin leaves the ratios unchanged and keeps exp from overflowing.
    const double top = std::max({m[0], m[1], m[2]});
    double sum = 0.0;
    for (double& x : m) sum += (x = std::exp(x - top));
    for (double& x : m) x /= sum;
    return m;
  };
  auto entropy = [](const std::vector<double>& p) {
    return -p[0] * std::log(p[0]) - p[1] * std::log(p[1]) - p[2] * std::log(p[2]);
  };
  // a is about (0.576, 0.212, 0.212) and b about (0.245, 0.665, 0.090), so the members favour
  // different classes.
  const std::vector<double> a = softmax({1, 0, 0});
  const std::vector<double> b = softmax({1, 2, 0});
  const std::vector<double> mean = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
  expect_array(u.mean, 1, 3, mean, 1e-12, "mean");
  expect_array(*u.data, 1, 1, {(entropy(a) + entropy(b)) / 2}, 1e-12, "data");
  expect_array(*u.total, 1, 1, {entropy(mean)}, 1e-12, "total");
  expect_array(u.knowledge, 1, 1, {entropy(mean) - (entropy(a) + entropy(b)) / 2}, 1e-12, "knowledge");
}

TEST(Uncertainty, DistributionsFollowTheLawOfTotalVariance) {
  // dist:poisson: log-rates 0 and log 3 → rates 1 and 3.
  const float log3 = std::log(3.0f);
  const BoostedModel poisson = leaf_model(distribution(dist::DistFamily::Poisson), 1, 4,
                                          [&](std::size_t i, std::size_t) { return i == 3 ? log3 : 0.0f; });
  // A Poisson's variance equals its rate, so data is (1 + 3) / 2 = 2, the same as the mean.
  // Knowledge is the variance of the rates 1 and 3, which is 1, and the total is 3.
  const Uncertainty p = predict_uncertainty(poisson, rows(1), 2);
  // log3 is rounded to a float, so its exponential in double misses 3 by more than 1e-12; the
  // reference has to take the same path.
  const double rate_b = std::exp(static_cast<double>(log3));
  expect_array(p.mean, 1, 1, {(1.0 + rate_b) / 2}, 1e-12, "mean");
  expect_array(*p.data, 1, 1, {(1.0 + rate_b) / 2}, 1e-12, "data");
  EXPECT_NEAR(p.total->values[0] - p.knowledge.values[0], p.data->values[0], 1e-12);

  // dist:normal: (mean, log sd) = (1, 0) and (3, log 2).
  const float log2 = std::log(2.0f);
  auto normal_leaf = [&](std::size_t i, std::size_t o) {
    if (o == 0) return i == 0 ? 1.0f : (i == 3 ? 2.0f : 0.0f);
    return i == 3 ? log2 : 0.0f;
  };
  const BoostedModel normal = leaf_model(distribution(dist::DistFamily::Normal), 2, 4, normal_leaf);
  // Knowledge is the variance of the means 1 and 3, so 1; data is the mean of the variances 1 and
  // 4, so 2.5; the total is 3.5.
  const Uncertainty n = predict_uncertainty(normal, rows(1), 2);
  const double sd_b = std::exp(static_cast<double>(log2));
  expect_array(n.mean, 1, 1, {2.0}, 1e-12, "mean");
  expect_array(n.knowledge, 1, 1, {1.0}, 1e-12, "knowledge");
  expect_array(*n.data, 1, 1, {(1.0 + sd_b * sd_b) / 2}, 1e-12, "data");
  expect_array(*n.total, 1, 1, {1.0 + (1.0 + sd_b * sd_b) / 2}, 1e-12, "total");

  // K = 1: no knowledge part, total = data.
  const Uncertainty single = predict_uncertainty(normal, rows(1), 1);
  // The single member is the full model with mean 3 and sd 2. One value has no spread, so adding
  // knowledge leaves the data part, about 4, unchanged to the last bit.
  EXPECT_EQ(single.knowledge.values[0], 0.0);
  EXPECT_EQ(single.total->values[0], single.data->values[0]);
}

TEST(Uncertainty, ResultSizesAreChecked) {
  // 2^62 rows of two outputs: one member's margins fit the address space, the
  // two members' do not. The matrix stores nothing: the refusal comes before
  // anything is allocated or read.
  const BoostedModel model = leaf_model(builtin(Objective::Kind::SquaredError), 2, 4,
                                        [](std::size_t, std::size_t) { return 0.5f; });
  // 2 members x 2^62 rows x 2 outputs is 2^64, which wraps to 0 in a 64-bit size, so an unchecked
  // product would make the result look empty.
  const data::DMatrix data(std::size_t{1} << 62, 2, data::CsrStorage{});
  EXPECT_EQ(error_text([&] { predict_uncertainty(model, data, 2); }, ErrorKind::InvalidData),
            "invalid prefix margins: the size 2 x 4611686018427387904 x 2 overflows the address space");
}

TEST(Uncertainty, Refusals) {
  const BoostedModel hinge = leaf_model(builtin(Objective::Kind::BinaryHinge), 1, 4,
                                        [](std::size_t, std::size_t) { return 0.0f; });
  BoostedModel linear_hinge = hinge.clone();
  // This model now has an unsupported objective and a linear booster, and the call adds K = 0 as a
  // third fault.
  linear_hinge.linear = LinearModel{{0.0f, 0.0f}, {0.0f}};
  // The objective is checked before anything about the ensemble.
  EXPECT_EQ(error_text([&] { predict_uncertainty(linear_hinge, rows(1), 0); }, ErrorKind::IncompatibleModel),
            "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
            "classification objectives, not `binary:hinge`");
  BoostedModel named = hinge.clone();
  // Only a name is held here, which does not tell what the margins mean; the message quotes it as
  // it stands.
  named.objective = ModelObjective::named("my:loss");
  EXPECT_EQ(error_text([&] { predict_uncertainty(named, rows(1), 2); }, ErrorKind::IncompatibleModel),
            "incompatible model for `objective`: uncertainty is defined for regression, `dist:*`, and probabilistic "
            "classification objectives, not `my:loss`");

  BoostedModel linear = linear_hinge.clone();
  // With a supported objective in place, the refusal of the virtual ensembles comes through with
  // its own text.
  linear.objective = builtin(Objective::Kind::SquaredError);
  EXPECT_EQ(error_text([&] { predict_uncertainty(linear, rows(1), 2); }, ErrorKind::IncompatibleModel),
            "incompatible model for `model`: gblinear models have no boosting iterations to form virtual ensembles "
            "from");
}

}  // namespace
}  // namespace lorvane::model
