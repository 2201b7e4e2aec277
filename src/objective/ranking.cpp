#include "objective/ranking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "error.h"
#include "metric/order.h"
#include "objective/query.h"
#include "simd/cpu.h"
#include "simd/rounded_exp.h"
#include "total_order.h"

namespace lorvane::objective {

namespace {

// The label truncated to t, saturated at 0 and 31 outside the validated 0 to
// 31 (NaN gives 0): the exponent of its gain.
inline std::size_t gain_exponent(float label) {
  // Both comparisons fail on NaN; written as selections, without branches.
  const float low = label >= 1.0f ? label : 0.0f;
  return static_cast<std::size_t>(low <= 31.0f ? low : 31.0f);
}

// 2^t − 1 for every t, as the 32-bit integer it is defined as: 31 gives
// 2^31 − 1, which `1 << 31` in an int would overflow.
constexpr std::array<double, 32> kGains = [] {
  std::array<double, 32> gains{};
  for (std::size_t t = 0; t < gains.size(); ++t) gains[t] = static_cast<double>((std::int64_t{1} << t) - 1);
  return gains;
}();

double gain(float label) { return kGains[gain_exponent(label)]; }

// Queries up to this many rows are ordered by counting, for every row, the
// rows that go before it; longer ones by the shared stable sort. Both give the
// one stable order of the keys.
constexpr std::size_t kCountedOrderRows = 64;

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

#if defined(__x86_64__)
// `order[rank] = a` for every row a, its rank the number of rows before it:
// greater keys, and equal keys of smaller index. Eight rows a at a time
// against every row b: a row b below the eight goes before a when its key is
// at least a's, a row b above them when its key is greater, and within the
// eight both rules apply by index. `keys` holds the n keys and then INT32_MIN
// up to a multiple of 8, which no key exceeds.
__attribute__((target("avx2"))) void counted_order_avx2(const std::int32_t* keys, std::size_t n,
                                                         std::size_t* order) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) std::int32_t ranks[8];
  for (std::size_t a0 = 0; a0 < n; a0 += 8) {
    const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + a0));
    const __m256i index = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<std::int32_t>(a0)));
    const std::size_t block_end = std::min(n, a0 + 8);
    // Comparison masks count -1 each: the rows below start counted and leave
    // the count when a's key is greater.
    __m256i before = _mm256_set1_epi32(static_cast<std::int32_t>(a0));
    for (std::size_t b = 0; b < a0; ++b) {
      before = _mm256_add_epi32(before, _mm256_cmpgt_epi32(key, _mm256_set1_epi32(keys[b])));
    }
    for (std::size_t b = a0; b < block_end; ++b) {
      const __m256i other = _mm256_set1_epi32(keys[b]);
      const __m256i tied_earlier = _mm256_and_si256(
          _mm256_cmpeq_epi32(other, key), _mm256_cmpgt_epi32(index, _mm256_set1_epi32(static_cast<std::int32_t>(b))));
      before = _mm256_sub_epi32(before, _mm256_or_si256(_mm256_cmpgt_epi32(other, key), tied_earlier));
    }
    for (std::size_t b = block_end; b < n; ++b) {
      before = _mm256_sub_epi32(before, _mm256_cmpgt_epi32(_mm256_set1_epi32(keys[b]), key));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(ranks), before);
    for (std::size_t a = a0; a < block_end; ++a) order[static_cast<std::size_t>(ranks[a - a0])] = a;
  }
}
#endif

// Positions of `values` by descending value: numbers compare by value (-0
// equal to +0) and NaNs by their total-order key, equal keys in index order,
// as `metric::argsort_desc` orders them.
void order_desc(std::span<const float> values, QueryScratch& scratch, std::vector<std::size_t>& order) {
  const std::size_t n = values.size();
  if (n > kCountedOrderRows) {
    order = metric::argsort_desc(values);
    return;
  }
  std::vector<std::int32_t>& keys = scratch.keys;
  keys.assign((n + 7) / 8 * 8, std::numeric_limits<std::int32_t>::min());
  for (std::size_t i = 0; i < n; ++i) keys[i] = values[i] == 0.0f ? 0 : total_order_key(values[i]);
  order.resize(n);
#if defined(__x86_64__)
  if (simd::avx2_fma_available()) {
    counted_order_avx2(keys.data(), n, order.data());
    return;
  }
#endif
  for (std::size_t a = 0; a < n; ++a) {
    std::size_t before = 0;
    for (std::size_t b = 0; b < n; ++b) {
      before += static_cast<std::size_t>(keys[b] > keys[a]) + static_cast<std::size_t>(keys[b] == keys[a] && b < a);
    }
    order[before] = a;
  }
}

// The gains of the positions' labels into `scratch.gain`, and the ideal DCG of
// the query: the gains of its labels in descending label order against the
// first min(K, n) discounts, added in position order. Which row holds which
// label does not change that sequence of gains. Without a NaN label,
// descending labels give descending gains, so the gains come from counting the
// labels of each gain, largest first, with no sort.
double gains_and_ideal_dcg(std::span<const double> discount, std::size_t top_k, QueryScratch& scratch) {
  const std::span<const float> labels(scratch.label.data(), scratch.order.size());
  const std::size_t n = labels.size();
  const std::size_t end = std::min(top_k, n);
  double ideal = 0.0;
  std::array<std::size_t, 32> of_exponent{};  // labels by the exponent of their gain
  std::size_t top = 0;
  bool any_nan = false;
  for (std::size_t p = 0; p < n; ++p) {
    any_nan |= std::isnan(labels[p]);
    const std::size_t t = gain_exponent(labels[p]);
    scratch.gain[p] = kGains[t];
    ++of_exponent[t];
    top = std::max(top, t);
  }
  if (any_nan) {
    order_desc(labels, scratch, scratch.ideal);
    for (std::size_t k = 0; k < end; ++k) ideal += gain(labels[scratch.ideal[k]]) * discount[k];
    return ideal;
  }
  std::size_t k = 0;
  for (std::size_t t = top + 1; t-- > 0 && k < end;) {
    for (std::size_t c = of_exponent[t]; c > 0 && k < end; --c, ++k) ideal += kGains[t] * discount[k];
  }
  return ideal;
}

