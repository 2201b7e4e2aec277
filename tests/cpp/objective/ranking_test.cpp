/*
 * Checks the LambdaMART ranking gradients against two independent computations, then against
 * hand-worked cases, thread counts, metadata validation and the small interface calls. `Reference`
 * works in 64-bit floats and swaps rows literally, so it is compared within a tolerance and shows
 * that the formulas are right. `plain_pass` repeats the arithmetic with the same mix of 32- and
 * 64-bit steps, so it is compared by bits and fixes rounding and order of operations. Most tests
 * go through `run`, which lays out rows by query offsets and returns one gradient pair per row.
 */
#include "objective/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::objective {
namespace {

using Kind = LambdaMart::Kind;
using Pairs = std::vector<GradPair>;

// A direct LambdaMART in 64-bit floats: every pair of rows with different labels
// whose better-placed member sits among the first K positions, with the change of
// NDCG or average precision measured by actually swapping the two rows.
struct Reference {
  Kind kind;
  // Pairs count when at least one member is placed before this position; a value above the query
  // size takes in every pair.
  std::size_t top_k;

  // The label is truncated first, so 2.7 gains 2^2 - 1 = 3 and anything from 0 up to but not
  // including 1 gains 0.
  static double gain(double label) { return std::pow(2.0, std::trunc(label)) - 1.0; }

  // The measure of the ranking `at` (at[p] = row at position p).
  double measure(const std::vector<std::size_t>& at, const std::vector<float>& labels) const {
    double value = 0.0;
    double relevant = 0.0;
    for (std::size_t p = 0; p < at.size(); ++p) {
      const double label = labels[at[p]];
      if (kind == Kind::Ndcg) {
        value += gain(label) / std::log2(p + 2.0);
      } else {
        // Average precision: the running label sum is the number of relevant rows so far when
        // labels are 0 or 1. Labels 1, 0, 1 by position give 1/1 + 0 + 2/3, which the return
        // divides by 2 for 0.833.
        relevant += label;
        value += label * relevant / (p + 1.0);
      }
    }
    // The division needs a positive label sum. `query` calls this only for a pair with different
    // labels, so under binary labels at least one row is relevant.
    return kind == Kind::Ndcg ? value : value / relevant;
  }

