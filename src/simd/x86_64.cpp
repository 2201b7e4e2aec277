#include "simd/x86_64.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "error.h"
#include "simd/scalar.h"

// Every function that touches a 256-bit register carries the attribute, helpers
// included, so the rest of the library builds for the baseline processor.
#define LORVANE_AVX2_FMA __attribute__((target("avx2,fma")))

namespace lorvane::simd::x86_64 {

namespace {

static_assert(sizeof(GradPair) == 2 * sizeof(float) && alignof(GradPair) == alignof(float),
              "gradient pairs are stored as interleaved floats");

constexpr std::size_t kLanes = 8;
// Arguments of the polynomial stay in [-80, 80], so the scale 2^n stays a
// normal float and needs no overflow or underflow handling.
constexpr float kPolynomialBound = 80.0f;

LORVANE_AVX2_FMA inline __m256 from_bits(std::uint32_t bits) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(bits)));
}

// e^x for |x| <= 80: x = n·ln2 + r with n rounded to even and r reduced in two
// steps (ln 2 split into a short high part and a correction), a degree-7
// polynomial for e^r, and 2^n put together in the exponent field.
LORVANE_AVX2_FMA inline __m256 exp_poly(__m256 x) {
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, from_bits(0x3FB8AA3B)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fmadd_ps(n, from_bits(0xBF318000), x);  // -0.693359375
  r = _mm256_fmadd_ps(n, from_bits(0x395E8083), r);         // 0.000212194442
  const __m256 r2 = _mm256_mul_ps(r, r);
  const __m256 r4 = _mm256_mul_ps(r2, r2);
  const __m256 low = _mm256_fmadd_ps(r, _mm256_set1_ps(1.0f / 6.0f), _mm256_set1_ps(0.5f));
  const __m256 middle = _mm256_fmadd_ps(r, _mm256_set1_ps(1.0f / 120.0f), _mm256_set1_ps(1.0f / 24.0f));
  const __m256 high = _mm256_fmadd_ps(r, _mm256_set1_ps(1.0f / 5040.0f), _mm256_set1_ps(1.0f / 720.0f));
  __m256 p = _mm256_fmadd_ps(r2, low, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  p = _mm256_fmadd_ps(r4, _mm256_fmadd_ps(r2, high, middle), p);
  const __m256i scale =
      _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23), _mm256_set1_epi32(0x3F800000));
  return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

LORVANE_AVX2_FMA inline __m256 abs_ps(__m256 x) { return _mm256_and_ps(x, from_bits(0x7FFFFFFF)); }

LORVANE_AVX2_FMA inline bool all_lanes(__m256 mask) { return _mm256_movemask_ps(mask) == 0xFF; }

// |x| <= 80 in every lane; the ordered comparison fails on NaN.
LORVANE_AVX2_FMA inline bool within_polynomial_range(__m256 x) {
  return all_lanes(_mm256_cmp_ps(abs_ps(x), _mm256_set1_ps(kPolynomialBound), _CMP_LE_OQ));
}

// Bit i set when lane i holds a value with |x| <= 80 (never for NaN).
LORVANE_AVX2_FMA inline int lanes_within_polynomial_range(__m256 x) {
  return _mm256_movemask_ps(_mm256_cmp_ps(abs_ps(x), _mm256_set1_ps(kPolynomialBound), _CMP_LE_OQ));
}

// (x >= 0 ? 1 : e) / (1 + e) with e = e^-|x|: the exponential's argument stays
// in [-80, 0], so neither branch can overflow.
LORVANE_AVX2_FMA inline __m256 sigmoid_poly(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 e = exp_poly(_mm256_or_ps(x, from_bits(0x80000000)));
  const __m256 numerator = _mm256_blendv_ps(e, one, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ));
  return _mm256_div_ps(numerator, _mm256_add_ps(one, e));
}

// The two elementwise transforms, each a lane form and its scalar twin.
enum class Elementwise { Exp, Sigmoid };

template <Elementwise F>
LORVANE_AVX2_FMA inline __m256 polynomial_form(__m256 x) {
  if constexpr (F == Elementwise::Exp) {
    return exp_poly(x);
  } else {
    return sigmoid_poly(x);
  }
}

template <Elementwise F>
inline float scalar_form(float x) {
  if constexpr (F == Elementwise::Exp) {
    return std::exp(x);
  } else {
    return scalar::sigmoid(x);
  }
}

