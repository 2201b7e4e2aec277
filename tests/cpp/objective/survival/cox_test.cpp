/*
 * Checks the Cox partial-likelihood gradient, in which the size of a label is a time and its sign
 * tells an event from a censored row. Small cases are worked by hand, and larger ones compare run,
 * which calls Cox, with reference, a slow direct sum over risk sets. The sort by absolute label is
 * tested separately, because the order of tied rows changes the gradients. The last test covers
 * transforms, base scores and intercepts.
 */
#include "objective/survival/cox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <numeric>
#include <vector>

#include "error.h"
#include "objective/survival/order.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective::survival {
namespace {

using Pairs = std::vector<GradPair>;

Pairs run(const std::vector<float>& margins, const std::vector<float>& labels,
          const std::vector<float>* weights = nullptr) {
  Pairs out(labels.size());
  Cox().gradient(margins, labels, weights ? Weights(*weights) : std::nullopt, out);
  return out;
}

// The size assertion guards the indexing below, but it leaves only this helper and the calling
// test goes on.
void expect_pairs(const Pairs& got, const std::vector<double>& grad, const std::vector<double>& hess) {
  ASSERT_EQ(got.size(), grad.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].grad, static_cast<float>(grad[i])) << i;
    EXPECT_FLOAT_EQ(got[i].hess, static_cast<float>(hess[i])) << i;
  }
}

TEST(Cox, SmallCases) {
  // Margins of 0 give each row hazard 1. The event at time 1 has risk 3 and adds 1/3; the event at
  // time 3 has risk 1 and adds 1. The last row gets 4/3 - 1 = 1/3, with hessian 4/3 - (1/9 + 1) =
  // 2/9.
  expect_pairs(run({0, 0, 0}, {1, -2, 3}), {-2.0 / 3, 1.0 / 3, 1.0 / 3}, {2.0 / 9, 2.0 / 9, 2.0 / 9});
  // Tied times: a row sees the events of its group that come before it.
  expect_pairs(run({0, 0}, {2, -2}), {-0.5, 0.5}, {0.25, 0.25});
  // With the censored row first, no event has been counted when it is reached, so its pair is
  // zero. The event still has both rows at risk: 1/2 - 1 = -0.5.
  expect_pairs(run({0, 0}, {-2, 2}), {0.0, -0.5}, {0.0, 0.25});
  // A label of 0 is censored at time 0.
  expect_pairs(run({0, 0, 0}, {0, 2, -3}), {0.0, -0.5, 0.5}, {0.0, 0.25, 0.25});
  // A weight scales its own row only.
  const std::vector<float> weights = {1, 2, 1};
  // Only the middle row doubles. Had weights entered the risk sums, its neighbours would have
  // changed as well.
  expect_pairs(run({0, 0, 0}, {1, -2, 3}, &weights), {-2.0 / 3, 2.0 / 3, 1.0 / 3}, {2.0 / 9, 4.0 / 9, 2.0 / 9});
  EXPECT_TRUE(run({}, {}).empty());
}

// The Breslow partial-likelihood gradient from its definition: each row's risk
// set summed directly, in long double.
void reference(const std::vector<float>& m, const std::vector<float>& y, std::vector<double>& grad,
               std::vector<double>& hess) {
  const std::size_t n = y.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps tied times in row order, which decides the events a tied row has already seen.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return std::fabs(y[a]) < std::fabs(y[b]); });
  grad.assign(n, 0.0);
  hess.assign(n, 0.0);
  // Running sums of 1/risk and 1/risk² over the events met so far.
  long double a = 0, b = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    // Recomputed from scratch for each row, which is quadratic but never subtracts. Rows tied with
    // this one count as at risk, even those already visited.
    long double risk = 0;
    for (std::size_t j = 0; j < n; ++j)
      if (std::fabs(y[j]) >= std::fabs(y[i])) risk += std::exp(static_cast<long double>(m[j]));
    // Must come before the gradient below, since an event belongs to its own sums. A label of 0
    // fails the test and counts as censored.
    if (y[i] > 0) {
      a += 1 / risk;
      b += 1 / (risk * risk);
    }
    const long double g = std::exp(static_cast<long double>(m[i]));
    grad[i] = static_cast<double>(a * g - (y[i] > 0 ? 1 : 0));
    hess[i] = static_cast<double>(a * g - g * g * b);
  }
}