  // Computes one query and appends its rows to `grad` and `hess`, so the caller must pass the
  // queries in row order for the results to line up with the data.
  void query(const std::vector<float>& s, const std::vector<float>& y, double weight, double normaliser,
             std::vector<double>& grad, std::vector<double>& hess) const {
    const std::size_t n = s.size();
    std::vector<std::size_t> at(n);
    std::iota(at.begin(), at.end(), 0);
    // Stable, so rows with equal scores keep their input order. The measure changes depend on
    // positions, and another order among ties would give other gradients.
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
    std::vector<std::size_t> position(n);
    for (std::size_t p = 0; p < n; ++p) position[at[p]] = p;
    double ideal = 0.0;
    if (kind == Kind::Ndcg) {
      std::vector<float> sorted = y;
      std::sort(sorted.begin(), sorted.end(), std::greater<>());
      // Only the ideal DCG is cut at K. `measure` sums over every position, so a swap that reaches
      // below K still counts in full.
      for (std::size_t p = 0; p < std::min(top_k, n); ++p) ideal += gain(sorted[p]) / std::log2(p + 2.0);
    }
    // With all scores equal, the distance division below would multiply every pair by 1 / 0.01 =
    // 100; this flag leaves it out.
    const bool spread = *std::max_element(s.begin(), s.end()) != *std::min_element(s.begin(), s.end());
    std::vector<double> g(n, 0.0), h(n, 0.0);
    double pair_sum = 0.0;
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        // The strict label comparison makes `a` the more relevant row, so each unordered pair is
        // taken once although the loops visit it twice, and equal labels give nothing.
        if (!(y[a] > y[b]) || std::min(position[a], position[b]) >= top_k) continue;
        double delta = 1.0;
        if (kind != Kind::Pairwise) {
          std::vector<std::size_t> swapped = at;
          std::swap(swapped[position[a]], swapped[position[b]]);
          delta = std::fabs(measure(swapped, y) - measure(at, y));
          // An ideal of 0 means that no label within the cut has a gain; the pair then gets weight
          // 0 instead of a division by zero.
          if (kind == Kind::Ndcg) delta = ideal == 0.0 ? 0.0 : delta / ideal;
        }
        const double d = static_cast<double>(s[a]) - s[b];
        const double lambda = spread ? delta / (std::fabs(d) + 0.01) : delta;
        // `p` is the modelled chance that `a` ranks above `b`. For equal scores and λ = 1, p = 1/2
        // gives pg = -0.5 and ph = 2 · 0.25 = 0.5; the negative gradient raises the score of `a`,
        // and `b` gets the opposite.
        const double p = 1.0 / (1.0 + std::exp(-d));
        const double pg = lambda * (p - 1.0);
        const double ph = 2.0 * lambda * std::max(p * (1.0 - p), 1e-16);
        g[a] += pg;
        g[b] -= pg;
        h[a] += ph;
        h[b] += ph;
        // `pg` is never positive, so subtracting it doubled builds a sum that is at least 0. It
        // feeds the scaling factor for the whole query and therefore has to be complete before any
        // row is scaled.
        pair_sum -= 2.0 * pg;
      }
    }
    // Dampens queries with many or strong pairs: a sum of 3 gives log2(4) / 3 = 2/3. Without pairs
    // the sum is 0 and the factor stays 1, which avoids 0 / 0.
    const double factor = pair_sum > 0.0 ? std::log2(1.0 + pair_sum) / pair_sum : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      grad.push_back(g[i] * factor * weight * normaliser);
      hess.push_back(h[i] * factor * weight * normaliser);
    }
  }
};

Pairs run(const LambdaMart& loss, const std::vector<float>& scores, const std::vector<float>& labels,
          const std::vector<std::uint64_t>* offsets = nullptr, const std::vector<float>* weights = nullptr) {
  // The cells start at (9, 9) rather than zero, so a row the loss fails to write, or adds to
  // without clearing, shows up in the comparison.
  Pairs out(scores.size(), GradPair{9.0f, 9.0f});
  const data::GroupInfo groups{offsets ? *offsets : std::vector<std::uint64_t>{}};
  // Without offsets the loss receives a null group pointer, not an empty group list.
  loss.gradient_grouped(scores, labels, weights ? Weights(*weights) : std::nullopt, offsets ? &groups : nullptr, out);
  return out;
}

