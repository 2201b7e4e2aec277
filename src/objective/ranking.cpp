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
#include "objective/ranking_pairs.h"
#include "simd/cpu.h"
#include "total_order.h"

namespace lorvane::objective {

namespace {

using namespace ranking_pairs;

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

// The strengths e^exponent of the pairs (i, j) whose labels differ.
inline void strengths(QueryScratch& s, float label_i, std::size_t i, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t j = i + 1; j < n; ++j) {
    s.partner[count] = static_cast<std::uint32_t>(j);
    count += static_cast<std::size_t>(!(s.label[j] == label_i));
  }
  for (std::size_t t = 0; t < count; ++t) s.strength[s.partner[t]] = std::exp(s.exponent[s.partner[t]]);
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
// exact sum). The two factors log2(1 + T) / T then differ relatively by at
// most 2^-53 × (4·pairs + 2 / ln(1 + T) + 6): T's difference enters through
// the logarithm and the division, the rounding of 1 + T (half an ulp of it)
// moves a logarithm near 0 by 2^-53 / ln(1 + T) relative, and the logarithms
// and divisions round once each. That many units in the last place of the
// factor, with a margin, is the band around a float midpoint outside which
// both factors round to the same float. (1 + T) / T bounds 1 / ln(1 + T).
std::optional<Scaling> scaling_from(double reordered, std::size_t pairs) {
  if (!(reordered > 0.0)) return Scaling{};  // 0 or NaN, as the sum pair by pair is
  if (!std::isfinite(reordered)) return std::nullopt;
  const double factor = std::log2(1.0 + reordered) / reordered;
  // Below the least normal float the grid of 32-bit values is another one.
  if (!(factor >= 0x1p-125)) return std::nullopt;
  const double band = 16.0 * static_cast<double>(pairs) + 8.0 * ((1.0 + reordered) / reordered) + 64.0;
  constexpr std::uint64_t kMidpoint = std::uint64_t{1} << 28;
  if (!(band < static_cast<double>(kMidpoint))) return std::nullopt;
  const auto bits = std::bit_cast<std::uint64_t>(factor);
  const std::uint64_t below = bits & ((std::uint64_t{1} << 29) - 1);
  const std::uint64_t distance = below > kMidpoint ? below - kMidpoint : kMidpoint - below;
  if (static_cast<double>(distance) <= band) return std::nullopt;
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
