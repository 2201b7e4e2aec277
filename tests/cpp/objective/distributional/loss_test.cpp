/*
 * Checks the gradient pairs, start values, input checks and transforms of the distributional loss.
 * Margins and pairs are laid out row by row with one entry per parameter, so with two parameters
 * entry j of row r sits at 2r + j, and the index arithmetic relies on that. The gradient tests run
 * a small batch through gradient_of and compare with hand-computed pairs, with finite differences
 * of the log-likelihood, or with a second run that differs in weights, mode or thread count.
 */
#include "objective/distributional/loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "error.h"
#include "objective/distributional/dist.h"
#include "objective/distributional/transcendental.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective::distributional {
namespace {

using Pairs = std::vector<GradPair>;

// The output has one pair per margin and starts at the default pair, so a row the loss leaves
// untouched reads back as GradPair{}.
Pairs gradient_of(const DistLoss& loss, const std::vector<float>& margins, const std::vector<float>& labels,
                  Weights weights = std::nullopt) {
  Pairs out(margins.size());
  loss.gradient(margins, labels, weights, out);
  return out;
}

// Leaves the split direction unset, so split_gradient on such a loss returns nothing.
DistLoss make(DistFamily family, DistGradient mode = DistGradient::Fisher) {
  return DistLoss(family, mode, std::nullopt, 0);
}

// With mu = 0, sigma = e^0 = 1 and label 1, z is 1. The location gradient is mu − y = −1 and the
// log-scale gradient 1 − z² = 0. Fisher and Hessian modes agree here because the observed 2z²
// happens to equal its expected value 2; natural mode divides by the information and reports
// hessians of 1.
TEST(DistLoss, NormalRowInEveryMode) {
  const std::vector<float> margins = {0.0f, 0.0f};
  const std::vector<float> label = {1.0f};
  EXPECT_EQ(gradient_of(make(DistFamily::Normal, DistGradient::Fisher), margins, label),
            (Pairs{{-1.0f, 1.0f}, {0.0f, 2.0f}}));
  EXPECT_EQ(gradient_of(make(DistFamily::Normal, DistGradient::Hessian), margins, label),
            (Pairs{{-1.0f, 1.0f}, {0.0f, 2.0f}}));
  EXPECT_EQ(gradient_of(make(DistFamily::Normal, DistGradient::Natural), margins, label),
            (Pairs{{-1.0f, 1.0f}, {0.0f, 1.0f}}));
  for (DistGradient mode : {DistGradient::Fisher, DistGradient::Hessian})
    EXPECT_EQ(gradient_of(make(DistFamily::Poisson, mode), {0.0f}, {3.0f}), (Pairs{{-2.0f, 1.0f}}));
}

// Under Fisher scoring a normal row's location pair is (w ω (mu − y), w ω) with
// ω = min(s / sigma^2, 10): s is the weighted median of sigma^2 over the rows
// whose sigma^2 is at least 1e-4 of the label's variance (that bound when there
// are none). The hessians are the same and the gradients follow the label's
// units, whatever those units are; the log-scale pairs are untouched.
TEST(DistLoss, NormalLocationStepIsScaledByTheMedianRow) {
  struct Case {
    const char* what;
    std::vector<double> sigma, label, weight;
    std::vector<double> omega;  // the expected ω per row
  };
  // In the third case the label variance is 8/5 = 1.6, so the bound is 1.6e-4; the variances 1e-6
  // and 4e-6 fall below it, while 1 and 4 stay. In the last, 1e-4 / (5e-3)² = 4 and 1e-4 / (8e-3)²
  // = 1.5625, both under the cap.
  const Case cases[] = {
      // Median 4 (the heavier row); the first row, 16 times as precise, is capped.
      {"weighted median", {0.5, 2.0}, {2.0, -1.0}, {1.0, 3.0}, {10.0, 1.0}},
      {"no cap needed", {1.0, 2.0, 1.5}, {1.0, -1.0, 0.5}, {1.0, 1.0, 1.0}, {2.25, 0.5625, 1.0}},
      // Three rows fit their labels exactly: the median comes from the other two
      // (1, the lower of the two), not from all five, which would give 4e-6.
      {"exact rows left out",
       {1.0, 2.0, 1e-3, 1e-3, 2e-3},
       {-2.0, 2.0, 0.0, 0.0, 0.0},
       {1.0, 1.0, 1.0, 1.0, 1.0},
       {1.0, 0.25, 10.0, 10.0, 10.0}},
      // Every sigma below 1 % of the label's standard deviation (the variance is
      // 1): s is 1e-4.
      {"all rows exact", {5e-3, 8e-3}, {-1.0, 1.0}, {1.0, 1.0}, {4.0, 1.5625}},
  };
  for (const Case& c : cases) {
    // Scaling mu, sigma and label together is a change of units. ω is a ratio of variances and
    // must not move, while the residual grows by the factor.
    for (const double units : {1.0, 1000.0}) {
      const std::size_t rows = c.sigma.size();
      std::vector<float> margins, labels, weights;
      for (std::size_t r = 0; r < rows; ++r) {
        margins.push_back(static_cast<float>(0.25 * units));
        margins.push_back(static_cast<float>(std::log(c.sigma[r] * units)));
        labels.push_back(static_cast<float>(c.label[r] * units));
        weights.push_back(static_cast<float>(c.weight[r]));
      }
      const Pairs pairs = gradient_of(make(DistFamily::Normal), margins, labels, std::span<const float>(weights));
      for (std::size_t r = 0; r < rows; ++r) {
        const double w = c.weight[r];
        const double omega = c.omega[r];
        // Rebuilt from the stored float margin, not taken from the case table, so the rounding of
        // ln(sigma) does not count as an error of the loss.
        const double sigma = std::exp(static_cast<double>(margins[2 * r + 1]));
        const double residual = static_cast<double>(margins[2 * r]) - static_cast<double>(labels[r]);
        const double z = -residual / sigma;
        EXPECT_NEAR(pairs[2 * r].hess, w * omega, 1e-5 * w * omega) << c.what << " row " << r << " units " << units;
        EXPECT_NEAR(pairs[2 * r].grad, w * omega * residual, 1e-5 * std::fabs(w * omega * residual))
            << c.what << " row " << r << " units " << units;
        EXPECT_FLOAT_EQ(pairs[2 * r + 1].grad, static_cast<float>(w * (1.0 - z * z))) << c.what << " " << units;
        EXPECT_EQ(pairs[2 * r + 1].hess, static_cast<float>(w * 2.0)) << c.what << " " << units;
      }
    }
  }
}

// One row whose sigma has collapsed leaves every other row's location pair as it
// was: the scale is a median and the collapsed row's own weight is capped.
TEST(DistLoss, NormalLocationIgnoresACollapsedRow) {
  std::vector<float> margins, labels;
  for (int r = 0; r < 9; ++r) {
    // ln(sigma) runs from −0.4 to 0.4 in steps of 0.1, so the median sigma² is 1, from the row r =
    // 4.
    margins.insert(margins.end(), {0.0f, static_cast<float>(0.1 * (r - 4))});
    labels.push_back(static_cast<float>(r % 3) - 1.0f);
  }
  const Pairs before = gradient_of(make(DistFamily::Normal), margins, labels);
  // sigma = e^−30 gives a variance near 1e-26, far below 1e-4 of the label variance of 0.6, so
  // this row is left out of the median.
  margins.insert(margins.end(), {0.0f, -30.0f});
  labels.push_back(0.0f);
  const Pairs after = gradient_of(make(DistFamily::Normal), margins, labels);
  // The label variance moved, but not the median: the pairs of the nine rows are
  // unchanged, and the tenth weighs 10 median rows.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  // Index 18 is the location pair of the tenth row. Its mu equals its label, so the gradient is 0.
  EXPECT_EQ(after[18], (GradPair{0.0f, 10.0f}));
}

// −ln p(y) as a function of the margins, for finite differences.
double nll(DistFamily family, double m1, double m2, double y) {
  const std::vector<double> margins = {m1, m2};
  return -Dist::from_margins(family, margins).log_prob(y);
}

TEST(DistLoss, GradientsAndHessiansAreDerivativesOfTheLogLikelihood) {
  struct Case {
    DistFamily family;
    float m1, m2, y;
  };
  const Case cases[] = {
      {DistFamily::Normal, 0.4f, -0.3f, 1.7f},    {DistFamily::LogNormal, 0.2f, 0.5f, 3.0f},
      {DistFamily::Gamma, 1.1f, 0.7f, 2.5f},      {DistFamily::Gamma, 0.5f, 3.0f, 1.5f},
      {DistFamily::Poisson, 1.3f, 0.0f, 5.0f},    {DistFamily::NegativeBinomial, 1.5f, 0.4f, 9.0f},
      {DistFamily::NegativeBinomial, 3.0f, 2.0f, 0.0f},
  };
  // The second difference divides by h² = 1e-8, so rounding of about 1e-15 in the log-likelihood
  // grows to about 1e-7; a much smaller step would swamp the curvature. That is also why the
  // hessians get a looser bound than the gradients.
  const double h = 1e-4;
  for (const Case& c : cases) {
    const std::size_t k = param_count(c.family);
    const std::vector<float> margins = k == 1 ? std::vector<float>{c.m1} : std::vector<float>{c.m1, c.m2};
    // Hessian mode reports the derivatives of the likelihood as they are. Fisher mode would put
    // the expected curvature in the hessian and rescale the normal's location pair.
    const Pairs pairs = gradient_of(make(c.family, DistGradient::Hessian), margins, {c.y});
    const double m[2] = {c.m1, c.m2};
    // One margin moves at a time. The Poisson has k = 1, so its m2 of 0 is a filler that is never
    // varied.
    for (std::size_t j = 0; j < k; ++j) {
      double up[2] = {m[0], m[1]}, down[2] = {m[0], m[1]};
      up[j] += h;
      down[j] -= h;
      const double centre = nll(c.family, m[0], m[1], c.y);
      const double plus = nll(c.family, up[0], up[1], c.y);
      const double minus = nll(c.family, down[0], down[1], c.y);
      const double first = (plus - minus) / (2 * h);
      const double second = (plus - 2 * centre + minus) / (h * h);
      EXPECT_NEAR(pairs[j].grad, first, 1e-5 * (1 + std::fabs(first))) << json_name(c.family) << " param " << j;
      EXPECT_NEAR(pairs[j].hess, std::fmax(second, 1e-16), 1e-4 * (1 + std::fabs(second)))
          << json_name(c.family) << " param " << j;
    }
  }
}

TEST(DistLoss, NaturalGradientDividesByTheFisherInformation) {
  const std::vector<float> margins = {1.5f, 0.4f};
  const Pairs fisher_pairs = gradient_of(make(DistFamily::NegativeBinomial, DistGradient::Fisher), margins, {9.0f});
  const Pairs natural = gradient_of(make(DistFamily::NegativeBinomial, DistGradient::Natural), margins, {9.0f});
  // 0.4f is widened rather than written as 0.4, which is a different double; the exact comparison
  // of the hessians needs the input the loss had.
  const auto information = fisher(DistFamily::NegativeBinomial, std::vector<double>{1.5, static_cast<double>(0.4f)});
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(fisher_pairs[j].hess, static_cast<float>(information[j]));
    EXPECT_NEAR(natural[j].grad, fisher_pairs[j].grad / information[j], 1e-6 * std::fabs(natural[j].grad));
    EXPECT_EQ(natural[j].hess, 1.0f);
  }
}