TEST(LambdaMart, MatchesDirectComputation) {
  Rng rng(11);
  for (Kind kind : {Kind::Pairwise, Kind::Ndcg, Kind::Map}) {
    for (std::size_t top_k : {1u, 3u, 100u}) {
      std::vector<float> scores, labels, weights;
      std::vector<std::uint64_t> offsets = {0};
      std::vector<float> query_weights;
      for (int q = 0; q < 12; ++q) {
        const std::size_t size = 1 + rng.below(25);
        // One of 0.5, 1.5, 2.5 or 3.5, repeated below for every row of the query because weights
        // must be constant within it.
        const float w = 0.5f + static_cast<float>(rng.below(4));
        query_weights.push_back(w);
        for (std::size_t i = 0; i < size; ++i) {
          // Binary relevance for MAP, where swapping measures exactly what the
          // loss's average-precision change does; graded labels up to 31 else.
          const bool top_gain = kind == Kind::Ndcg && rng.below(40) == 0;
          labels.push_back(kind == Kind::Map ? static_cast<float>(rng.below(2))
                                             : (top_gain ? 31.0f : static_cast<float>(rng.below(5))));
          // Query 3 has all scores equal, which exercises the path without the distance division.
          scores.push_back(q == 3 ? 0.25f : static_cast<float>(rng.next_f64() * 4.0 - 2.0));
          weights.push_back(w);
        }
        offsets.push_back(scores.size());
      }
      const LambdaMart loss(top_k, kind);
      const Pairs got = run(loss, scores, labels, &offsets, &weights);

      const Reference reference{kind, top_k};
      // Number of queries over the sum of their weights, counted once per query and not per row,
      // so long queries do not pull the normaliser towards their own weight.
      const double normaliser =
          query_weights.size() / std::accumulate(query_weights.begin(), query_weights.end(), 0.0);
      std::vector<double> grad, hess;
      for (std::size_t q = 0; q + 1 < offsets.size(); ++q) {
        const std::vector<float> s(scores.begin() + offsets[q], scores.begin() + offsets[q + 1]);
        const std::vector<float> y(labels.begin() + offsets[q], labels.begin() + offsets[q + 1]);
        reference.query(s, y, query_weights[q], normaliser, grad, hess);
      }
      for (std::size_t i = 0; i < scores.size(); ++i) {
        // The relative part allows for 32-bit rounding against the 64-bit reference; the absolute
        // part covers gradients that cancel to almost nothing, where a relative bound alone would
        // be too tight.
        EXPECT_NEAR(got[i].grad, grad[i], 2e-5 * std::fabs(grad[i]) + 1e-7)
            << loss.name() << " K " << top_k << " row " << i;
        EXPECT_NEAR(got[i].hess, hess[i], 2e-5 * std::fabs(hess[i]) + 1e-7)
            << loss.name() << " K " << top_k << " row " << i;
      }
    }
  }
}

TEST(LambdaMart, EqualScoresGiveBareMeasureChanges) {
  // p = 1/2: each pair contributes grad -λ/2 and hess λ/2, then the factor
  // log2(1 + T)/T with T = Σ λ.
  const LambdaMart loss(32, Kind::Pairwise);
  const Pairs out = run(loss, {0, 0, 0}, {2, 0, 1});
  // The factor is log2(4) / 3 = 2/3. Row 0 collects -1/2 twice, so its gradient is -2/3, and each
  // row's hessian is 1/2 + 1/2 before scaling.
  const double t = 3.0;  // three pairs of λ = 1
  const float factor = static_cast<float>(std::log2(1.0 + t) / t);
  // Row 0 wins both its pairs, row 1 loses both, row 2 wins one and loses one.
  EXPECT_EQ(out[0], (GradPair{-1.0f * factor, 1.0f * factor}));
  EXPECT_EQ(out[1], (GradPair{1.0f * factor, 1.0f * factor}));
  EXPECT_EQ(out[2], (GradPair{0.0f, 1.0f * factor}));
}

TEST(LambdaMart, QueriesWithoutPairsStayZero) {
  const std::vector<std::uint64_t> offsets = {0, 1, 4, 7};
  for (Kind kind : {Kind::Pairwise, Kind::Ndcg, Kind::Map}) {
    // A single row, equal labels, and (for NDCG) labels below 1 whose gains are 0.
    const Pairs out = run(LambdaMart(32, kind), {1, 0.5f, 2, -1, 3, 1, 2}, {1, 2, 2, 2, 0.5f, 0, 0.5f}, &offsets);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], GradPair{}) << i;
    // The last query has labels 0.5, 0, 0.5. They differ, so the other two kinds do form pairs
    // there; only NDCG, whose gains are all 0, must leave zeros.
    if (kind == Kind::Ndcg) {
      for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(out[i], GradPair{}) << i;
    }
  }
}