// 1 / log2(p + 2) for every position p below `n`: the NDCG discounts, shared by
// every query of a call, and `kPadding` entries more.
std::vector<double> discounts(std::size_t n) {
  std::vector<double> discount(n + kPadding);
  for (std::size_t p = 0; p < n; ++p) discount[p] = 1.0 / std::log2(static_cast<double>(p) + 2.0);
  return discount;
}

// The per-query weighting of one kind: the inverse ideal DCG for NDCG (with the
// position gains), cumulative relevance along the score order for MAP.
template <LambdaMart::Kind K>
double build_context(std::span<const double> discount, std::size_t top_k, QueryScratch& scratch) {
  const std::size_t n = scratch.order.size();
  if constexpr (K == LambdaMart::Kind::Ndcg) {
    scratch.gain.resize(n + kPadding);
    const double ideal = gains_and_ideal_dcg(discount, top_k, scratch);
    return ideal == 0.0 ? 0.0 : 1.0 / ideal;
  } else if constexpr (K == LambdaMart::Kind::Map) {
    scratch.relevance.resize(n);
    scratch.relevance_rank.resize(n);
    double cumulative = 0.0;
    double cumulative_rank = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      const double label = static_cast<double>(scratch.label[p]);
      cumulative += label;
      cumulative_rank += label / (static_cast<double>(p) + 1.0);
      scratch.relevance[p] = cumulative;
      scratch.relevance_rank[p] = cumulative_rank;
    }
  }
  return 0.0;
}

// The change of average precision when the rows at positions i < j swap.
double map_change(const QueryScratch& s, std::size_t i, std::size_t j) {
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

// The change of NDCG when the rows at positions i < j swap. Written for the
// preferred row h and the other l as (d_l g_l + d_h g_h) - (d_l g_h + d_h g_l):
// each sum and product is commutative, so the value does not depend on which of
// i, j is h.
inline double ndcg_change(const UpperRow& u, double discount_j, double gain_j) {
  return ((discount_j * gain_j + u.discount * u.gain) - (discount_j * u.gain + u.discount * gain_j)) *
         u.inverse_ideal;
}

// A pair's first half: the exponent min(-d, 88.7) of its strength, d being the
// preferred row's score less the other's, and its weight λ from the measure
// change.
inline void pair_head(const UpperRow& u, float score_j, float label_j, double change, float& exponent,
                      double& lambda) {
  const float d = label_j > u.label ? score_j - u.score : u.score - score_j;
  const float minus_d = -d;
  // fmin(-d, 88.7) without the call: a NaN gives 88.7 either way.
  exponent = minus_d < 88.7f ? minus_d : 88.7f;
  lambda = std::fabs(change);
  if (u.spread) lambda = lambda / (std::fabs(static_cast<double>(d)) + 0.01);
}

// A pair's second half: its gradient and hessian from its strength e^exponent.
inline void pair_tail(float strength, double lambda, float& pair_grad, float& pair_hess) {
  const double p = static_cast<double>(1.0f / (strength + 1.0f));
  const double product = (1.0 - p) * p;
  // fmax(product, 1e-16) without the call: a NaN gives 1e-16 either way.
  const double rho = product > 1e-16 ? product : 1e-16;
  pair_grad = static_cast<float>(lambda * (p - 1.0));
  pair_hess = static_cast<float>(rho * lambda * 2.0);
}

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

// The strengths e^exponent of the pairs (i, j) whose labels differ.
inline void strengths(QueryScratch& s, float label_i, std::size_t i, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t j = i + 1; j < n; ++j) {
    s.partner[count] = static_cast<std::uint32_t>(j);
    count += static_cast<std::size_t>(!(s.label[j] == label_i));
  }
  for (std::size_t t = 0; t < count; ++t) s.strength[s.partner[t]] = std::exp(s.exponent[s.partner[t]]);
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

// The pairs of the upper positions [0, upper), one pair at a time.
template <LambdaMart::Kind K>
double pairs_scalar(UpperRow u, QueryScratch& s, std::span<const double> discount, std::size_t upper,
                    std::size_t n) {
  const PairRow row = pair_row(s, 0, 0);
  double pair_sum = 0.0;
  for (std::size_t i = 0; i < upper; ++i) {
    set_upper<K>(u, s, discount, i);
    fill_changes<K>(s, i, n);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double change = K == LambdaMart::Kind::Ndcg ? ndcg_change(u, discount[j], s.gain[j]) : s.lambda[j];
      pair_head(u, s.score[j], s.label[j], change, s.exponent[j], s.lambda[j]);
    }
    strengths(s, u.label, i, n);
    for (std::size_t j = i + 1; j < n; ++j) {
      float pg = 0.0f;
      float ph = 0.0f;
      if (!(s.label[j] == u.label)) pair_tail(s.strength[j], s.lambda[j], pg, ph);
      const bool swap = s.label[j] > u.label;
      row.pair_twice[j] = 2.0 * static_cast<double>(pg);
      row.pair_hess[j] = ph;
      row.upper_grad[j] = swap && !std::isnan(pg) ? -pg : pg;
      s.grad[j] = swap ? s.grad[j] + pg : s.grad[j] - pg;
      s.hess[j] += ph;
    }
    add_to_upper(s, row, i, n, pair_sum);
  }
  return pair_sum;
}