TEST(DistLoss, WeightsScaleAndZeroWeightsSkip) {
  const DistLoss loss = make(DistFamily::Gamma);
  const std::vector<float> margins = {0.3f, 0.2f, 0.3f, 0.2f};
  // The second label is invalid for the gamma family, but its weight is 0.
  const std::vector<float> labels = {2.0f, -1.0f};
  const std::vector<float> weights = {2.5f, 0.0f};
  const Pairs weighted = gradient_of(loss, margins, labels, std::span<const float>(weights));
  // This run has no weights and so takes in the label −1 as well, but the loop reads just the
  // first row's two pairs from it.
  const Pairs plain = gradient_of(loss, margins, labels);
  for (std::size_t j = 0; j < 2; ++j) {
    EXPECT_NEAR(weighted[j].grad, 2.5f * plain[j].grad, 1e-6);
    EXPECT_NEAR(weighted[j].hess, 2.5f * plain[j].hess, 1e-6);
    EXPECT_EQ(weighted[2 + j], GradPair{});
  }
}

TEST(DistLoss, MarginsBeyondThirtyAreClamped) {
  const DistLoss loss = make(DistFamily::Poisson);
  EXPECT_EQ(gradient_of(loss, {100.0f}, {1.0f}), gradient_of(loss, {30.0f}, {1.0f}));
  std::vector<float> values = {100.0f};
  loss.pred_transform(values);
  EXPECT_EQ(values[0], static_cast<float>(std::exp(30.0)));
}