TEST(LambdaMart, QueryWeightsAreNormalised) {
  const LambdaMart loss(32, Kind::Ndcg);
  const std::vector<float> scores = {0.3f, -1.0f, 0.8f, 0.1f, 0.4f, -0.2f};
  const std::vector<float> labels = {1, 0, 3, 2, 0, 1};
  const std::vector<std::uint64_t> one = {0, 3};
  const std::vector<float> twos = {2, 2, 2};
  const std::vector<float> first(scores.begin(), scores.begin() + 3), first_labels(labels.begin(), labels.begin() + 3);
  // A single query of weight 2 has the normaliser 1/2, so the weight cancels and the result equals
  // the unweighted run exactly.
  EXPECT_EQ(run(loss, first, first_labels, &one, &twos), run(loss, first, first_labels));

  const std::vector<std::uint64_t> two = {0, 3, 6};
  const std::vector<float> weights = {1, 1, 1, 3, 3, 3};
  const Pairs plain = run(loss, scores, labels, &two);
  const Pairs weighted = run(loss, scores, labels, &two, &weights);
  for (std::size_t i = 0; i < 6; ++i) {
    const float scale = i < 3 ? 0.5f : 1.5f;  // ν = 2/4, times the query's weight
    EXPECT_FLOAT_EQ(weighted[i].grad, plain[i].grad * scale);
    EXPECT_FLOAT_EQ(weighted[i].hess, plain[i].hess * scale);
  }
}

TEST(LambdaMart, UngroupedIsOneQuery) {
  const LambdaMart loss(32, Kind::Map);
  const std::vector<float> scores = {0.3f, -1.0f, 0.8f, 0.1f};
  const std::vector<float> labels = {1, 0, 1, 0};
  const std::vector<float> weights = {4, 1, 1, 1};
  const std::vector<std::uint64_t> whole = {0, 4};
  Pairs out(4);
  // This entry point takes no groups and treats all rows as one query, and the unequal weights
  // show that only the first row's weight is read.
  loss.gradient(scores, labels, std::span<const float>(weights), out);
  // One query weighted by its first row: w = 4 and ν = 1/4 cancel.
  EXPECT_EQ(out, run(loss, scores, labels, &whole));
}

TEST(LambdaMart, ParallelQueriesMatchSequential) {
  Rng rng(3);
  std::vector<float> scores(6000), labels(6000);
  std::vector<std::uint64_t> offsets = {0};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    scores[i] = static_cast<float>(rng.next_f64());
    labels[i] = static_cast<float>(rng.below(4));
    // Queries of 37 rows. The last boundary from this line is 5994, so the push after the loop
    // closes a final query of 6 rows and adds no empty one.
    if (i % 37 == 36) offsets.push_back(i + 1);
  }
  offsets.push_back(scores.size());
  const LambdaMart loss(8, Kind::Ndcg);
  const Pairs one = parallel::with_threads(1, [&] { return run(loss, scores, labels, &offsets); });
  const Pairs four = parallel::with_threads(4, [&] { return run(loss, scores, labels, &offsets); });
  EXPECT_EQ(one, four);
}