#if defined(__x86_64__)
// The strengths of one block come from exponentials kept per position, when
// the query's scores allow them (`exponentials_usable`). With c the middle of
// the query's scores, every position p keeps e^(S_p - c) and its inverse in
// 64-bit floats; a pair's exponent x = -d, with d the preferred row's score
// less the other's rounded to 32 bits, is S_l - S_h + ε exactly, so
//   e^x = e^(S_l - c) · e^(c - S_h) · e^ε,   e^ε ≈ 1 + ε + ε²/2,
// where |ε| <= 2^-18 for the exponents taken this way (-16.7 to 88), about
// 2^-42 from e^x relative. Rounded to 32 bits that is `std::exp(x)` unless it
// lies in the band around a float midpoint, where `std::exp` decides (see
// `simd/rounded_exp.h`). Below -16.7 the strength is taken as 0: e^x is then
// below 2^-24, so 1 + e^x rounds to 1 in 32 bits whatever its last bits, and
// the strength enters only through that sum. Exponents above 88 take
// `std::exp`.
inline constexpr float kNegligibleExponent = -16.7f;
inline constexpr float kHighestProductExponent = 88.0f;
// The widest spread of scores whose exponentials e^(S - c) stay normal 64-bit
// floats.
inline constexpr double kWidestExponentialSpread = 1400.0;

// Whether the query's scores, ordered by position, allow the exponentials by
// position: all finite (NaN and infinities sort to the ends) and not too far
// apart.
inline bool exponentials_usable(const QueryScratch& s, std::size_t n) {
  const float top = s.score[0];
  const float bottom = s.score[n - 1];
  return std::isfinite(top) && std::isfinite(bottom) &&
         static_cast<double>(top) - static_cast<double>(bottom) <= kWidestExponentialSpread;
}

// Fills the positions' scores in 64 bits, e^(S_p - c) and e^(c - S_p); the
// padding repeats the last position's.
__attribute__((target("avx2,fma"))) void fill_exponentials(QueryScratch& s, std::size_t n) {
  const std::size_t size = (n + kPadding + 3) / 4 * 4;
  s.score_wide.resize(size);
  s.rise.resize(size);
  s.fall.resize(size);
  const double middle = 0.5 * (static_cast<double>(s.score[0]) + static_cast<double>(s.score[n - 1]));
  for (std::size_t p = 0; p < size; ++p) s.score_wide[p] = static_cast<double>(s.score[std::min(p, n - 1)]);
  const std::size_t computed = (n + 3) / 4 * 4;
  for (std::size_t p = 0; p < computed; p += 4) {
    const __m256d rise = simd::exp_wide4(_mm256_sub_pd(_mm256_loadu_pd(s.score_wide.data() + p), _mm256_set1_pd(middle)));
    _mm256_storeu_pd(s.rise.data() + p, rise);
    _mm256_storeu_pd(s.fall.data() + p, _mm256_div_pd(_mm256_set1_pd(1.0), rise));
  }
  std::fill(s.rise.begin() + static_cast<std::ptrdiff_t>(computed), s.rise.end(), s.rise[n - 1]);
  std::fill(s.fall.begin() + static_cast<std::ptrdiff_t>(computed), s.fall.end(), s.fall[n - 1]);
}

// The rows of pairs a query computes at once: their strengths and λs wait in
// matrices of this many values at most (or one row when a row is longer).
inline constexpr std::size_t kStagedValues = 8192;

