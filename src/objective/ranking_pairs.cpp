#include "objective/ranking_pairs.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "simd/rounded_exp.h"

namespace lorvane::objective::ranking_pairs {

namespace {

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

}  // namespace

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

template double pairs_vector<LambdaMart::Kind::Pairwise>(UpperRow, QueryScratch&, std::span<const double>,
                                                         std::size_t, std::size_t, bool, bool);
template double pairs_vector<LambdaMart::Kind::Ndcg>(UpperRow, QueryScratch&, std::span<const double>, std::size_t,
                                                     std::size_t, bool, bool);
template double pairs_vector<LambdaMart::Kind::Map>(UpperRow, QueryScratch&, std::span<const double>, std::size_t,
                                                    std::size_t, bool, bool);

}  // namespace lorvane::objective::ranking_pairs

#endif