// The loss written as one plain pass over the pairs, in 32- and 64-bit floats
// exactly as defined: the computed gradients must equal it bit for bit, however
// the pairs are grouped, ordered or vectorised.
Pairs plain_pass(Kind kind, std::size_t top_k, const std::vector<float>& scores, const std::vector<float>& labels,
                 const std::vector<std::uint64_t>& offsets) {
  // Whole-number gains by shifting. Label 31 has its own case because shifting a 32-bit 1 that far
  // and subtracting does not fit the signed type, and the negated comparison sends NaN to 0.
  const auto gain = [](float label) {
    if (!(label >= 1.0f)) return 0.0;
    if (label >= 31.0f) return 2147483647.0;
    return static_cast<double>((std::int32_t{1} << static_cast<int>(label)) - 1);
  };
  const auto by_score = [](const std::vector<float>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    const auto key = [&](std::size_t i) {
      const auto bits = std::bit_cast<std::int32_t>(values[i]);
      // Turns the float's bits into an integer that sorts like the value: for negatives the low 31
      // bits are flipped, so -1 ranks above -2. Both zeros get key 0 and tie; otherwise -0.0 would
      // get -1. NaNs find a fixed place too, beyond the infinity of their own sign, whereas
      // comparing them as floats would break the ordering that the sort requires.
      return values[i] == 0.0f ? 0 : bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    return order;
  };
  const std::size_t queries = offsets.size() - 1;
  const float normaliser = static_cast<float>(static_cast<double>(queries) / static_cast<double>(queries));
  Pairs out(scores.size());
  for (std::size_t q = 0; q < queries; ++q) {
    const std::size_t start = offsets[q];
    const std::size_t n = offsets[q + 1] - start;
    // A lone row has no partner, so its cells keep their initial zeros.
    if (n <= 1) continue;
    const std::vector<float> s(scores.begin() + start, scores.begin() + start + n);
    const std::vector<float> y(labels.begin() + start, labels.begin() + start + n);
    GradPair* cells = out.data() + start;
    const std::vector<std::size_t> order = by_score(s);
    std::vector<double> discount(n), c(n), a(n);
    for (std::size_t p = 0; p < n; ++p) discount[p] = 1.0 / std::log2(static_cast<double>(p) + 2.0);
    const std::vector<std::size_t> ideal = by_score(y);
    double ideal_dcg = 0.0;
    for (std::size_t k = 0; k < std::min(top_k, n); ++k) ideal_dcg += gain(y[ideal[k]]) * discount[k];
    const double inverse_ideal = ideal_dcg == 0.0 ? 0.0 : 1.0 / ideal_dcg;
    double cumulative = 0.0, cumulative_rank = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      cumulative += static_cast<double>(y[order[p]]);
      cumulative_rank += static_cast<double>(y[order[p]]) / (static_cast<double>(p) + 1.0);
      // `c` holds the label sum up to each position and `a` the sum of label over one-based
      // position. Together they give the average-precision change of a swap without walking the
      // rows in between.
      c[p] = cumulative;
      a[p] = cumulative_rank;
    }
    // The order is sorted, so comparing the two ends is enough. A NaN at either end makes the
    // equality false and counts as spread.
    const bool spread = !(s[order.front()] == s[order.back()]);
    double pair_sum = 0.0;
    // `i` is the better-placed member and stops at K, and `j` starts after it, so each pair
    // appears once and has a member within the cut.
    for (std::size_t i = 0; i < std::min(top_k, n); ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::size_t upper = order[i], lower = order[j];
        if (y[upper] == y[lower]) continue;
        const bool swap = y[lower] > y[upper];
        // `h` is the row with the higher label and `l` the one with the lower, wherever they are
        // placed; `ph` and `pl` are their positions. When the pair is ranked wrongly, `h` sits at
        // `j`.
        const std::size_t h = swap ? lower : upper, l = swap ? upper : lower;
        const std::size_t ph = swap ? j : i, pl = swap ? i : j;
        const float d = s[h] - s[l];
        // The cap keeps the exponential finite in 32 bits, whose limit is near e^88.72. `fmin`
        // returns the other operand for a NaN, so a NaN difference also yields e^88.7.
        const float strength = std::exp(std::fmin(-d, 88.7f));
        double change = 1.0;
        if (kind == Kind::Ndcg) {
          // Discounted gain as ranked minus the gain after the swap; the other rows cancel out.
          // The grouping of the products decides the rounding, so it must not be rearranged.
          change = ((discount[pl] * gain(y[l]) + discount[ph] * gain(y[h])) -
                    (discount[pl] * gain(y[h]) + discount[ph] * gain(y[l]))) *
                   inverse_ideal;
        } else if (kind == Kind::Map) {
          const double i1 = static_cast<double>(i) + 1.0, j1 = static_cast<double>(j) + 1.0;
          const double between = a[j - 1] - a[i];
          // Moving a relevant row from `i` to `j` loses its precision at `i`, gains that at `j`,
          // and costs each relevant row between them 1 / position. Labels 1, 1, 0 with i = 0, j =
          // 2 give 1 - 2/3 + 1/2 = 0.833, over 2 relevant rows 0.417, which matches the fall from
          // 1 to 0.583. The first branch is the reverse move and comes out negative.
          change = (y[lower] > y[upper] ? c[j] / j1 - (c[i] + 1.0) / i1 - between : c[i] / i1 - c[j] / j1 + between) /
                   c.back();
        }
        double lambda = std::fabs(change);
        if (spread) lambda = lambda / (std::fabs(static_cast<double>(d)) + 0.01);
        // The division is done in 32 bits and only then widened. Once the strength falls below
        // 2^-24 the sum rounds to 1, so p is exactly 1 and the gradient 0.
        const double p = static_cast<double>(1.0f / (strength + 1.0f));
        // Keeps the hessian above zero for such saturated pairs, where (1 - p) · p is 0.
        const double rho = std::fmax((1.0 - p) * p, 1e-16);
        const auto pg = static_cast<float>(lambda * (p - 1.0));
        const auto hess = static_cast<float>(rho * lambda * 2.0);
        cells[h].grad += pg;
        cells[h].hess += hess;
        cells[l].grad -= pg;
        cells[l].hess += hess;
        // Sums the gradient already rounded to 32 bits, not the 64-bit product, because the factor
        // depends on these exact bits.
        pair_sum = pair_sum - 2.0 * static_cast<double>(pg);
      }
    }
    const float factor = pair_sum > 0.0 ? static_cast<float>(std::log2(1.0 + pair_sum) / pair_sum) : 1.0f;
    for (std::size_t r = 0; r < n; ++r) {
      // A sum of 0 or NaN fails this test and leaves the cells unscaled.
      if (pair_sum > 0.0) {
        cells[r].grad *= factor;
        cells[r].hess *= factor;
      }
      cells[r].grad = cells[r].grad * 1.0f * normaliser;
      cells[r].hess = cells[r].hess * 1.0f * normaliser;
    }
  }
  return out;
}