// `pairs_scalar` four partners at a time, with the same IEEE operations per
// lane and strengths equal to `std::exp`'s: from the exponentials by position
// when `Products`, else from `simd::rounded_exp4`. Blocks run from i + 1 and
// may reach past the last position into the position arrays' padding (and the
// discounts'), whose lanes count as pairs of equal labels.
//
// A pair's values form two long chains of dependent operations (its strength,
// then its probability and sums; its λ beside them), and one block's chains
// are longer than the processor can overlap with the next few blocks. So the
// rows are computed in stages over a span of rows: first every block's
// strength and λ, kept in matrices, then row by row the rest. Within a stage
// the blocks are independent.
//
// Row i's pair values go to half i mod 2 of the pair buffers, and its sums
// (position i's and the pair sum, each a chain of dependent additions) are
// added after row i + 1's pairs are computed, beside that row's independent
// work. Row i + 1 reads and writes only positions after i + 1, so the order of
// every sum is kept.
template <LambdaMart::Kind K, bool Products, bool Summed>
__attribute__((target("avx2,fma"))) double pairs_avx2(UpperRow u, QueryScratch& s, std::span<const double> discount,
                                                      std::size_t upper, std::size_t n) {
  const __m128 cap = _mm_set1_ps(88.7f);
  const __m128 float_sign = _mm_set1_ps(-0.0f);
  const __m128 one_f = _mm_set1_ps(1.0f);
  const __m256d double_sign = _mm256_set1_pd(-0.0);
  const __m256d offset = _mm256_set1_pd(0.01);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d floor = _mm256_set1_pd(1e-16);
  const __m128 negligible_exponent = _mm_set1_ps(kNegligibleExponent);
  const __m128 highest_exponent = _mm_set1_ps(kHighestProductExponent);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i positions = _mm_set1_epi32(static_cast<std::int32_t>(n));
  const std::size_t stride = n + kPadding;
  const std::size_t span = std::max<std::size_t>(1, kStagedValues / stride);
  // Without `Summed`, the pair sum in four lanes, each in pair order.
  __m256d lane_sums = _mm256_setzero_pd();
  s.staged_strength.resize(std::min(span, upper) * stride);
  s.staged_lambda.resize(std::min(span, upper) * stride);
  double pair_sum = 0.0;
  for (std::size_t first = 0; first < upper; first += span) {
    const std::size_t last = std::min(upper, first + span);
    // The strengths and λs of rows [first, last).
    for (std::size_t i = first; i < last; ++i) {
      float* const strengths = s.staged_strength.data() + (i - first) * stride;
      double* const lambdas = s.staged_lambda.data() + (i - first) * stride;
      set_upper<K>(u, s, discount, i);
      fill_changes<K>(s, i, n);
      const __m128 score_i = _mm_set1_ps(u.score);
      const __m128 label_i = _mm_set1_ps(u.label);
      const __m256d discount_i = _mm256_set1_pd(u.discount);
      const __m256d gain_i = _mm256_set1_pd(u.gain);
      const __m256d inverse_ideal = _mm256_set1_pd(u.inverse_ideal);
      __m256d score_wide_i = _mm256_setzero_pd();
      __m256d rise_i = _mm256_setzero_pd();
      __m256d fall_i = _mm256_setzero_pd();
      if constexpr (Products) {
        score_wide_i = _mm256_set1_pd(s.score_wide[i]);
        rise_i = _mm256_set1_pd(s.rise[i]);
        fall_i = _mm256_set1_pd(s.fall[i]);
      }
      for (std::size_t j = i + 1; j < n; j += 4) {
        const __m128 score_j = _mm_loadu_ps(s.score.data() + j);
        const __m128 label_j = _mm_loadu_ps(s.label.data() + j);
        const __m128 swap = _mm_cmpgt_ps(label_j, label_i);
        const __m128 d = _mm_blendv_ps(_mm_sub_ps(score_i, score_j), _mm_sub_ps(score_j, score_i), swap);
        // minps gives its second operand when either is NaN, as `pair_head` does.
        const __m128 exponent = _mm_min_ps(_mm_xor_ps(d, float_sign), cap);
        __m256d change;
        if constexpr (K == LambdaMart::Kind::Ndcg) {
          const __m256d discount_j = _mm256_loadu_pd(discount.data() + j);
          const __m256d gain_j = _mm256_loadu_pd(s.gain.data() + j);
          const __m256d kept = _mm256_add_pd(_mm256_mul_pd(discount_j, gain_j), _mm256_mul_pd(discount_i, gain_i));
          const __m256d crossed =
              _mm256_add_pd(_mm256_mul_pd(discount_j, gain_i), _mm256_mul_pd(discount_i, gain_j));
          change = _mm256_mul_pd(_mm256_sub_pd(kept, crossed), inverse_ideal);
        } else {
          change = _mm256_loadu_pd(s.lambda.data() + j);
        }
        __m256d lambda = _mm256_andnot_pd(double_sign, change);
        if (u.spread) {
          const __m256d distance = _mm256_andnot_pd(double_sign, _mm256_cvtps_pd(d));
          lambda = _mm256_div_pd(lambda, _mm256_add_pd(distance, offset));
        }
        _mm256_storeu_pd(lambdas + j, lambda);
        const __m128i position = _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<std::int32_t>(j)));
        const __m128 counts = _mm_and_ps(_mm_cmp_ps(label_j, label_i, _CMP_NEQ_UQ),
                                         _mm_castsi128_ps(_mm_cmplt_epi32(position, positions)));
        __m128 strength;
        if constexpr (Products) {
          const __m256d swap_wide = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(swap)));
          // S_l - S_h: S_j - S_i, negated when j is the preferred row.
          const __m256d spread = _mm256_sub_pd(_mm256_loadu_pd(s.score_wide.data() + j), score_wide_i);
          const __m256d rounding = _mm256_sub_pd(_mm256_cvtps_pd(exponent),
                                                 _mm256_xor_pd(spread, _mm256_and_pd(swap_wide, double_sign)));
          const __m256d correction = _mm256_fmadd_pd(_mm256_mul_pd(rounding, half), rounding, rounding);
          const __m256d base =
              _mm256_mul_pd(_mm256_blendv_pd(_mm256_loadu_pd(s.rise.data() + j), rise_i, swap_wide),
                            _mm256_blendv_pd(fall_i, _mm256_loadu_pd(s.fall.data() + j), swap_wide));
          const __m256d value = _mm256_fmadd_pd(base, correction, base);
          const __m128 negligible = _mm_cmp_ps(exponent, negligible_exponent, _CMP_LT_OQ);
          const int regular =
              _mm_movemask_ps(_mm_andnot_ps(negligible, _mm_cmp_ps(exponent, highest_exponent, _CMP_LE_OQ)));
          const int hard =
              ((simd::near_float_midpoint(value) & regular) | (regular ^ 0xF ^ _mm_movemask_ps(negligible))) &
              _mm_movemask_ps(counts);
          strength = _mm_andnot_ps(negligible, _mm256_cvtpd_ps(value));
          if (hard != 0) [[unlikely]] strength = simd::exp_lanes(exponent, hard, strength);
        } else {
          strength = simd::rounded_exp4(exponent, counts);
        }
        _mm_storeu_ps(strengths + j, strength);
      }
    }
    // The rest of rows [first, last), in row order.
    for (std::size_t i = first; i < last; ++i) {
      const float* const strengths = s.staged_strength.data() + (i - first) * stride;
      const double* const lambdas = s.staged_lambda.data() + (i - first) * stride;
      const PairRow row = pair_row(s, i & 1, stride);
      const __m128 label_i = _mm_set1_ps(s.label[i]);
      for (std::size_t j = i + 1; j < n; j += 4) {
        const __m128 label_j = _mm_loadu_ps(s.label.data() + j);
        const __m128 swap = _mm_cmpgt_ps(label_j, label_i);
        const __m128i position = _mm_add_epi32(lanes, _mm_set1_epi32(static_cast<std::int32_t>(j)));
        const __m128 counts = _mm_and_ps(_mm_cmp_ps(label_j, label_i, _CMP_NEQ_UQ),
                                         _mm_castsi128_ps(_mm_cmplt_epi32(position, positions)));
        const __m256d p =
            _mm256_cvtps_pd(_mm_div_ps(one_f, _mm_add_ps(_mm_loadu_ps(strengths + j), one_f)));
        const __m256d product = _mm256_mul_pd(_mm256_sub_pd(one, p), p);
        // maxpd gives its second operand when either is NaN, as `pair_tail` does.
        const __m256d rho = _mm256_max_pd(product, floor);
        const __m256d lambda = _mm256_loadu_pd(lambdas + j);
        const __m128 pair_grad =
            _mm_and_ps(counts, _mm256_cvtpd_ps(_mm256_mul_pd(lambda, _mm256_sub_pd(p, one))));
        const __m128 pair_hess =
            _mm_and_ps(counts, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(rho, lambda), two)));
        const __m256d pair_grad_wide = _mm256_cvtps_pd(pair_grad);
        const __m256d pair_twice = _mm256_add_pd(pair_grad_wide, pair_grad_wide);
        if constexpr (Summed) {
          _mm256_storeu_pd(row.pair_twice + j, pair_twice);
        } else {
          lane_sums = _mm256_sub_pd(lane_sums, pair_twice);
        }
        _mm_storeu_ps(row.pair_hess + j, pair_hess);
        const __m128 flip = _mm_and_ps(swap, _mm_cmpord_ps(pair_grad, pair_grad));
        _mm_storeu_ps(row.upper_grad + j, _mm_blendv_ps(pair_grad, _mm_xor_ps(pair_grad, float_sign), flip));
        const __m128 grad_j = _mm_loadu_ps(s.grad.data() + j);
        _mm_storeu_ps(s.grad.data() + j,
                      _mm_blendv_ps(_mm_sub_ps(grad_j, pair_grad), _mm_add_ps(grad_j, pair_grad), swap));
        _mm_storeu_ps(s.hess.data() + j, _mm_add_ps(_mm_loadu_ps(s.hess.data() + j), pair_hess));
      }
      if (i > 0) add_to_upper<Summed>(s, pair_row(s, (i - 1) & 1, stride), i - 1, n, pair_sum);
    }
  }
  if (upper > 0) add_to_upper<Summed>(s, pair_row(s, (upper - 1) & 1, stride), upper - 1, n, pair_sum);
  if constexpr (!Summed) {
    alignas(32) double lanes_out[4];
    _mm256_store_pd(lanes_out, lane_sums);
    pair_sum = (lanes_out[0] + lanes_out[1]) + (lanes_out[2] + lanes_out[3]);
  }
  return pair_sum;
}