TEST(DistLoss, SplitGradient) {
  const Pairs pairs = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  const DistLoss cyclic(DistFamily::Gamma, DistGradient::Fisher, DistSplitDirection::Cyclic, 7);
  // The cyclic direction follows the round number: round 0 takes the first pair of each row (1, 3,
  // 5) and round 1 the second (2, 4, 6). A width of 1 means one pair per row is left.
  const auto round0 = cyclic.split_gradient(0, pairs);
  const auto round1 = cyclic.split_gradient(1, pairs);
  ASSERT_TRUE(round0 && round1);
  EXPECT_EQ(round0->width, 1u);
  EXPECT_EQ(round0->pairs, (Pairs{{1, 1}, {3, 3}, {5, 5}}));
  EXPECT_EQ(round1->pairs, (Pairs{{2, 2}, {4, 4}, {6, 6}}));

  const DistLoss random(DistFamily::Normal, DistGradient::Fisher, DistSplitDirection::Random, 99);
  bool saw[2] = {false, false};
  for (std::size_t round = 0; round < 16; ++round) {
    const auto reduced = random.split_gradient(round, pairs);
    ASSERT_TRUE(reduced);
    // The random direction depends on the round and the seed 99 alone, so a repeated call returns
    // the same pairs. Recomputing the hash here pins the formula: a change to it would alter which
    // parameter is picked in a round for a given seed.
    const std::size_t direction = static_cast<std::size_t>(hash_tuple({std::uint64_t{round}, 99}) % 2);
    saw[direction] = true;
    EXPECT_EQ(reduced->pairs.front(), pairs[direction]);
    EXPECT_EQ(reduced->pairs, random.split_gradient(round, pairs)->pairs);
  }
  EXPECT_TRUE(saw[0] && saw[1]);

  // No reduced gradient is returned when there is no direction to pick: a single parameter, the
  // All setting, or no setting.
  EXPECT_FALSE(DistLoss(DistFamily::Poisson, DistGradient::Fisher, DistSplitDirection::Cyclic, 1)
                   .split_gradient(0, pairs));
  EXPECT_FALSE(DistLoss(DistFamily::Normal, DistGradient::Fisher, DistSplitDirection::All, 1).split_gradient(0, pairs));
  EXPECT_FALSE(make(DistFamily::Normal).split_gradient(0, pairs));
}