// Every form of the pair computation the processor has (the widest vectors,
// AVX2 at most, the portable loop) against the plain pass, bit for bit.
void expect_plain_pass(Kind kind, std::size_t top_k, const std::vector<float>& scores,
                       const std::vector<float>& labels, const std::vector<std::uint64_t>& offsets) {
  const Pairs expected = plain_pass(kind, top_k, scores, labels, offsets);
  for (const LambdaMart::Kernels kernels :
       {LambdaMart::Kernels::Widest, LambdaMart::Kernels::UpToAvx2, LambdaMart::Kernels::Portable}) {
    const LambdaMart loss(top_k, kind, kernels);
    // The same expectation holds for one thread and four, so splitting the queries among threads
    // must not alter a bit.
    for (int threads : {1, 4}) {
      const Pairs got = parallel::with_threads(threads, [&] { return run(loss, scores, labels, &offsets); });
      std::size_t wrong = 0;
      for (std::size_t r = 0; r < scores.size() && wrong < 5; ++r) {
        // Comparing bits lets equal NaNs match, which == would reject, and tells 0.0 from -0.0,
        // which == would not.
        const bool same = std::bit_cast<std::uint64_t>(got[r]) == std::bit_cast<std::uint64_t>(expected[r]);
        wrong += same ? 0 : 1;
        EXPECT_TRUE(same) << loss.name() << " K " << top_k << " kernels " << static_cast<int>(kernels) << " row "
                          << r << ": " << got[r].grad << " " << got[r].hess << " against " << expected[r].grad << " "
                          << expected[r].hess;
      }
    }
  }
}