// GCC 12 takes the placeholder that its headers' unmasked AVX-512 conversions
// and maxima start from for an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// `pairs_avx2` with the exponentials by position, eight partners at a time:
// the same IEEE operations per lane, masks instead of blends.
template <LambdaMart::Kind K, bool Summed>
__attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma"))) double pairs_avx512(
    UpperRow u, QueryScratch& s, std::span<const double> discount, std::size_t upper, std::size_t n) {
  const __m256 cap = _mm256_set1_ps(88.7f);
  const __m256 float_sign = _mm256_set1_ps(-0.0f);
  const __m256 one_f = _mm256_set1_ps(1.0f);
  const __m512d double_sign = _mm512_set1_pd(-0.0);
  const __m512d offset = _mm512_set1_pd(0.01);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d half = _mm512_set1_pd(0.5);
  const __m512d floor = _mm512_set1_pd(1e-16);
  const __m256 negligible_exponent = _mm256_set1_ps(kNegligibleExponent);
  const __m256 highest_exponent = _mm256_set1_ps(kHighestProductExponent);
  // The lanes of a block from j that lie before position n.
  const auto inside = [n](std::size_t j) {
    return static_cast<__mmask8>(n - j >= 8 ? 0xFF : (1u << (n - j)) - 1);
  };
  const std::size_t stride = n + kPadding;
  const std::size_t span = std::max<std::size_t>(1, kStagedValues / stride);
  s.staged_strength.resize(std::min(span, upper) * stride);
  s.staged_lambda.resize(std::min(span, upper) * stride);
  __m512d lane_sums = _mm512_setzero_pd();
  double pair_sum = 0.0;
  for (std::size_t first = 0; first < upper; first += span) {
    const std::size_t last = std::min(upper, first + span);
    for (std::size_t i = first; i < last; ++i) {
      float* const strengths = s.staged_strength.data() + (i - first) * stride;
      double* const lambdas = s.staged_lambda.data() + (i - first) * stride;
      set_upper<K>(u, s, discount, i);
      fill_changes<K>(s, i, n);
      const __m256 score_i = _mm256_set1_ps(u.score);
      const __m256 label_i = _mm256_set1_ps(u.label);
      const __m512d discount_i = _mm512_set1_pd(u.discount);
      const __m512d gain_i = _mm512_set1_pd(u.gain);
      const __m512d inverse_ideal = _mm512_set1_pd(u.inverse_ideal);
      const __m512d score_wide_i = _mm512_set1_pd(s.score_wide[i]);
      const __m512d rise_i = _mm512_set1_pd(s.rise[i]);
      const __m512d fall_i = _mm512_set1_pd(s.fall[i]);
      for (std::size_t j = i + 1; j < n; j += 8) {
        const __m256 score_j = _mm256_loadu_ps(s.score.data() + j);
        const __m256 label_j = _mm256_loadu_ps(s.label.data() + j);
        const __mmask8 swap = _mm256_cmp_ps_mask(label_j, label_i, _CMP_GT_OQ);
        const __m256 d = _mm256_mask_sub_ps(_mm256_sub_ps(score_i, score_j), swap, score_j, score_i);
        const __m256 exponent = _mm256_min_ps(_mm256_xor_ps(d, float_sign), cap);
        __m512d change;
        if constexpr (K == LambdaMart::Kind::Ndcg) {
          const __m512d discount_j = _mm512_loadu_pd(discount.data() + j);
          const __m512d gain_j = _mm512_loadu_pd(s.gain.data() + j);
          const __m512d kept = _mm512_add_pd(_mm512_mul_pd(discount_j, gain_j), _mm512_mul_pd(discount_i, gain_i));
          const __m512d crossed =
              _mm512_add_pd(_mm512_mul_pd(discount_j, gain_i), _mm512_mul_pd(discount_i, gain_j));
          change = _mm512_mul_pd(_mm512_sub_pd(kept, crossed), inverse_ideal);
        } else {
          change = _mm512_loadu_pd(s.lambda.data() + j);
        }
        __m512d lambda = _mm512_andnot_pd(double_sign, change);
        if (u.spread) {
          const __m512d distance = _mm512_andnot_pd(double_sign, _mm512_cvtps_pd(d));
          lambda = _mm512_div_pd(lambda, _mm512_add_pd(distance, offset));
        }
        _mm512_storeu_pd(lambdas + j, lambda);
        const __m512d spread = _mm512_sub_pd(_mm512_loadu_pd(s.score_wide.data() + j), score_wide_i);
        const __m512d rounding =
            _mm512_sub_pd(_mm512_cvtps_pd(exponent), _mm512_mask_xor_pd(spread, swap, spread, double_sign));
        const __m512d correction = _mm512_fmadd_pd(_mm512_mul_pd(rounding, half), rounding, rounding);
        const __m512d base = _mm512_mul_pd(_mm512_mask_blend_pd(swap, _mm512_loadu_pd(s.rise.data() + j), rise_i),
                                           _mm512_mask_blend_pd(swap, fall_i, _mm512_loadu_pd(s.fall.data() + j)));
        const __m512d value = _mm512_fmadd_pd(base, correction, base);
        const __mmask8 negligible = _mm256_cmp_ps_mask(exponent, negligible_exponent, _CMP_LT_OQ);
        const __mmask8 regular =
            static_cast<__mmask8>(_mm256_cmp_ps_mask(exponent, highest_exponent, _CMP_LE_OQ) & ~negligible);
        const auto hard = static_cast<unsigned>(
            ((simd::near_float_midpoint8(value) & regular) | static_cast<__mmask8>(~(regular | negligible))) &
            inside(j));
        __m256 strength = _mm256_maskz_mov_ps(static_cast<__mmask8>(~negligible), _mm512_cvtpd_ps(value));
        if (hard != 0) [[unlikely]] {
          alignas(32) float values[8];
          alignas(32) float arguments[8];
          _mm256_store_ps(values, strength);
          _mm256_store_ps(arguments, exponent);
          simd::exp_lanes(arguments, values, hard);
          strength = _mm256_load_ps(values);
        }
        _mm256_storeu_ps(strengths + j, strength);
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      const float* const strengths = s.staged_strength.data() + (i - first) * stride;
      const double* const lambdas = s.staged_lambda.data() + (i - first) * stride;
      const PairRow row = pair_row(s, i & 1, stride);
      const __m256 label_i = _mm256_set1_ps(s.label[i]);
      for (std::size_t j = i + 1; j < n; j += 8) {
        const __m256 label_j = _mm256_loadu_ps(s.label.data() + j);
        const __mmask8 swap = _mm256_cmp_ps_mask(label_j, label_i, _CMP_GT_OQ);
        const __mmask8 counts = _mm256_cmp_ps_mask(label_j, label_i, _CMP_NEQ_UQ) & inside(j);
        const __m512d p =
            _mm512_cvtps_pd(_mm256_div_ps(one_f, _mm256_add_ps(_mm256_loadu_ps(strengths + j), one_f)));
        const __m512d product = _mm512_mul_pd(_mm512_sub_pd(one, p), p);
        // vmaxpd gives its second operand when either is NaN, as `pair_tail` does.
        const __m512d rho = _mm512_max_pd(product, floor);
        const __m512d lambda = _mm512_loadu_pd(lambdas + j);
        const __m256 pair_grad =
            _mm256_maskz_mov_ps(counts, _mm512_cvtpd_ps(_mm512_mul_pd(lambda, _mm512_sub_pd(p, one))));
        const __m256 pair_hess =
            _mm256_maskz_mov_ps(counts, _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_mul_pd(rho, lambda), two)));
        const __m512d pair_grad_wide = _mm512_cvtps_pd(pair_grad);
        const __m512d pair_twice = _mm512_add_pd(pair_grad_wide, pair_grad_wide);
        if constexpr (Summed) {
          _mm512_storeu_pd(row.pair_twice + j, pair_twice);
        } else {
          lane_sums = _mm512_sub_pd(lane_sums, pair_twice);
        }
        _mm256_storeu_ps(row.pair_hess + j, pair_hess);
        const __mmask8 flip = swap & _mm256_cmp_ps_mask(pair_grad, pair_grad, _CMP_ORD_Q);
        _mm256_storeu_ps(row.upper_grad + j, _mm256_mask_xor_ps(pair_grad, flip, pair_grad, float_sign));
        const __m256 grad_j = _mm256_loadu_ps(s.grad.data() + j);
        _mm256_storeu_ps(s.grad.data() + j,
                         _mm256_mask_add_ps(_mm256_sub_ps(grad_j, pair_grad), swap, grad_j, pair_grad));
        _mm256_storeu_ps(s.hess.data() + j, _mm256_add_ps(_mm256_loadu_ps(s.hess.data() + j), pair_hess));
      }
      if (i > 0) add_to_upper<Summed>(s, pair_row(s, (i - 1) & 1, stride), i - 1, n, pair_sum);
    }
  }
  if (upper > 0) add_to_upper<Summed>(s, pair_row(s, (upper - 1) & 1, stride), upper - 1, n, pair_sum);
  if constexpr (!Summed) {
    alignas(64) double lanes_out[8];
    _mm512_store_pd(lanes_out, lane_sums);
    pair_sum = ((lanes_out[0] + lanes_out[1]) + (lanes_out[2] + lanes_out[3])) +
               ((lanes_out[4] + lanes_out[5]) + (lanes_out[6] + lanes_out[7]));
  }
  return pair_sum;
}