TEST(DistLoss, Checks) {
  EXPECT_NO_THROW(make(DistFamily::Poisson).validate_base_score(0.5));
  // A rate needs a base score above 0, since its margin is the logarithm. NaN must fail too, which
  // a plain test for ≤ 0 would miss.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    try {
      make(DistFamily::Poisson).validate_base_score(bad);
      ADD_FAILURE() << bad;
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
      EXPECT_EQ(e.subject(), "base_score");
      EXPECT_EQ(e.message(), "is outside the objective's valid output domain");
    }
  }
  try {
    make(DistFamily::Normal).validate_base_score(0.5);
    ADD_FAILURE();
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.message(),
              "a scalar cannot set the several parameters of a `dist:*` objective; supply per-row `base_margin` "
              "instead");
  }

  struct Case {
    DistFamily family;
    float label;
    bool valid;
  };
  // −0.0 compares equal to 0, so it fails a family that needs labels above 0, while a NaN label
  // passes the check. The Poisson accepts 0 but not the slightest negative value, here −1e-30,
  // which a float can still hold.
  const Case cases[] = {
      {DistFamily::Normal, -5.0f, true},         {DistFamily::LogNormal, 0.0f, false},
      {DistFamily::Gamma, -0.0f, false},         {DistFamily::Gamma, std::nanf(""), true},
      {DistFamily::Poisson, 0.0f, true},         {DistFamily::Poisson, -1e-30f, false},
      {DistFamily::NegativeBinomial, -2.0f, false},
  };
  for (const Case& c : cases) {
    const std::vector<float> labels = {1.0f, c.label};
    data::MetaInfo info;
    info.labels = std::span<const float>(labels);
    info.n_rows = 2;
    if (c.valid) {
      EXPECT_NO_THROW(make(c.family).validate_info(info)) << json_name(c.family);
    } else {
      try {
        make(c.family).validate_info(info);
        ADD_FAILURE() << json_name(c.family);
      } catch (const LorvaneError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
        EXPECT_EQ(e.subject(), "labels");
        EXPECT_EQ(e.message(), "outside the objective's valid domain");
      }
    }
  }
  EXPECT_NO_THROW(make(DistFamily::Gamma).validate_info(data::MetaInfo{}));
}