TEST(LambdaMart, EqualsAPlainPassBitForBit) {
  Rng rng(29);
  for (Kind kind : {Kind::Pairwise, Kind::Ndcg, Kind::Map}) {
    // The last cut exceeds the largest query of 150 rows, so every pair with different labels
    // takes part.
    for (std::size_t top_k : {1u, 5u, 32u, 1000u}) {
      std::vector<float> scores, labels;
      std::vector<std::uint64_t> offsets = {0};
      // Sizes around the blocks of four and eight and up to queries ordered by
      // the shared sort; scores with ties, signed zeros, infinities, NaNs of
      // either sign, values far apart (strengths capped at e^88.7 and below
      // 2^-24) and queries too spread for exponentials by position.
      for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 20u, 63u, 64u, 65u, 150u}) {
        // Drawn once per query. Styles 1, 4, 5 and 6 set all of its scores, styles 2, 3 and 7
        // replace only a few, and style 0 keeps the plain scores between -3 and 3.
        const std::size_t style = rng.below(8);
        for (std::size_t i = 0; i < size; ++i) {
          float score = static_cast<float>(rng.next_f64() * 6.0 - 3.0);
          if (style == 1) score = static_cast<float>(rng.below(3)) * 0.5f;
          if (style == 2 && rng.below(6) == 0) score = rng.below(2) != 0 ? 0.0f : -0.0f;
          if (style == 3 && rng.below(8) == 0) score = rng.below(2) != 0 ? 150.0f : -INFINITY;
          if (style == 4) score = 0.75f;
          if (style == 5) score = static_cast<float>(rng.next_f64() * 240.0 - 120.0);
          if (style == 6) score = static_cast<float>(rng.next_f64() * 1800.0 - 900.0);
          if (style == 7 && rng.below(8) == 0) score = rng.below(2) != 0 ? std::nanf("") : -std::nanf("");
          scores.push_back(score);
          const bool top_gain = kind == Kind::Ndcg && rng.below(30) == 0;
          labels.push_back(top_gain ? 31.0f : static_cast<float>(rng.below(kind == Kind::Map ? 2 : 5)));
        }
        offsets.push_back(scores.size());
      }
      expect_plain_pass(kind, top_k, scores, labels, offsets);
    }
  }
}

// Many queries of training-like scores: strengths next to a float midpoint
// (about one pair in 128 takes the C library's exponential), every kind of
// query size, scale and label mix, and queries ranked right by wide margins,
// whose pair sums are tiny (there the rounding of 1 + T in the scaling factor
// outweighs the order the sum is added in), still bit for bit.
TEST(LambdaMart, ManyQueriesEqualAPlainPassBitForBit) {
  Rng rng(31);
  for (Kind kind : {Kind::Pairwise, Kind::Ndcg, Kind::Map}) {
    std::vector<float> scores, labels;
    std::vector<std::uint64_t> offsets = {0};
    for (int q = 0; q < 4000; ++q) {
      const std::size_t size = 2 + rng.below(30);
      const double scale = std::array<double, 4>{0.05, 1.0, 6.0, 25.0}[rng.below(4)];
      const bool separated = rng.below(3) == 0;
      const double gap = 6.0 + 2.0 * static_cast<double>(rng.below(6));
      for (std::size_t i = 0; i < size; ++i) {
        const float label = static_cast<float>(rng.below(kind == Kind::Map ? 2 : 5));
        labels.push_back(label);
        // Labels one apart are at least 6 apart before the added noise of less than 1, so a higher
        // label still scores higher, by more than 5.
        scores.push_back(separated ? static_cast<float>(label * gap + rng.next_f64())
                                   : static_cast<float>((rng.next_f64() * 2.0 - 1.0) * scale));
      }
      offsets.push_back(scores.size());
    }
    // Queries have at most 31 rows, so a cut of 32 leaves none of their pairs out.
    expect_plain_pass(kind, 32, scores, labels, offsets);
  }
}