#pragma GCC diagnostic pop

// The pairs by `pairs_avx512` (when `avx512`, and the exponentials by position
// serve) or `pairs_avx2`: with `summed`, the pair sum as `pairs_scalar` adds
// it; else that sum added in another order (see `scaling_from`).
template <LambdaMart::Kind K>
double pairs_vector(UpperRow u, QueryScratch& s, std::span<const double> discount, std::size_t upper, std::size_t n,
                    bool summed, bool avx512) {
  if (exponentials_usable(s, n)) {
    fill_exponentials(s, n);
    if (avx512) {
      return summed ? pairs_avx512<K, true>(u, s, discount, upper, n) : pairs_avx512<K, false>(u, s, discount, upper, n);
    }
    return summed ? pairs_avx2<K, true, true>(u, s, discount, upper, n)
                  : pairs_avx2<K, true, false>(u, s, discount, upper, n);
  }
  return summed ? pairs_avx2<K, false, true>(u, s, discount, upper, n)
                : pairs_avx2<K, false, false>(u, s, discount, upper, n);
}
#endif

// How a query's sums are scaled once its pairs are in: by log2(1 + T) / T
// rounded to 32 bits when the pair sum T is positive.
struct Scaling {
  bool scaled = false;
  float factor = 1.0f;
};