std::vector<float> base_margins(DistFamily family, const std::vector<float>& labels,
                                const std::vector<float>* weights = nullptr) {
  // The info holds views into the vectors, so both must outlive the call.
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  if (weights) info.weights = std::span<const float>(*weights);
  info.n_rows = labels.size();
  return make(family).base_margins_info(info);
}

TEST(DistLoss, InitialMarginsAreMaximumLikelihood) {
  // Maximum likelihood divides the squared deviations by n, not n − 1, so the labels 1, 2, 3 have
  // variance 2/3.
  const auto normal = base_margins(DistFamily::Normal, {1, 2, 3});
  EXPECT_EQ(normal[0], 2.0f);
  EXPECT_EQ(normal[1], static_cast<float>(std::log(std::sqrt(2.0 / 3.0))));
  // Equal labels have no spread, so the fitted gamma shape grows without limit and stops at the
  // link's clamp of 30. The negative binomial does the same, because its best size is unbounded
  // when the variance does not exceed the mean.
  EXPECT_EQ(base_margins(DistFamily::Gamma, {4, 4, 4})[1], 30.0f);
  EXPECT_EQ(base_margins(DistFamily::NegativeBinomial, {4, 4, 4})[1], 30.0f);
  EXPECT_EQ(base_margins(DistFamily::Poisson, {1, 2, 6}), std::vector<float>{static_cast<float>(std::log(3.0))});
  EXPECT_EQ(base_margins(DistFamily::Normal, {}), (std::vector<float>{0.0f, 0.0f}));

  // scipy.stats.gamma.fit(y, floc=0): ln of the shape; weights as repeated rows.
  const auto gamma = base_margins(DistFamily::Gamma, {1, 2, 3, 7});
  // The first margin is the log of the weighted mean: ln(13/4) = 1.1787 here and, with the weights
  // below, ln(11.5/4.5) = 0.9383.
  EXPECT_NEAR(gamma[0], 1.1786549963416462, 1e-6);
  EXPECT_NEAR(gamma[1], 0.7881745578782906, 1e-5);
  const std::vector<float> weights = {1, 2, 1, 0.5f};
  const auto weighted = base_margins(DistFamily::Gamma, {1, 2, 3, 7}, &weights);
  EXPECT_NEAR(weighted[0], 0.9382696385929302, 1e-6);
  EXPECT_NEAR(weighted[1], 1.1315128583984666, 1e-5);

  // The size's score vanishes at the fitted size.
  const std::vector<float> counts = {0, 1, 1, 3, 8, 2, 0, 15};
  const auto nb = base_margins(DistFamily::NegativeBinomial, counts);
  const double mean = 30.0 / 8.0;
  EXPECT_NEAR(nb[0], std::log(mean), 1e-6);
  const auto score = [&](double size) {
    double sum = 0.0;
    for (float y : counts) sum += nb_size_score(mean, size, y);
    return sum;
  };
  // The log-likelihood rises just below the fitted size and falls just above it, so the fit is a
  // maximum, located to within 1e-3 in ln(size).
  EXPECT_GT(score(std::exp(nb[1] - 1e-3)), 0.0);
  EXPECT_LT(score(std::exp(nb[1] + 1e-3)), 0.0);
}