// The first `count` lanes (count <= 8) set, for masked loads and stores.
LORVANE_AVX2_FMA inline __m256i first_lanes(std::size_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first `count` values (count <= 8) as a block whose other lanes hold 0.
// A masked load touches no memory past the values and forwards from earlier
// stores where a copy into a zeroed buffer would stall.
LORVANE_AVX2_FMA inline __m256 load_block(const float* values, std::size_t count) {
  return count == kLanes ? _mm256_loadu_ps(values) : _mm256_maskload_ps(values, first_lanes(count));
}

LORVANE_AVX2_FMA inline void store_block(float* values, std::size_t count, __m256 block) {
  if (count == kLanes) {
    _mm256_storeu_ps(values, block);
  } else {
    _mm256_maskstore_ps(values, first_lanes(count), block);
  }
}

// The first `count` values (count <= 8) in place, as lanes of one block: the
// polynomial in the lanes it covers (|x| <= 80) and the scalar formula in the
// others. Each value's result depends on that value alone, not on the values
// beside it nor on how many share its block (a short block's other lanes hold 0).
template <Elementwise F>
LORVANE_AVX2_FMA inline void elementwise_block(float* values, std::size_t count) {
  const __m256 x = load_block(values, count);
  const int covered = lanes_within_polynomial_range(x);
  float original[kLanes];
  if (covered != 0xFF) _mm256_storeu_ps(original, x);
  if (covered != 0) store_block(values, count, polynomial_form<F>(x));
  if (covered == 0xFF) return;
  for (std::size_t lane = 0; lane < count; ++lane) {
    if (((covered >> lane) & 1) == 0) values[lane] = scalar_form<F>(original[lane]);
  }
}

template <Elementwise F>
LORVANE_AVX2_FMA void elementwise_inplace(std::span<float> values) {
  const std::size_t full = values.size() - values.size() % kLanes;
  for (std::size_t i = 0; i < full; i += kLanes) elementwise_block<F>(values.data() + i, kLanes);
  // The values after the last full block form a short block, so a value gets
  // the same bits in a call of any length and at any place in it.
  if (full < values.size()) elementwise_block<F>(values.data() + full, values.size() - full);
}

// Eight pairs from eight gradients and eight hessians.
LORVANE_AVX2_FMA inline void store_pairs(GradPair* out, __m256 grad, __m256 hess) {
  const __m256 low = _mm256_unpacklo_ps(grad, hess);   // g0 h0 g1 h1 | g4 h4 g5 h5
  const __m256 high = _mm256_unpackhi_ps(grad, hess);  // g2 h2 g3 h3 | g6 h6 g7 h7
  float* destination = reinterpret_cast<float*>(out);
  _mm256_storeu_ps(destination, _mm256_permute2f128_ps(low, high, 0x20));
  _mm256_storeu_ps(destination + kLanes, _mm256_permute2f128_ps(low, high, 0x31));
}

// Rows of 2 or 4 lanes inside one register (4 rows of 2, or 2 rows of 4); the
// helpers below take the class count as a template argument so that their
// shuffles are immediates.

// Row maximum and row minimum broadcast to the row's lanes. maxps and minps
// return their second operand when either is NaN, so a NaN in a row reaches at
// least one of the row's lanes; the caller's block test also rejects NaN inputs.
template <int K>
LORVANE_AVX2_FMA inline void row_extremes(__m256 x, __m256& maximum, __m256& minimum) {
  const __m256 swapped = _mm256_permute_ps(x, 0xB1);  // lanes 1 0 3 2 in each half
  maximum = _mm256_max_ps(x, swapped);
  minimum = _mm256_min_ps(x, swapped);
  if constexpr (K == 4) {
    maximum = _mm256_max_ps(maximum, _mm256_permute_ps(maximum, 0x4E));  // lanes 2 3 0 1 in each half
    minimum = _mm256_min_ps(minimum, _mm256_permute_ps(minimum, 0x4E));
  }
}

// Row sums of e: e0 + e1, or (e0 + e1) + (e2 + e3), in every lane of the row.
template <int K>
LORVANE_AVX2_FMA inline __m256 row_sums(__m256 e) {
  __m256 sum = _mm256_add_ps(e, _mm256_permute_ps(e, 0xB1));
  if constexpr (K == 4) sum = _mm256_add_ps(sum, _mm256_permute_ps(sum, 0x4E));
  return sum;
}

// The polynomial softmax of the block's rows, or false when a row's spread
// (maximum - minimum) exceeds 80 or a value is NaN: then e^(x - max) could fall
// outside the polynomial's range.
template <int K>
LORVANE_AVX2_FMA inline bool softmax_block(__m256 x, __m256& probabilities) {
  __m256 maximum;
  __m256 minimum;
  row_extremes<K>(x, maximum, minimum);
  const __m256 spread_ok =
      _mm256_cmp_ps(_mm256_sub_ps(maximum, minimum), _mm256_set1_ps(kPolynomialBound), _CMP_LE_OQ);
  if (!all_lanes(_mm256_and_ps(spread_ok, _mm256_cmp_ps(x, x, _CMP_ORD_Q)))) return false;
  const __m256 e = exp_poly(_mm256_sub_ps(x, maximum));
  probabilities = _mm256_mul_ps(e, _mm256_div_ps(_mm256_set1_ps(1.0f), row_sums<K>(e)));
  return true;
}

// One value per row spread over the row's K lanes.
template <int K>
LORVANE_AVX2_FMA inline __m256 broadcast_rows(const float* source) {
  if constexpr (K == 2) {
    const __m256 four = _mm256_castps128_ps256(_mm_loadu_ps(source));
    return _mm256_permutevar8x32_ps(four, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  } else {
    return _mm256_set_m128(_mm_set1_ps(source[1]), _mm_set1_ps(source[0]));
  }
}

// The scalar fallback of a softmax row: expf against the row maximum, the sum
// in 32-bit floats for two classes and in 64-bit floats, rounded, for four.
template <int K>
void softmax_row_scalar(float* values) {
  const float m = scalar::row_max(std::span<const float>(values, K));
  float e[K];
  for (int k = 0; k < K; ++k) e[k] = std::exp(values[k] - m);
  float sum;
  if constexpr (K == 2) {
    sum = e[0] + e[1];
  } else {
    double wide = 0.0;
    for (int k = 0; k < K; ++k) wide += e[k];
    sum = static_cast<float>(wide);
  }
  for (int k = 0; k < K; ++k) values[k] = e[k] / sum;
}

// The softmax of the first `count` values (whole rows, count <= 8) in place, as
// the rows of one block. Each row is judged on its own: the polynomial form when
// its spread is at most 80 and it holds no NaN, otherwise the scalar row, so a
// row's result never depends on the rows beside it nor on how many share its
// block (a short block's other rows hold zeros). Rows stay inside their own
// lanes in every step of the polynomial form, so a rejected neighbour does not
// disturb them.
template <int K>
LORVANE_AVX2_FMA inline void softmax_rows_block(float* values, std::size_t count) {
  const __m256 x = load_block(values, count);
  __m256 maximum;
  __m256 minimum;
  row_extremes<K>(x, maximum, minimum);
  __m256 ok = _mm256_and_ps(
      _mm256_cmp_ps(_mm256_sub_ps(maximum, minimum), _mm256_set1_ps(kPolynomialBound), _CMP_LE_OQ),
      _mm256_cmp_ps(x, x, _CMP_ORD_Q));
  // A row passes only when all of its lanes do (a NaN may reach just some).
  ok = _mm256_and_ps(ok, _mm256_permute_ps(ok, 0xB1));
  if constexpr (K == 4) ok = _mm256_and_ps(ok, _mm256_permute_ps(ok, 0x4E));
  const int passing = _mm256_movemask_ps(ok);
  float original[kLanes];
  if (passing != 0xFF) _mm256_storeu_ps(original, x);
  if (passing != 0) {
    const __m256 e = exp_poly(_mm256_sub_ps(x, maximum));
    store_block(values, count, _mm256_mul_ps(e, _mm256_div_ps(_mm256_set1_ps(1.0f), row_sums<K>(e))));
  }
  if (passing == 0xFF) return;
  for (std::size_t row = 0; row < count; row += K) {
    if ((passing >> row) & 1) continue;
    std::copy_n(original + row, K, values + row);
    softmax_row_scalar<K>(values + row);
  }
}

template <int K>
LORVANE_AVX2_FMA void short_softmax_rows_k(std::span<float> values) {
  const std::size_t full = values.size() - values.size() % kLanes;
  for (std::size_t i = 0; i < full; i += kLanes) softmax_rows_block<K>(values.data() + i, kLanes);
  // The whole rows after the last full block form a short block, so each takes
  // the arithmetic it would take inside a full one; a trailing partial row (a
  // caller's length that is no multiple of K) is normalised on its own by the
  // general row softmax.
  const std::size_t rest = values.size() - full;
  const std::size_t whole_rows = rest - rest % K;
  if (whole_rows > 0) softmax_rows_block<K>(values.data() + full, whole_rows);
  scalar::softmax_rows(values.subspan(full + whole_rows), K);
}

template <int K>
LORVANE_AVX2_FMA void short_softmax_gradient_k(std::span<const float> predictions, std::span<const float> labels,
                                               std::optional<std::span<const float>> weights,
                                               std::span<GradPair> out) {
  constexpr std::size_t rows_per_block = kLanes / K;
  const std::size_t rows = labels.size();
  LORVANE_ENSURE(predictions.size() / K == rows && predictions.size() % K == 0 && out.size() >= predictions.size() &&
                     (!weights || weights->size() >= rows),
                 "softmax kernel slices do not fit its rows");
  const std::size_t full_rows = rows - rows % rows_per_block;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 floor = _mm256_set1_ps(scalar::kHessianFloor);
  // The class each lane stands for, and which lanes stand for class 0: a label
  // marks lane k when k <= label < k + 1, and class 0 also takes labels below 0
  // and NaN, as the scalar truncation does.
  const __m256 lane_class = K == 2 ? _mm256_setr_ps(0, 1, 0, 1, 0, 1, 0, 1) : _mm256_setr_ps(0, 1, 2, 3, 0, 1, 2, 3);
  const __m256 next_class = _mm256_add_ps(lane_class, one);
  const __m256 first_class = _mm256_cmp_ps(lane_class, _mm256_setzero_ps(), _CMP_EQ_OQ);
  for (std::size_t row = 0; row < full_rows; row += rows_per_block) {
    __m256 p;
    if (!softmax_block<K>(_mm256_loadu_ps(predictions.data() + row * K), p)) {
      scalar::softmax_gradient_rows_scalar(predictions, labels, weights, out, row, row + rows_per_block, K);
      continue;
    }
    const __m256 label = broadcast_rows<K>(labels.data() + row);
    const __m256 marked = _mm256_and_ps(_mm256_or_ps(_mm256_cmp_ps(label, lane_class, _CMP_GE_OQ), first_class),
                                        _mm256_cmp_ps(label, next_class, _CMP_NGE_UQ));
    const __m256 w = weights ? broadcast_rows<K>(weights->data() + row) : one;
    const __m256 grad = _mm256_mul_ps(_mm256_sub_ps(p, _mm256_and_ps(marked, one)), w);
    const __m256 hess =
        _mm256_max_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(two, p), _mm256_sub_ps(one, p)), w), floor);
    store_pairs(out.data() + row * K, grad, hess);
  }
  scalar::softmax_gradient_rows_scalar(predictions, labels, weights, out, full_rows, rows, K);
}

}  // namespace