Scaling scaling_of(double pair_sum) {
  if (!(pair_sum > 0.0)) return Scaling{};
  return Scaling{true, static_cast<float>(std::log2(1.0 + pair_sum) / pair_sum)};
}

// Up to this many pairs, the pair sum may be added in any order (see
// `scaling_from`); beyond, the band it needs grows too wide to be of use.
constexpr std::size_t kReorderedSumPairs = std::size_t{1} << 16;

// The scaling of the pair sum T added pair by pair, from `reordered`, the same
// `pairs` terms added in another order; nothing when that cannot be told
// apart. Every term, -2 × a pair's gradient, is at least 0 or NaN, so T and
// the reordered sum are both NaN, both 0, or both positive and then within
// 2·pairs·2^-53 of each other relative (each is within pairs·2^-53 of the
// exact sum). log2(1 + T) / T moves relatively by at most twice what T moves,
// and its two roundings and the logarithm's add a few units of 2^-53: so the
// factor from the reordered sum rounds to the same float unless it lies in a
// band of 16·pairs + 64 units in its last place around a float midpoint.
std::optional<Scaling> scaling_from(double reordered, std::size_t pairs) {
  if (!(reordered > 0.0)) return Scaling{};  // 0 or NaN, as the sum pair by pair is
  if (!std::isfinite(reordered)) return std::nullopt;
  const double factor = std::log2(1.0 + reordered) / reordered;
  // Below the least normal float the grid of 32-bit values is another one.
  if (!(factor >= 0x1p-125)) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(factor);
  constexpr std::uint64_t kMidpoint = std::uint64_t{1} << 28;
  const std::uint64_t below = bits & ((std::uint64_t{1} << 29) - 1);
  const std::uint64_t distance = below > kMidpoint ? below - kMidpoint : kMidpoint - below;
  if (distance <= 16 * static_cast<std::uint64_t>(pairs) + 64) return std::nullopt;
  return Scaling{true, static_cast<float>(factor)};
}