TEST(Cox, MatchesDirectRiskSets) {
  Rng rng(4);
  std::vector<float> margins(300), labels(300);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    margins[i] = static_cast<float>(rng.next_f64() * 4 - 2);
    const float time = static_cast<float>(1 + rng.below(40));  // many ties
    // About one row in three is censored.
    labels[i] = rng.below(3) == 0 ? -time : time;
  }
  std::vector<double> grad, hess;
  reference(margins, labels, grad, hess);
  const Pairs got = run(margins, labels);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // The small absolute term keeps the check meaningful where the expected value is close to
    // zero.
    EXPECT_NEAR(got[i].grad, grad[i], 1e-6 * std::fabs(grad[i]) + 1e-7) << i;
    EXPECT_NEAR(got[i].hess, hess[i], 1e-6 * std::fabs(hess[i]) + 1e-7) << i;
  }
}

TEST(Cox, RiskSetsStayPositiveAfterLargeHazardsLeave) {
  // A thousand large hazards leave the risk set before one tiny one. Taking them
  // off a running total (summed with 32-bit exponentials) leaves a rounding
  // residue of the order of 1e4, of either sign, in place of the true risk 2e-9:
  // the last row's gradient becomes about -1 instead of about 0, or flips sign.
  // Suffix sums keep every risk set exact and positive.
  std::vector<float> margins(1001, 20.0f), labels(1001);
  // These are all events, at times 1 to 7, each with hazard e^20, about 4.9e8.
  for (std::size_t i = 0; i < 1000; ++i) labels[i] = static_cast<float>(1 + i % 7);
  margins[1000] = -20.0f;
  // The latest time leaves this row alone in the final risk set, with hazard e^-20. Its own event
  // contributes hazard/risk = 1, which cancels the -1.
  labels[1000] = 100.0f;
  std::vector<double> grad, hess;
  reference(margins, labels, grad, hess);
  const Pairs got = run(margins, labels);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Stops at the first non-finite pair, before the comparisons that would only repeat the
    // failure.
    ASSERT_TRUE(std::isfinite(got[i].grad) && std::isfinite(got[i].hess)) << i;
    EXPECT_GE(got[i].hess, 0.0f) << i;
    EXPECT_NEAR(got[i].grad, grad[i], 1e-6 * std::fabs(grad[i]) + 1e-6) << i;
  }
}

TEST(Cox, AbsLabelOrder) {
  const float nan = std::nanf("");
  // By absolute value: both zeros (rows 3 and 5), both ones (1 and 4), then 3, infinity and
  // finally NaN. The sign of zero does not matter, and ties keep row order.
  const std::vector<float> labels = {3, -1, nan, -0.0f, 1, 0, -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(abs_label_order(labels),
            (std::vector<std::size_t>{3, 5, 1, 4, 0, 6, 2}));
  // At most 101 distinct absolute values among 50,000 rows, so nearly every comparison across
  // thread boundaries meets ties.
  std::vector<float> many(50'000);
  Rng rng(2);
  for (float& v : many) v = static_cast<float>(static_cast<int>(rng.below(200)) - 100);
  const auto sequential = parallel::with_threads(1, [&] { return abs_label_order(many); });
  EXPECT_EQ(parallel::with_threads(4, [&] { return abs_label_order(many); }), sequential);
  // Including the index makes the order strict, so exactly one permutation can pass.
  EXPECT_TRUE(std::is_sorted(sequential.begin(), sequential.end(), [&](std::size_t a, std::size_t b) {
    return std::fabs(many[a]) < std::fabs(many[b]) || (std::fabs(many[a]) == std::fabs(many[b]) && a < b);
  }));
}

TEST(Cox, Interface) {
  const Cox cox;
  EXPECT_EQ(cox.name(), "survival:cox");
  EXPECT_EQ(cox.default_metric().name(), "cox-nloglik");
  EXPECT_NO_THROW(cox.validate_base_score(0.5));
  // The margin is the logarithm of the score, so zero and negative scores have none, and NaN must
  // be refused too.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    try {
      cox.validate_base_score(bad);
      ADD_FAILURE() << bad;
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
      EXPECT_EQ(e.subject(), "base_score");
      EXPECT_EQ(e.message(), "is outside the objective's valid output domain");
    }
  }
  std::vector<float> values = {0.0f, 1.0f};
  cox.pred_transform(values);
  EXPECT_EQ(values, (std::vector<float>{1.0f, std::exp(1.0f)}));
  // Undoes the exponential just applied: ln(1) = 0.
  cox.probs_to_margins(values);
  EXPECT_EQ(values[0], 0.0f);

  const std::vector<float> labels = {1, -2, 3};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_rows = 3;
  EXPECT_EQ(cox.base_margins_info(info), std::vector<float>{0.0f});
  // Two weights for three rows. The mismatch shows up as a single NaN intercept and does not
  // throw.
  const std::vector<float> weights = {1, 1};
  info.weights = std::span<const float>(weights);
  const auto refused = cox.base_margins_info(info);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(std::isnan(refused[0]));
}

}  // namespace
}  // namespace lorvane::objective::survival