TEST(DistLoss, Transforms) {
  const DistLoss gamma = make(DistFamily::Gamma);
  std::vector<float> values = {2.0f, 0.0f};
  gamma.probs_to_margins(values);
  EXPECT_EQ(values[0], std::log(2.0f));
  // 0 is outside the domain of a mean and becomes NaN; a plain logarithm would give −∞.
  EXPECT_TRUE(std::isnan(values[1]));

  const DistLoss normal = make(DistFamily::Normal);
  std::vector<float> row = {-1.5f, 0.0f, 7.0f};  // the trailing partial row is left alone
  normal.pred_transform(row);
  EXPECT_EQ(row, (std::vector<float>{-1.5f, 1.0f, 7.0f}));
  normal.probs_to_margins(row);
  EXPECT_EQ(row, (std::vector<float>{-1.5f, 0.0f, 7.0f}));

  EXPECT_EQ(normal.n_outputs(), 2u);
  EXPECT_EQ(make(DistFamily::Poisson).n_outputs(), 1u);
  EXPECT_EQ(make(DistFamily::LogNormal).name(), "dist:lognormal");
  EXPECT_EQ(make(DistFamily::NegativeBinomial).default_metric(),
            metric::EvalMetric::distributional(metric::EvalMetric::Kind::Nll, DistFamily::NegativeBinomial));
}

TEST(DistLoss, ParallelGradientMatchesSequential) {
  // The negative-binomial rows in fisher and natural modes run in parallel even
  // below the driver's threshold, and their first margins reach means of about
  // 15,000, where the size's information comes from its integral.
  struct Case {
    DistFamily family;
    DistGradient mode;
    std::size_t rows;
    float mean_margin_step;
  };
  const Case cases[] = {
      {DistFamily::Gamma, DistGradient::Hessian, 20000, 0.1f},
      {DistFamily::Normal, DistGradient::Fisher, 20000, 0.1f},
      {DistFamily::NegativeBinomial, DistGradient::Fisher, 3000, 0.6f},
      {DistFamily::NegativeBinomial, DistGradient::Natural, 20000, 0.6f},
  };
  for (const Case& c : cases) {
    std::vector<float> margins(2 * c.rows), labels(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) {
      margins[2 * i] = static_cast<float>(i % 17) * c.mean_margin_step;
      margins[2 * i + 1] = static_cast<float>(i % 5) * 0.2f - 0.4f;
      // The half keeps each label above 0, as the gamma needs, and gives the negative binomial
      // labels that are not whole counts.
      labels[i] = static_cast<float>(i % 23) + 0.5f;
    }
    const DistLoss loss = make(c.family, c.mode);
    const Pairs one = parallel::with_threads(1, [&] { return gradient_of(loss, margins, labels); });
    const Pairs four = parallel::with_threads(4, [&] { return gradient_of(loss, margins, labels); });
    // Equality is exact, so no pair may depend on how the rows are shared among threads. That
    // includes the normal's median, which draws on the whole batch.
    EXPECT_EQ(one, four) << json_name(c.family) << " " << c.rows;
    if (c.mode != DistGradient::Fisher) continue;
    // 331 shares no factor with 17 or 5, so the sampled rows run through different margin pairs.
    // Just the second pair of a row is compared, because the normal's first one is rescaled by ω.
    for (std::size_t i = 0; i < c.rows; i += 331) {
      const std::vector<double> row = {margins[2 * i], margins[2 * i + 1]};
      const auto information = fisher(c.family, row);
      EXPECT_EQ(one[2 * i + 1].hess, static_cast<float>(std::fmax(information[1], 1e-16f))) << i;
    }
  }
}

}  // namespace
}  // namespace lorvane::objective::distributional