// The `subject: message` text of the refusal, or an empty string when the loss accepts the data.
// The info only points at the local groups and the caller's vectors, so it must not leave this
// function.
std::string refusal(const LambdaMart& loss, const std::vector<float>& labels, const std::vector<float>* weights,
                    std::vector<std::uint64_t> offsets) {
  const data::GroupInfo groups{std::move(offsets)};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  if (weights) info.weights = std::span<const float>(*weights);
  info.groups = &groups;
  info.n_rows = labels.size();
  try {
    loss.validate_info(info);
    return "";
  } catch (const LorvaneError& e) {
    return e.subject() + ": " + e.message();
  }
}

TEST(LambdaMart, ValidateInfo) {
  const std::string domain = "labels: outside the objective's valid domain";
  const LambdaMart ndcg(32, Kind::Ndcg), pairwise(32, Kind::Pairwise), map(32, Kind::Map);
  // Label 31 is the largest NDCG accepts. The other kinds do not use exponential gains and take 32
  // as well, and pairwise even lets NaN through, while negative labels are refused by all three.
  EXPECT_EQ(refusal(ndcg, {0, 31}, nullptr, {0, 2}), "");
  EXPECT_EQ(refusal(ndcg, {0, 32}, nullptr, {0, 2}), domain);
  EXPECT_EQ(refusal(ndcg, {0, std::nanf("")}, nullptr, {0, 2}), domain);
  EXPECT_EQ(refusal(pairwise, {0, 32, std::nanf("")}, nullptr, {0, 3}), "");
  EXPECT_EQ(refusal(map, {0, 32}, nullptr, {0, 2}), "");
  for (const LambdaMart* loss : {&ndcg, &pairwise, &map}) EXPECT_EQ(refusal(*loss, {0, -0.5f}, nullptr, {0, 2}), domain);
  const std::vector<float> weights = {1, 1, 2};
  EXPECT_EQ(refusal(pairwise, {0, 1, 0}, &weights, {0, 3}),
            "weights: ranking objectives require one constant weight per query group");
  EXPECT_EQ(refusal(pairwise, {0, 1, 0, 1, 1}, nullptr, {0, 2, 2, 5}),
            "group_sizes: query groups are not non-empty consecutive row ranges covering the 5 rows");
}

TEST(LambdaMart, Interface) {
  EXPECT_EQ(LambdaMart(32, Kind::Pairwise).name(), "rank:pairwise");
  EXPECT_EQ(LambdaMart(32, Kind::Ndcg).name(), "rank:ndcg");
  EXPECT_EQ(LambdaMart(32, Kind::Map).name(), "rank:map");
  EXPECT_EQ(LambdaMart(32, Kind::Pairwise).default_metric().name(), "ndcg@32");
  EXPECT_EQ(LambdaMart(32, Kind::Ndcg).default_metric().name(), "ndcg@32");
  EXPECT_EQ(LambdaMart(5, Kind::Map).default_metric().name(), "map@5");
  EXPECT_FALSE(LambdaMart(5, Kind::Map).const_hess());

  // A weight count that does not fit the rows gives one NaN initial margin.
  const std::vector<float> labels = {1, 0, 1};
  const std::vector<float> weights = {1, 1};
  const data::GroupInfo groups{{0, 3}};
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.weights = std::span<const float>(weights);
  info.groups = &groups;
  info.n_rows = 3;
  // Called without validating first, so the mismatch of two weights for three rows reaches this
  // method, which answers with NaN instead of throwing.
  const auto margins = LambdaMart(32, Kind::Ndcg).base_margins_info(info);
  ASSERT_EQ(margins.size(), 1u);
  EXPECT_TRUE(std::isnan(margins[0]));
  // At zero scores the gradients of a query cancel: the Newton step is 0 up to
  // rounding.
  info.weights.reset();
  const auto step = LambdaMart(32, Kind::Ndcg).base_margins_info(info);
  ASSERT_EQ(step.size(), 1u);
  EXPECT_NEAR(step[0], 0.0f, 1e-6f);
}

}  // namespace
}  // namespace lorvane::objective
