/*
 * Checks the listwise ranking loss, which compares the softmax of a query's scores with targets
 * drawn from randomly perturbed gains. perturbed_gain rebuilds the noise from seed, round, query
 * and position, and reference_query uses it to compute expected pairs with plain double loops. run
 * wraps scores, labels and query offsets for the real loss. The remaining tests cover dominant
 * scores, repeatability across threads, weights, single-row queries and label validation.
 */
#include "objective/xendcg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective {
namespace {

using Pairs = std::vector<GradPair>;

// The perturbed gain of position k of query q, with the key written out step by
// step: k1 = mix64(seed + γ) ^ tag, k2 = mix64(k1 + γ) ^ iteration, ...
double perturbed_gain(std::uint64_t seed, std::uint64_t iteration, std::uint64_t q, std::size_t k, float label) {
  const std::uint64_t tag = 0x78656E646367ULL;
  const std::uint64_t k1 = mix64(seed + kGamma) ^ tag;
  const std::uint64_t k2 = mix64(k1 + kGamma) ^ iteration;
  const std::uint64_t k3 = mix64(k2 + kGamma) ^ q;
  const std::uint64_t key = mix64(k3 + kGamma);
  // Position k takes draw k + 1 of the query's stream, so its noise does not depend on the other
  // rows. The shift keeps the top 24 bits.
  const std::uint64_t u = mix64(key + (k + 1) * kGamma) >> 40;
  // The noise lies in [0, 1), so for labels of 0 or more the gain stays above zero. Label 0 gives
  // a value in (0, 1] and label 3 one in (7, 8], and the total is never zero.
  return std::exp2(static_cast<double>(label)) - static_cast<double>(u) * 0x1p-24;
}

// The listwise gradient in plain 64-bit arithmetic: a_i = p_i − t_i, then two
// more terms p_i Σ_{j≠i} (previous term_j / (1 − p_j)).
void reference_query(const std::vector<float>& s, const std::vector<float>& y, std::uint64_t seed,
                     std::uint64_t iteration, std::uint64_t q, std::vector<double>& grad, std::vector<double>& hess) {
  const std::size_t n = s.size();
  // A single row has nothing to be ranked against. Zeros are still appended so that the output
  // stays aligned with the rows of later queries.
  if (n <= 1) {
    grad.insert(grad.end(), n, 0.0);
    hess.insert(hess.end(), n, 0.0);
    return;
  }
  // Subtracting the top score makes the largest exponential exactly 1, so large scores cannot
  // overflow and z is at least 1.
  double top = -INFINITY, z = 0.0, gains = 0.0;
  for (float v : s) top = std::max(top, static_cast<double>(v));
  std::vector<double> p(n), t(n), term(n);
  // The inner assignment stores each unnormalised value while the sum builds up. The division has
  // to wait until the sum is complete.
  for (std::size_t i = 0; i < n; ++i) z += p[i] = std::exp(s[i] - top);
  for (std::size_t i = 0; i < n; ++i) gains += t[i] = perturbed_gain(seed, iteration, q, i, y[i]);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] /= z;
    t[i] /= gains;
    term[i] = p[i] - t[i];
  }
  std::vector<double> total = term;
  for (int round = 0; round < 2; ++round) {
    // A separate buffer, because every row of a round must read the previous round's terms and not
    // ones already replaced.
    std::vector<double> next(n);
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) sum += term[j] / (1.0 - p[j]);
      next[i] = p[i] * sum;
      total[i] += next[i];
    }
    term = next;
  }
  for (std::size_t i = 0; i < n; ++i) {
    grad.push_back(total[i]);
    // The hessian is the plain softmax diagonal and takes no part in the extra terms.
    hess.push_back(p[i] * (1.0 - p[i]));
  }
}

Pairs run(const Xendcg& loss, const std::vector<float>& scores, const std::vector<float>& labels,
          const std::vector<std::uint64_t>& offsets, std::size_t iteration,
          const std::vector<float>* weights = nullptr) {
  // The metadata keeps only a pointer to this object, so it has to live until the gradient call
  // returns.
  const data::GroupInfo groups{offsets};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  if (weights) info.weights = std::span<const float>(*weights);
  info.groups = &groups;
  info.n_rows = labels.size();
  // Prefilled with a value no test expects, so a row the loss forgets to write is noticed,
  // including in queries whose result is zero.
  Pairs out(scores.size(), GradPair{9, 9});
  loss.gradient_info_at(scores, info, out, iteration);
  return out;
}

TEST(Xendcg, MatchesDirectComputation) {
  Rng rng(21);
  std::vector<float> scores, labels;
  std::vector<std::uint64_t> offsets = {0};
  for (int q = 0; q < 15; ++q) {
    // Sizes run from 1 to 20, so single-row queries can occur among the larger ones.
    const std::size_t size = 1 + rng.below(20);
    for (std::size_t i = 0; i < size; ++i) {
      // Query 4 has equal scores throughout, which makes its softmax uniform.
      scores.push_back(q == 4 ? 1.0f : static_cast<float>(rng.next_f64() * 3.0));
      labels.push_back(static_cast<float>(rng.below(4)));
    }
    offsets.push_back(scores.size());
  }
  const std::uint64_t seed = 1234;
  // Round 0 and a later round, to show that the round number enters the key as the reference has
  // it.
  for (std::size_t iteration : {0u, 7u}) {
    const Pairs got = run(Xendcg(seed), scores, labels, offsets, iteration);
    std::vector<double> grad, hess;
    for (std::size_t q = 0; q + 1 < offsets.size(); ++q) {
      // The query index q is part of the noise key, so the slices must be visited with their real
      // index, not as independent queries.
      reference_query({scores.begin() + offsets[q], scores.begin() + offsets[q + 1]},
                      {labels.begin() + offsets[q], labels.begin() + offsets[q + 1]}, seed, iteration, q, grad, hess);
    }
    for (std::size_t i = 0; i < scores.size(); ++i) {
      EXPECT_NEAR(got[i].grad, grad[i], 1e-6 * std::fabs(grad[i]) + 1e-7) << "row " << i;
      EXPECT_NEAR(got[i].hess, hess[i], 1e-6 * hess[i] + 1e-9) << "row " << i;
    }
  }
}