// Every pair of positions (i, j), i < j, i among the first K, whose labels
// differ pushes its preferred row (the greater label; the upper row when a
// label is NaN) up and the other down. The pairs of one upper position are
// computed together, their exponentials only for pairs that count; a pair of
// equal labels gets +0 sums, which leave every sum as it is (no sum is ever
// -0). The sums are then added one pair at a time in pair order, as a single
// pass would.
template <LambdaMart::Kind K>
void query_gradient(std::span<const float> scores, std::span<const float> labels, std::size_t top_k,
                    LambdaMart::Kernels kernels, float query_weight, float normaliser,
                    std::span<const double> discount, QueryScratch& s, std::span<GradPair> out) {
  const std::size_t n = scores.size();
  if (n <= 1) return;
  order_desc(scores, s, s.order);
  s.score.resize(n + kPadding);
  s.label.resize(n + kPadding);
  for (std::size_t p = 0; p < n; ++p) {
    s.score[p] = scores[s.order[p]];
    s.label[p] = labels[s.order[p]];
  }
  // Lanes past the last position compute as pairs with it would, so that they
  // never call for exact exponentials (their values are masked out).
  std::fill(s.score.begin() + static_cast<std::ptrdiff_t>(n), s.score.end(), s.score[n - 1]);
  UpperRow u;
  u.inverse_ideal = build_context<K>(discount, top_k, s);
  u.spread = !(s.score.front() == s.score[n - 1]);

  // The cells start at +0; so do the sums kept by position.
  s.grad.assign(n + kPadding, 0.0f);
  s.hess.assign(n + kPadding, 0.0f);
  for (auto* v : {&s.exponent, &s.strength}) v->resize(n + kPadding);
  s.pair_twice.resize(2 * (n + kPadding));
  for (auto* v : {&s.pair_hess, &s.upper_grad}) v->resize(2 * (n + kPadding));
  s.lambda.resize(n + kPadding);
  s.partner.resize(n);
  const std::size_t upper = std::min(top_k, n);
  std::optional<Scaling> scaling;
#if defined(__x86_64__)
  if (kernels != LambdaMart::Kernels::Portable && simd::avx2_fma_available()) {
    const std::size_t pairs = upper * (2 * n - upper - 1) / 2;
    const bool summed = pairs > kReorderedSumPairs;
    const bool avx512 = kernels == LambdaMart::Kernels::Widest && simd::avx512_available();
    const double pair_sum = pairs_vector<K>(u, s, discount, upper, n, summed, avx512);
    scaling = summed ? scaling_of(pair_sum) : scaling_from(pair_sum, pairs);
  }
#endif
  if (!scaling) {
    // Rare (a factor next to a float midpoint), or no AVX2: the pairs again,
    // one at a time, with the pair sum in pair order.
    s.grad.assign(n + kPadding, 0.0f);
    s.hess.assign(n + kPadding, 0.0f);
    scaling = scaling_of(pairs_scalar<K>(u, s, discount, upper, n));
  }
  const float factor = scaling->factor;
  for (std::size_t p = 0; p < n; ++p) {
    GradPair cell{s.grad[p], s.hess[p]};
    if (scaling->scaled) {
      cell.grad *= factor;
      cell.hess *= factor;
    }
    cell.grad = cell.grad * query_weight * normaliser;
    cell.hess = cell.hess * query_weight * normaliser;
    out[s.order[p]] = cell;
  }
}

template <LambdaMart::Kind K>
void grouped_gradient(std::size_t top_k, LambdaMart::Kernels kernels, std::span<const float> scores,
                      std::span<const float> labels, Weights weights, const data::GroupInfo* groups,
                      std::span<GradPair> out) {
  LORVANE_ENSURE(out.size() == scores.size(), "one gradient pair per score");
  std::fill(out.begin(), out.end(), GradPair{});
  const std::vector<data::GroupRange> ranges = metric::group_ranges(scores.size(), groups);
  std::size_t longest = 0;
  for (const data::GroupRange& range : ranges) {
    LORVANE_ENSURE(range.end <= labels.size(), "labels shorter than the query ranges");
    LORVANE_ENSURE(!weights || range.start < weights->size(), "weights shorter than the query ranges");
    longest = std::max(longest, range.end - range.start);
  }
  const std::vector<double> discount = discounts(K == LambdaMart::Kind::Ndcg ? longest : 0);

  // Query weights are their first rows' weights; ν scales the mean query weight to 1.
  const auto query_weight = [&](const data::GroupRange& range) {
    return weights ? (*weights)[range.start] : 1.0f;
  };
  double weight_sum = 0.0;
  for (const data::GroupRange& range : ranges) weight_sum += static_cast<double>(query_weight(range));
  const float normaliser =
      weight_sum == 0.0 ? 0.0f : static_cast<float>(static_cast<double>(ranges.size()) / weight_sum);

  for_each_query(
      std::span<const data::GroupRange>(ranges), out, [] { return QueryScratch{}; },
      [&](QueryScratch& scratch, std::size_t q, std::size_t start, std::span<GradPair> cells) {
        const data::GroupRange& range = ranges[q];
        query_gradient<K>(scores.subspan(start, cells.size()), labels.subspan(start, cells.size()), top_k, kernels,
                          query_weight(range), normaliser, discount, scratch, cells);
      });
}

bool ndcg_label(float label) { return label >= 0.0f && label <= 31.0f; }
// NaN passes.
bool non_negative_label(float label) { return !(label < 0.0f); }

}  // namespace

LambdaMart::LambdaMart(std::size_t pair_count, Kind kind, Kernels kernels)
    : pair_count_(pair_count), kind_(kind), kernels_(kernels) {
  LORVANE_ENSURE(pair_count >= 1, "LambdaMART needs a pair count of at least 1");
}

std::string LambdaMart::name() const {
  switch (kind_) {
    case Kind::Pairwise:
      return "rank:pairwise";
    case Kind::Ndcg:
      return "rank:ndcg";
    case Kind::Map:
      return "rank:map";
  }
  return "rank:pairwise";
}

void LambdaMart::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  gradient_grouped(margins, labels, weights, nullptr, out);
}

void LambdaMart::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                  Weights weights, const data::GroupInfo* groups,
                                  std::span<GradPair> out) const {
  switch (kind_) {
    case Kind::Pairwise:
      return grouped_gradient<Kind::Pairwise>(pair_count_, kernels_, margins, labels, weights, groups, out);
    case Kind::Ndcg:
      return grouped_gradient<Kind::Ndcg>(pair_count_, kernels_, margins, labels, weights, groups, out);
    case Kind::Map:
      return grouped_gradient<Kind::Map>(pair_count_, kernels_, margins, labels, weights, groups, out);
  }
}

void LambdaMart::validate_info(const data::MetaInfo& info) const {
  validate_query_info(info, kind_ == Kind::Ndcg ? &ndcg_label : &non_negative_label);
}

metric::EvalMetric LambdaMart::default_metric() const {
  const auto metric_kind = kind_ == Kind::Map ? metric::EvalMetric::Kind::Map : metric::EvalMetric::Kind::Ndcg;
  return metric::EvalMetric::ranking(metric_kind, pair_count_);
}

}  // namespace lorvane::objective
