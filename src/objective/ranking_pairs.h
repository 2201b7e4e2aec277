// The working state of one query of the LambdaMART loss (`LambdaMart`), shared
// by its portable pair loop and its vector forms.
//
// Per query: the loss orders the rows by score into a `QueryScratch` (scores,
// labels and the measure's values by position), then visits the pairs row by
// row of upper positions (`UpperRow`), each row's pair values landing in a
// `PairRow` whose sums `add_to_upper` adds in pair order. `pairs_vector` is
// the x86-64 vector form of that visit, bit for bit the portable loop's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "objective/ranking.h"

namespace lorvane::objective::ranking_pairs {

// Room after the last position for blocks of eight partners.
constexpr std::size_t kPadding = 7;

// One query's working memory, reused from query to query by a pool job. Every
// per-row array is indexed by position in the score order.
struct QueryScratch {
  std::vector<std::int32_t> keys;
  std::vector<std::size_t> order;  // position -> row of the query
  std::vector<std::size_t> ideal;  // NDCG: the rows by descending label
  std::vector<float> score;
  std::vector<float> label;
  std::vector<double> gain;            // NDCG
  std::vector<double> relevance;       // MAP: C[p]
  std::vector<double> relevance_rank;  // MAP: A[p]
  std::vector<float> grad;  // the pairs' sums so far
  std::vector<float> hess;
  // Per lower position j of the current upper position i: the pair's
  // exponent, strength, λ (the measure change before).
  std::vector<float> exponent;
  std::vector<float> strength;
  std::vector<double> lambda;
  // Two rows of pair values (see `PairRow`).
  std::vector<double> pair_twice;
  std::vector<float> pair_hess;
  std::vector<float> upper_grad;
  // The positions' scores in 64 bits, e^(S_p - c) and e^(c - S_p) (see
  // `fill_exponentials`).
  std::vector<double> score_wide;
  std::vector<double> rise;
  std::vector<double> fall;
  // Rows of strengths and λs waiting for the rest of their pairs' values.
  std::vector<float> staged_strength;
  std::vector<double> staged_lambda;
  std::vector<std::uint32_t> partner;  // the lower positions whose labels differ
};

// The change of average precision when the rows at positions i < j swap.
inline double map_change(const QueryScratch& s, std::size_t i, std::size_t j) {
  const std::vector<double>& c = s.relevance;
  const std::vector<double>& a = s.relevance_rank;
  const double i1 = static_cast<double>(i) + 1.0;
  const double j1 = static_cast<double>(j) + 1.0;
  const double between = a[j - 1] - a[i];
  const double change = s.label[j] > s.label[i] ? c[j] / j1 - (c[i] + 1.0) / i1 - between
                                                : c[i] / i1 - c[j] / j1 + between;
  return change / c.back();
}

// What every pair of one upper position i reads of it.
struct UpperRow {
  float score = 0.0f;
  float label = 0.0f;
  double discount = 0.0;  // NDCG
  double gain = 0.0;      // NDCG
  double inverse_ideal = 0.0;
  bool spread = false;  // the query's scores are not all equal
};

// Upper position i's own values.
template <LambdaMart::Kind K>
inline void set_upper(UpperRow& u, const QueryScratch& s, std::span<const double> discount, std::size_t i) {
  u.score = s.score[i];
  u.label = s.label[i];
  if constexpr (K == LambdaMart::Kind::Ndcg) {
    u.discount = discount[i];
    u.gain = s.gain[i];
  }
}

// The measure changes of the pairs (i, j), j in (i, n), into `lambda`, for the
// kinds whose change is not computed beside the pair.
template <LambdaMart::Kind K>
inline void fill_changes(QueryScratch& s, std::size_t i, std::size_t n) {
  if constexpr (K == LambdaMart::Kind::Map) {
    for (std::size_t j = i + 1; j < n; ++j) s.lambda[j] = map_change(s, i, j);
  } else if constexpr (K == LambdaMart::Kind::Pairwise) {
    std::fill(s.lambda.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.lambda.begin() + static_cast<std::ptrdiff_t>(n),
              1.0);
  }
}

// One upper position's pair values, indexed by the lower position j.
struct PairRow {
  double* pair_twice;  // 2 × the pair's gradient, in 64 bits: what the pair sum loses
  float* pair_hess;
  // What the pair adds to the upper position's gradient: `pair_grad`, or its
  // negation when the lower row is the preferred one (x - g is x + -g, and a
  // NaN is kept as it is, since subtracting it would not flip its sign).
  float* upper_grad;
};

// Adds the pairs (i, j) of `row` to position i's sums and, with `Summed`, to
// the pair sum, in pair order; pairs of equal labels add +0.
template <bool Summed = true>
inline void add_to_upper(QueryScratch& s, const PairRow& row, std::size_t i, std::size_t n, double& pair_sum) {
  float grad_i = s.grad[i];
  float hess_i = s.hess[i];
  for (std::size_t j = i + 1; j < n; ++j) {
    grad_i += row.upper_grad[j];
    hess_i += row.pair_hess[j];
    if constexpr (Summed) pair_sum = pair_sum - row.pair_twice[j];
  }
  s.grad[i] = grad_i;
  s.hess[i] = hess_i;
}

// Row `half` (0 or 1) of the pair buffers, which hold two rows of `stride`.
inline PairRow pair_row(QueryScratch& s, std::size_t half, std::size_t stride) {
  return PairRow{s.pair_twice.data() + half * stride, s.pair_hess.data() + half * stride,
                 s.upper_grad.data() + half * stride};
}

#if defined(__x86_64__)
// The pairs of the upper positions [0, upper) in AVX2 (AVX-512 when `avx512`
// and the query's scores allow the exponentials by position), equal to
// `pairs_scalar` bit for bit in every position's sums. With `summed` the pair
// sum is returned as `pairs_scalar` adds it; else that sum added in another
// order (see `scaling_from`). The caller has checked `avx2_fma_available()`
// (and `avx512_available()` for `avx512`).
template <LambdaMart::Kind K>
double pairs_vector(UpperRow u, QueryScratch& s, std::span<const double> discount, std::size_t upper, std::size_t n,
                    bool summed, bool avx512);
#endif

}  // namespace lorvane::objective::ranking_pairs
