// Exponentials whose 32-bit results equal the C library's `std::exp(float)`
// bit for bit, four lanes at a time.
//
// A lane's e^x is first approximated in 64-bit floats, far closer to e^x than
// half a 32-bit ulp, and then rounded to 32 bits: that is the correctly
// rounded value unless e^x lies within a hair of the midpoint of two floats. A
// C library's expf is itself the correctly rounded value except near such
// midpoints (glibc's stays within 0.0017 ulp of half an ulp), so a lane whose
// 64-bit value lies within 1/256 ulp of a midpoint (about one lane in 128)
// takes `std::exp` itself. That band is what keeps every lane equal to
// `std::exp`: narrowing it lets the library's near-midpoint roundings through.
//
// x86-64 only, for callers that have checked `avx2_fma_available()` (and
// `avx512_available()` for the AVX-512 forms); callers compiled with the same
// target attribute inline these.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace lorvane::simd {

// Half the width of the band around a float midpoint that goes to `std::exp`,
// in units of the 29 bits that a 64-bit significand has beyond a 32-bit one.
inline constexpr std::int64_t kRoundedExpBand = std::int64_t{1} << 21;

// e^a in 64-bit floats for |a| <= 708, about 2^-46 from it relative:
// a = k·ln 2 + r with ln 2 in two parts, |r| <= 0.347, the Taylor polynomial of
// e^r to degree 11, and 2^k put in the exponent field.
__attribute__((target("avx2,fma"))) inline __m256d exp_wide4(__m256d a) {
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(a, _mm256_set1_pd(0x1.71547652b82fep+0)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.62e42fefa39efp-1), a);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0x1.abc9e3b39803fp-56), r);
  __m256d p = _mm256_set1_pd(1.0 / 39916800.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3628800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 362880.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  const __m256i biased = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)), _mm256_set1_epi64x(1023));
  return _mm256_mul_pd(p, _mm256_castsi256_pd(_mm256_slli_epi64(biased, 52)));
}

// Bit i set when lane i of `value`, a positive normal 64-bit float that also
// rounds to a normal 32-bit one, lies within the band around a 32-bit midpoint.
__attribute__((target("avx2,fma"))) inline int near_float_midpoint(__m256d value) {
  // The bits below a float's significand, moved so that the band around the
  // midpoint (2^28) starts at 0.
  const __m256i below = _mm256_and_si256(
      _mm256_sub_epi64(_mm256_castpd_si256(value), _mm256_set1_epi64x((std::int64_t{1} << 28) - kRoundedExpBand)),
      _mm256_set1_epi64x((std::int64_t{1} << 29) - 1));
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(2 * kRoundedExpBand), below)));
}

// The AVX-512 form of `near_float_midpoint`: bit i of the mask for lane i.
__attribute__((target("avx512f,avx512vl,avx512dq,avx2,fma"))) inline __mmask8 near_float_midpoint8(__m512d value) {
  const __m512i below = _mm512_and_si512(
      _mm512_sub_epi64(_mm512_castpd_si512(value), _mm512_set1_epi64((std::int64_t{1} << 28) - kRoundedExpBand)),
      _mm512_set1_epi64((std::int64_t{1} << 29) - 1));
  return _mm512_cmplt_epu64_mask(below, _mm512_set1_epi64(2 * kRoundedExpBand));
}

// values[i] = std::exp(arguments[i]) for every bit i set in `lanes`.
inline void exp_lanes(const float* arguments, float* values, unsigned lanes) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const int lane = std::countr_zero(lanes);
    values[lane] = std::exp(arguments[lane]);
  }
}

// `std::exp` of the lanes of `x` whose bits are set in `lanes`, into `result`.
__attribute__((target("avx2,fma"))) inline __m128 exp_lanes(__m128 x, int lanes, __m128 result) {
  alignas(16) float values[4];
  alignas(16) float arguments[4];
  _mm_store_ps(values, result);
  _mm_store_ps(arguments, x);
  exp_lanes(arguments, values, static_cast<unsigned>(lanes));
  return _mm_load_ps(values);
}

// e^x in every lane of `x` that `wanted` marks (all bits set); the other lanes
// hold unspecified values and never call `std::exp`. Lanes outside
// [-87, 88.7], whose results are not comfortably normal floats, and NaN take
// `std::exp` too.
__attribute__((target("avx2,fma"))) inline __m128 rounded_exp4(__m128 x, __m128 wanted) {
  const __m256d value = exp_wide4(_mm256_cvtps_pd(x));
  const __m128 inside =
      _mm_and_ps(_mm_cmp_ps(x, _mm_set1_ps(-87.0f), _CMP_GE_OQ), _mm_cmp_ps(x, _mm_set1_ps(88.7f), _CMP_LE_OQ));
  const int hard = (near_float_midpoint(value) | (_mm_movemask_ps(inside) ^ 0xF)) & _mm_movemask_ps(wanted);
  const __m128 result = _mm256_cvtpd_ps(value);
  if (hard != 0) [[unlikely]] return exp_lanes(x, hard, result);
  return result;
}

}  // namespace lorvane::simd

#endif