TEST(Xendcg, EqualScoresAndDominantRows) {
  const Xendcg loss(5);
  const Pairs equal = run(loss, {2, 2, 2, 2}, {0, 1, 3, 1}, {0, 4}, 0);
  // Four equal scores give p = 1/4 each, and p(1 - p) = 3/16 whatever the labels are.
  for (const GradPair& cell : equal) EXPECT_FLOAT_EQ(cell.hess, 0.25f * 0.75f);

  // A gap of 20 leaves the lower row a complement below 2^-23: first-order form,
  // grad = p − t exactly as the targets give it.
  const Pairs dominant = run(loss, {20, 0}, {0, 1}, {0, 2}, 3);
  const double g0 = perturbed_gain(5, 3, 0, 0, 0.0f), g1 = perturbed_gain(5, 3, 0, 1, 1.0f);
  // About 2.06e-9. Using 1 - p1 for the other row keeps the two probabilities adding up to 1.
  const double p1 = std::exp(-20.0) / (1.0 + std::exp(-20.0));
  EXPECT_FLOAT_EQ(dominant[0].grad, static_cast<float>((1.0 - p1) - g0 / (g0 + g1)));
  EXPECT_FLOAT_EQ(dominant[1].grad, static_cast<float>(p1 - g1 / (g0 + g1)));
}

TEST(Xendcg, NoiseFollowsSeedAndRoundOnly) {
  std::vector<float> scores(9000), labels(9000);
  std::vector<std::uint64_t> offsets = {0};
  Rng rng(8);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    scores[i] = static_cast<float>(rng.next_f64());
    labels[i] = static_cast<float>(rng.below(3));
    // Closes a query after every 50 rows, giving 180 queries to share among threads.
    if (i % 50 == 49) offsets.push_back(i + 1);
  }
  const Xendcg loss(77);
  const Pairs one = parallel::with_threads(1, [&] { return run(loss, scores, labels, offsets, 2); });
  const Pairs four = parallel::with_threads(4, [&] { return run(loss, scores, labels, offsets, 2); });
  EXPECT_EQ(one, four);
  // A change of round, or of seed below, must alter the result, or the noise would repeat.
  EXPECT_NE(one, run(loss, scores, labels, offsets, 3));
  EXPECT_NE(one, run(Xendcg(78), scores, labels, offsets, 2));
}

TEST(Xendcg, WeightsAndSingleRows) {
  const Xendcg loss(1);
  // The first query is silenced by zero weights. The second has weight 2 but only one row, so it
  // is zero for a different reason.
  const std::vector<float> weights = {0, 0, 0, 2};
  const Pairs out = run(loss, {0.5f, 1.0f, -1.0f, 3.0f}, {1, 0, 2, 4}, {0, 3, 4}, 0, &weights);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], GradPair{}) << i;

  const std::vector<float> twos = {2, 2, 2};
  const Pairs plain = run(loss, {0.5f, 1.0f, -1.0f}, {1, 0, 2}, {0, 3}, 0);
  const Pairs doubled = run(loss, {0.5f, 1.0f, -1.0f}, {1, 0, 2}, {0, 3}, 0, &twos);
  // Doubling is exact in binary floating point, so equality is fair here. It also shows that
  // weights scale the finished pair and do not touch the noise or the softmax.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(doubled[i], (GradPair{plain[i].grad * 2, plain[i].hess * 2}));

  // Without groups everything is one query at round 0.
  Pairs ungrouped(3);
  // This overload has no groups or round to pass, so it must match offsets {0, 3} at iteration 0.
  loss.gradient(std::vector<float>{0.5f, 1.0f, -1.0f}, std::vector<float>{1, 0, 2}, std::nullopt, ungrouped);
  EXPECT_EQ(ungrouped, plain);
}

TEST(Xendcg, ValidateInfoAndInterface) {
  const Xendcg loss(0);
  const data::GroupInfo groups{{0, 2}};
  // One value for each way to fail: a fraction, one above the limit of 31, a negative number and
  // NaN. The other label is valid, so the bad one alone causes the refusal.
  for (float bad : {2.5f, 32.0f, -1.0f, std::nanf("")}) {
    const std::vector<float> labels = {1, bad};
    data::MetaInfo info;
    info.labels = std::span<const float>(labels);
    info.groups = &groups;
    info.n_rows = 2;
    try {
      loss.validate_info(info);
      ADD_FAILURE() << bad;
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.subject(), "labels");
      EXPECT_EQ(e.message(), "outside the objective's valid domain");
    }
  }
  // Both ends of the accepted range, 0 and 31.
  const std::vector<float> labels = {0, 31};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.groups = &groups;
  info.n_rows = 2;
  EXPECT_NO_THROW(loss.validate_info(info));
  EXPECT_EQ(loss.default_metric().name(), "ndcg");
  EXPECT_EQ(loss.name(), "rank:xendcg");
}

}  // namespace
}  // namespace lorvane::objective