LORVANE_AVX2_FMA void exp_inplace(std::span<float> values) noexcept { elementwise_inplace<Elementwise::Exp>(values); }

LORVANE_AVX2_FMA void sigmoid_inplace(std::span<float> values) noexcept {
  elementwise_inplace<Elementwise::Sigmoid>(values);
}

LORVANE_AVX2_FMA void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                                        std::optional<std::span<const float>> weights, float scale_pos_weight,
                                        std::span<GradPair> out) {
  const std::size_t rows = margins.size();
  LORVANE_ENSURE(labels.size() >= rows && out.size() >= rows && (!weights || weights->size() >= rows),
                 "logistic kernel slices shorter than its margins");
  const std::size_t full = rows - rows % kLanes;
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 floor = _mm256_set1_ps(scalar::kHessianFloor);
  const __m256 positive_scale = _mm256_set1_ps(scale_pos_weight);
  for (std::size_t i = 0; i < full; i += kLanes) {
    const __m256 margin = _mm256_loadu_ps(margins.data() + i);
    if (!within_polynomial_range(margin)) {
      scalar::logistic_gradient(margins, labels, weights, scale_pos_weight, out, i, i + kLanes);
      continue;
    }
    const __m256 s = sigmoid_poly(margin);
    const __m256 label = _mm256_loadu_ps(labels.data() + i);
    __m256 w = weights ? _mm256_loadu_ps(weights->data() + i) : one;
    w = _mm256_blendv_ps(w, _mm256_mul_ps(w, positive_scale), _mm256_cmp_ps(label, one, _CMP_EQ_OQ));
    const __m256 grad = _mm256_mul_ps(_mm256_sub_ps(s, label), w);
    const __m256 hess = _mm256_mul_ps(_mm256_max_ps(_mm256_mul_ps(s, _mm256_sub_ps(one, s)), floor), w);
    store_pairs(out.data() + i, grad, hess);
  }
  scalar::logistic_gradient(margins, labels, weights, scale_pos_weight, out, full, rows);
}

LORVANE_AVX2_FMA void short_softmax_rows(std::span<float> values, std::size_t num_class) noexcept {
  if (num_class == 2) {
    short_softmax_rows_k<2>(values);
  } else if (num_class == 4) {
    short_softmax_rows_k<4>(values);
  } else {
    scalar::softmax_rows(values, num_class);
  }
}

LORVANE_AVX2_FMA void short_softmax_gradient(std::span<const float> predictions, std::span<const float> labels,
                                             std::optional<std::span<const float>> weights,
                                             std::span<GradPair> out, std::size_t num_class) {
  if (num_class == 2) {
    short_softmax_gradient_k<2>(predictions, labels, weights, out);
  } else if (num_class == 4) {
    short_softmax_gradient_k<4>(predictions, labels, weights, out);
  } else {
    scalar::softmax_gradient_rows_scalar(predictions, labels, weights, out, 0, labels.size(), num_class);
  }
}

}  // namespace lorvane::simd::x86_64

#endif  // __x86_64__
