#include "simd/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "rng.h"
#include "simd/cpu.h"
#include "simd/scalar.h"
#include "simd/x86_64.h"

namespace lorvane::simd {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The two forms agree to within a few units in the last place (a polynomial
// exponential against expf, reciprocal multiplication against division);
// 2^-21 relative is about four ulps.
constexpr double kRelative = 0x1p-21;

bool vector_forms_run() { return x86_64::kCompiled && avx2_fma_available(); }

#define SKIP_WITHOUT_AVX2_FMA() \
  if (!vector_forms_run()) GTEST_SKIP() << "no AVX2+FMA on this processor"

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// Equal bits, or both NaN.
bool identical(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// |a - b| <= kRelative·max(|a|, |b|) + absolute; NaN only against NaN.
void expect_close(float expected, float got, double absolute, const char* what, std::size_t i) {
  if (expected == got) return;  // also equal infinities
  if (std::isnan(expected) || std::isnan(got)) {
    EXPECT_TRUE(std::isnan(expected) && std::isnan(got)) << what << " " << i << ": " << expected << " vs " << got;
    return;
  }
  const double tolerance = kRelative * std::max(std::fabs(double{expected}), std::fabs(double{got})) + absolute;
  EXPECT_LE(std::fabs(double{expected} - double{got}), tolerance) << what << " " << i << ": " << expected << " vs "
                                                                 << got;
}

// Uniform values in [low, high), with NaN, ±inf and out-of-range values
// sprinkled in when `specials` is set.
std::vector<float> draw(std::size_t n, float low, float high, std::uint64_t seed, bool specials) {
  Rng rng(seed);
  std::vector<float> values(n);
  for (float& v : values) {
    v = low + (high - low) * rng.next_f32();
    if (specials && rng.below(23) == 0) {
      const float pick[] = {kNaN, kInf, -kInf, 85.0f, -85.0f, 1e30f, -0.0f};
      v = pick[rng.below(7)];
    }
  }
  return values;
}

std::vector<float> draw_labels(std::size_t n, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> labels(n);
  for (float& y : labels) y = static_cast<float>(rng.below(2));
  return labels;
}

// The lane arithmetic of the vector exponential, one lane at a time:
// n = round-to-even(x·log2 e), r = x - n·ln 2 in two fused steps, the degree-7
// polynomial with fused multiply-adds, then p·2^n.
float exp_poly(float x) {
  const float n = std::nearbyint(x * std::bit_cast<float>(0x3FB8AA3Bu));
  float r = std::fma(n, std::bit_cast<float>(0xBF318000u), x);
  r = std::fma(n, std::bit_cast<float>(0x395E8083u), r);
  const float r2 = r * r;
  const float r4 = r2 * r2;
  const float low = std::fma(r, 1.0f / 6.0f, 0.5f);
  const float middle = std::fma(r, 1.0f / 120.0f, 1.0f / 24.0f);
  const float high = std::fma(r, 1.0f / 5040.0f, 1.0f / 720.0f);
  float p = std::fma(r2, low, r + 1.0f);
  p = std::fma(r4, std::fma(r2, high, middle), p);
  return p * std::ldexp(1.0f, static_cast<int>(n));
}

const std::size_t kLengths[] = {0, 1, 7, 8, 15, 16, 17, 24, 31, 100, 1001};

// ---------------------------------------------------------------- scalar forms

TEST(SimdScalar, SigmoidClampsTheExponentialArgument) {
  const float floor_value = 1.0f / (1.0f + std::exp(88.7f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(scalar::kLogisticExpBound), 0x42B16666u);
  EXPECT_TRUE(same_bits(scalar::sigmoid(kNaN), floor_value));
  EXPECT_TRUE(same_bits(scalar::sigmoid(-100.0f), floor_value));
  EXPECT_NEAR(scalar::sigmoid(kNaN), 3.0e-39, 0.1e-39);
  EXPECT_EQ(scalar::sigmoid(-0.0f), 0.5f);
  EXPECT_EQ(scalar::sigmoid(0.0f), 0.5f);
  EXPECT_EQ(scalar::sigmoid(kInf), 1.0f);
  EXPECT_TRUE(same_bits(scalar::sigmoid(-kInf), floor_value));
}

TEST(SimdScalar, LabelClass) {
  struct Case {
    float label;
    std::uint64_t expected;
  };
  const Case cases[] = {{kNaN, 0},      {-kInf, 0},      {-1.0f, 0},        {-0.5f, 0},
                        {0.0f, 0},      {0.999f, 0},     {1.0f, 1},         {2.7f, 2},
                        {5.0f, 5},      {0x1p63f, 1ULL << 63}, {0x1p64f, UINT64_MAX}, {kInf, UINT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(scalar::label_class(c.label), c.expected) << c.label;
}

TEST(SimdScalar, LogisticGradientWeightsAndFloor) {
  // margin, label, weight -> gradient, hessian; scale_pos_weight 3.
  struct Case {
    float margin, label, weight, grad, hess;
  };
  const float floor = scalar::kHessianFloor;
  const Case cases[] = {
      {0.0f, 1.0f, 2.0f, -3.0f, 1.5f},       // a label of exactly 1 scales the weight
      {0.0f, 0.999f, 2.0f, -0.998f, 0.5f},   // 0.999 does not
      {0.0f, 2.0f, 2.0f, -3.0f, 0.5f},       // nor does 2
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f},        // the weight multiplies the floored value
      {100.0f, 0.0f, 2.0f, 2.0f, floor * 2.0f},
      {-100.0f, 1.0f, 1.0f, (scalar::sigmoid(-100.0f) - 1.0f) * 3.0f, floor * 3.0f},
  };
  const std::size_t n = std::size(cases);
  std::vector<float> margins, labels, weights;
  for (const Case& c : cases) {
    margins.push_back(c.margin);
    labels.push_back(c.label);
    weights.push_back(c.weight);
  }
  std::vector<GradPair> out(n);
  scalar::logistic_gradient(margins, labels, weights, 3.0f, out, 0, n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_FLOAT_EQ(out[i].grad, cases[i].grad) << i;
    EXPECT_EQ(out[i].hess, cases[i].hess) << i;
  }
  EXPECT_EQ(std::bit_cast<std::uint32_t>(floor), 0x24E69595u);

  // Without weights every row weighs 1; a NaN margin gives a finite gradient.
  const std::vector<float> nan_margin = {kNaN};
  const std::vector<float> zero_label = {0.0f};
  std::vector<GradPair> one(1);
  scalar::logistic_gradient(nan_margin, zero_label, std::nullopt, 1.0f, one, 0, 1);
  EXPECT_TRUE(same_bits(one[0].grad, scalar::sigmoid(kNaN)));
  EXPECT_EQ(one[0].hess, floor);
}

TEST(SimdScalar, SoftmaxRows) {
  // (0, ln 3) -> (1/4, 3/4); with three classes seven values leave a last row
  // of one value, which becomes 1.
  std::vector<float> two = {0.0f, std::log(3.0f)};
  scalar::softmax_rows(two, 2);
  EXPECT_FLOAT_EQ(two[0], 0.25f);
  EXPECT_FLOAT_EQ(two[1], 0.75f);

  std::vector<float> seven = {1, 1, 1, -5, 0, 5, 42};
  scalar::softmax_rows(seven, 3);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(seven[k], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(seven[3] + seven[4] + seven[5], 1.0f);
  EXPECT_EQ(seven[6], 1.0f);

  // The maximum skips NaN, the NaN itself spreads to the whole row.
  std::vector<float> with_nan = {kNaN, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f};
  scalar::softmax_rows(with_nan, 3);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(with_nan[k]));
  EXPECT_FLOAT_EQ(with_nan[3], 1.0f / 3.0f);

  EXPECT_EQ(scalar::row_max(std::vector<float>{kNaN, 1.0f, kNaN, 3.0f, 2.0f}), 3.0f);
  EXPECT_TRUE(std::isnan(scalar::row_max(std::vector<float>{kNaN, kNaN})));
}

TEST(SimdScalar, SoftmaxGradientLabelsWeightsAndFloor) {
  // Four equal margins per row: p = 1/4 in every cell.
  const std::vector<float> labels = {2.7f, 5.0f, -1.0f, kNaN, 3.0f, 0.0f};
  const std::vector<float> weights = {2.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f};
  const std::vector<float> margins(4 * labels.size(), 0.5f);
  std::vector<GradPair> out(margins.size());
  scalar::softmax_gradient_rows_scalar(margins, labels, weights, out, 0, labels.size(), 4);
  const int marked[] = {2, -1, 0, 0, 3, 0};
  for (std::size_t row = 0; row < labels.size(); ++row) {
    for (int k = 0; k < 4; ++k) {
      const GradPair cell = out[row * 4 + k];
      const float w = weights[row];
      EXPECT_EQ(cell.grad, (0.25f - (k == marked[row] ? 1.0f : 0.0f)) * w) << row << " " << k;
      // The floor applies after the weight: a zero-weight row still has 1e-16.
      EXPECT_EQ(cell.hess, w == 0.0f ? scalar::kHessianFloor : 0.375f * w) << row << " " << k;
    }
  }

  // A range [begin, end) writes only its rows.
  std::vector<GradPair> part(margins.size(), GradPair{7.0f, 7.0f});
  scalar::softmax_gradient_rows_scalar(margins, labels, std::nullopt, part, 2, 4, 4);
  EXPECT_EQ(part[7].grad, 7.0f);
  EXPECT_EQ(part[8].grad, 0.25f - 1.0f);
  EXPECT_EQ(part[16].grad, 7.0f);
}

TEST(SimdScalar, ShortSlicesAreInternalErrors) {
  const std::vector<float> three(3, 0.0f);
  const std::vector<float> two(2, 0.0f);
  std::vector<GradPair> out(3);
  std::vector<GradPair> short_out(2);
  EXPECT_THROW(scalar::logistic_gradient(three, two, std::nullopt, 1.0f, out, 0, 3), InternalError);
  EXPECT_THROW(scalar::logistic_gradient(three, three, two, 1.0f, out, 0, 3), InternalError);
  EXPECT_THROW(scalar::logistic_gradient(three, three, std::nullopt, 1.0f, short_out, 0, 3), InternalError);
  EXPECT_NO_THROW(scalar::logistic_gradient(three, three, std::nullopt, 1.0f, short_out, 0, 2));
  // Two rows of two classes need four predictions and four cells.
  EXPECT_THROW(scalar::softmax_gradient_rows_scalar(three, two, std::nullopt, out, 0, 2, 2), InternalError);
  EXPECT_THROW(simd::short_softmax_gradient(three, two, std::nullopt, out, 2), InternalError);
  EXPECT_THROW(simd::logistic_gradient(three, two, std::nullopt, 1.0f, out), InternalError);
}

// ---------------------------------------------------------- vector forms

TEST(SimdVector, ExpAndSigmoidAgreeWithScalar) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const std::size_t n : kLengths) {
    for (const bool specials : {false, true}) {
      const std::vector<float> x = draw(n, -80.0f, 80.0f, n * 2 + specials, specials);
      std::vector<float> scalar_exp = x, vector_exp = x, scalar_sigmoid = x, vector_sigmoid = x;
      scalar::exp_inplace(scalar_exp);
      x86_64::exp_inplace(vector_exp);
      scalar::sigmoid_inplace(scalar_sigmoid);
      x86_64::sigmoid_inplace(vector_sigmoid);
      for (std::size_t i = 0; i < n; ++i) {
        expect_close(scalar_exp[i], vector_exp[i], 0.0, "exp", i);
        expect_close(scalar_sigmoid[i], vector_sigmoid[i], 0.0, "sigmoid", i);
      }
    }
  }
}

TEST(SimdVector, OutlierFallsBackAlone) {
  SKIP_WITHOUT_AVX2_FMA();
  // Block 1 holds one outlier; 5 values trail the last full block. Only the
  // outlier takes the scalar formula: its block-mates and the trailing values
  // get the polynomial's bits, as in a call without the outlier.
  for (const float outlier : {kNaN, 80.5f, -80.5f, kInf}) {
    std::vector<float> x = draw(29, -20.0f, 20.0f, 5, false);
    x[12] = outlier;
    std::vector<float> clean = x;
    clean[12] = 0.0f;
    for (const bool sigmoid : {false, true}) {
      std::vector<float> got = x, reference = x, clean_vector = clean;
      if (sigmoid) {
        x86_64::sigmoid_inplace(got);
        scalar::sigmoid_inplace(reference);
        x86_64::sigmoid_inplace(clean_vector);
      } else {
        x86_64::exp_inplace(got);
        scalar::exp_inplace(reference);
        x86_64::exp_inplace(clean_vector);
      }
      bool differs_from_scalar = false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (i == 12) {
          EXPECT_TRUE(identical(got[i], reference[i])) << i;
        } else {
          EXPECT_TRUE(same_bits(got[i], clean_vector[i])) << i;
          differs_from_scalar |= !same_bits(got[i], reference[i]);
        }
      }
      // The other lanes really took the polynomial: some lane differs from expf.
      EXPECT_TRUE(differs_from_scalar) << sigmoid;
    }
  }
}

TEST(SimdVector, LogisticGradientAgreesWithScalar) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const std::size_t n : kLengths) {
    if (n < 8) continue;
    for (const bool weighted : {false, true}) {
      const std::vector<float> margins = draw(n, -90.0f, 90.0f, n, true);
      const std::vector<float> labels = draw_labels(n, n + 1);
      const std::vector<float> weights = draw(n, 0.0f, 3.0f, n + 2, false);
      const std::optional<std::span<const float>> w =
          weighted ? std::optional<std::span<const float>>(weights) : std::nullopt;
      std::vector<GradPair> expected(n), got(n);
      scalar::logistic_gradient(margins, labels, w, 2.5f, expected, 0, n);
      x86_64::logistic_gradient(margins, labels, w, 2.5f, got);
      for (std::size_t i = 0; i < n; ++i) {
        // σ - y cancels: the error is relative to the weight, not to the result.
        const double scale = (weighted ? weights[i] : 1.0f) * 2.5;
        expect_close(expected[i].grad, got[i].grad, 4e-7 * scale, "grad", i);
        expect_close(expected[i].hess, got[i].hess, 4e-7 * scale, "hess", i);
        EXPECT_GE(got[i].hess, scalar::kHessianFloor * (weighted ? weights[i] : 1.0f));
      }
      // A block whose margins fail the range test is the scalar kernel exactly.
      for (std::size_t block = 0; block + 8 <= n; block += 8) {
        bool outlier = false;
        for (std::size_t i = block; i < block + 8; ++i) outlier |= !(std::fabs(margins[i]) <= 80.0f);
        if (!outlier) continue;
        for (std::size_t i = block; i < block + 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
      }
      for (std::size_t i = n - n % 8; i < n; ++i) EXPECT_EQ(got[i], expected[i]) << i;
    }
  }
}

TEST(SimdVector, SoftmaxRowsAgreeWithScalar) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const std::size_t k : {2, 4}) {
    for (const std::size_t n : kLengths) {
      const std::vector<float> x = draw(n, -30.0f, 30.0f, n * k, true);
      std::vector<float> expected = x, got = x;
      scalar::softmax_rows(expected, k);
      x86_64::short_softmax_rows(got, k);
      for (std::size_t i = 0; i < n; ++i) expect_close(expected[i], got[i], 1e-30, "softmax", i);
      // Whole rows after the last full block get the bits they get at the
      // start of a block (here one filled up with other rows).
      const std::size_t tail = n - n % 8;
      const std::size_t tail_values = (n - tail) / k * k;
      std::vector<float> in_block = draw(8, -30.0f, 30.0f, n + k, false);
      std::copy_n(x.begin() + tail, tail_values, in_block.begin());
      x86_64::short_softmax_rows(in_block, k);
      for (std::size_t i = 0; i < tail_values; ++i) EXPECT_TRUE(identical(in_block[i], got[tail + i])) << i;
    }
  }
}

TEST(SimdVector, PolynomialLaneFormulas) {
  SKIP_WITHOUT_AVX2_FMA();
  // In-range blocks follow the lane formulas to the bit.
  const std::vector<float> x = {-80.0f, 80.0f, -0.0f, 0.0f, 0.5f, -0.3466f, 1e-30f, -1e-30f,
                                88.0f / 1.1f, -17.25f, 3.0f, 63.9f, -63.9f, 1.0f, -1.0f, 0.6931472f};
  std::vector<float> exponential = x, logistic = x;
  x86_64::exp_inplace(exponential);
  x86_64::sigmoid_inplace(logistic);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_TRUE(same_bits(exponential[i], exp_poly(x[i]))) << i;
    const float e = exp_poly(-std::fabs(x[i]));
    EXPECT_TRUE(same_bits(logistic[i], (x[i] >= 0.0f ? 1.0f : e) / (1.0f + e))) << i;
  }
  EXPECT_EQ(exp_poly(0.0f), 1.0f);
}

TEST(SimdVector, SoftmaxRowSpreadDecidesThePath) {
  SKIP_WITHOUT_AVX2_FMA();
  // Two classes, one block: (0, -81) goes through expf with a 32-bit row sum;
  // the other rows of its block keep the polynomial.
  const std::vector<float> raw = {-100.0f, -90.0f, 0.0f, -81.0f, 1.0f, 2.0f, 3.0f, -4.0f};
  std::vector<float> block = raw;
  x86_64::short_softmax_rows(block, 2);
  for (std::size_t row = 0; row < 4; ++row) {
    const float a = raw[2 * row], b = raw[2 * row + 1];
    const float m = std::max(a, b);
    if (row == 1) {
      const float ea = std::exp(a - m), eb = std::exp(b - m);
      EXPECT_TRUE(same_bits(block[2 * row], ea / (ea + eb))) << row;
      EXPECT_TRUE(same_bits(block[2 * row + 1], eb / (ea + eb))) << row;
    } else {
      const float ea = exp_poly(a - m), eb = exp_poly(b - m);
      EXPECT_TRUE(same_bits(block[2 * row], ea * (1.0f / (ea + eb)))) << row;
      EXPECT_TRUE(same_bits(block[2 * row + 1], eb * (1.0f / (eb + ea)))) << row;
    }
  }
  std::vector<float> spread_ten = {-100.0f, -90.0f, -100.0f, -90.0f, -100.0f, -90.0f, -100.0f, -90.0f};
  x86_64::short_softmax_rows(spread_ten, 2);
  const float e_low = exp_poly(-10.0f), e_high = exp_poly(0.0f);
  EXPECT_TRUE(same_bits(spread_ten[0], e_low * (1.0f / (e_low + e_high))));
  EXPECT_TRUE(same_bits(spread_ten[1], e_high * (1.0f / (e_high + e_low))));

  // Four classes, two blocks: a spread of exactly 80 takes the polynomial;
  // 80.0001 falls back with the row sum accumulated in 64 bits.
  const std::vector<float> four_raw = {0.0f, -78.0f,     -1.0f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                       0.0f, -78.0001f, -1.0f, 2.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> four = four_raw;
  x86_64::short_softmax_rows(four, 4);
  float e[4];
  for (int k = 0; k < 4; ++k) e[k] = exp_poly(four_raw[k] - 2.0f);
  const float reciprocal = 1.0f / ((e[0] + e[1]) + (e[2] + e[3]));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(four[k], e[k] * reciprocal)) << k;
  double wide = 0.0;
  for (int k = 0; k < 4; ++k) wide += (e[k] = std::exp(four_raw[8 + k] - 2.0f));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(same_bits(four[8 + k], e[k] / static_cast<float>(wide))) << k;
  // Equal values in the second row of each block: the polynomial's e^0 = 1 times 1/4.
  for (const std::size_t i : {4, 5, 6, 7, 12, 13, 14, 15}) EXPECT_TRUE(same_bits(four[i], 0.25f)) << i;
}

TEST(SimdVector, SoftmaxGradientAgreesWithScalar) {
  SKIP_WITHOUT_AVX2_FMA();
  // Labels cover every rule of the class mapping, including no class at all.
  const float label_pool[] = {-1.0f, -0.5f, kNaN, 0.0f, 0.99f, 1.0f, 1.5f, 2.0f, 2.7f,
                              3.0f,  3.99f, 4.0f, 5.0f, kInf, -kInf, 1e30f, 0x1p64f};
  for (const std::size_t k : {2, 4}) {
    for (const std::size_t rows : {4, 7, 8, 9, 33, 250}) {
      const std::size_t n = rows * k;
      const std::vector<float> predictions = draw(n, -40.0f, 40.0f, rows + k, true);
      std::vector<float> labels(rows);
      for (std::size_t i = 0; i < rows; ++i) labels[i] = label_pool[i % std::size(label_pool)];
      const std::vector<float> weights = draw(rows, 0.0f, 2.0f, rows * 3, false);
      for (const bool weighted : {false, true}) {
        const std::optional<std::span<const float>> w =
            weighted ? std::optional<std::span<const float>>(weights) : std::nullopt;
        std::vector<GradPair> expected(n), got(n);
        scalar::softmax_gradient_rows_scalar(predictions, labels, w, expected, 0, rows, k);
        x86_64::short_softmax_gradient(predictions, labels, w, got, k);
        for (std::size_t i = 0; i < n; ++i) {
          const double scale = weighted ? weights[i / k] : 1.0;
          // p near 1 leaves 1 - p with an absolute, not a relative, error.
          expect_close(expected[i].grad, got[i].grad, 1e-6 * scale, "grad", i);
          expect_close(expected[i].hess, got[i].hess, 1e-6 * scale, "hess", i);
          // The marked class is the one with the negative gradient, in both forms.
          EXPECT_EQ(expected[i].grad < 0.0f, got[i].grad < 0.0f) << "class of lane " << i;
          EXPECT_GE(got[i].hess, scalar::kHessianFloor);
        }
      }
    }
  }
}

// ------------------------------------------------------------ dispatch

TEST(SimdDispatch, TransformsFollowTheProcessorGradientsAlsoTheLength) {
  for (const std::size_t n : kLengths) {
    const std::vector<float> x = draw(n, -60.0f, 60.0f, n + 7, false);
    // The transforms take the vector form at every length; the gradients only
    // from 16 values.
    const bool vector_transform = vector_forms_run();
    const bool vector = n >= kMinVectorLength && vector_forms_run();
    std::vector<float> got = x, expected = x;
    simd::exp_inplace(got);
    vector_transform ? x86_64::exp_inplace(expected) : scalar::exp_inplace(expected);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(got[i], expected[i])) << n << " " << i;

    got = x, expected = x;
    simd::sigmoid_inplace(got);
    vector_transform ? x86_64::sigmoid_inplace(expected) : scalar::sigmoid_inplace(expected);
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(got[i], expected[i])) << n << " " << i;

    const std::vector<float> labels = draw_labels(n, n);
    std::vector<GradPair> got_pairs(n), expected_pairs(n);
    simd::logistic_gradient(x, labels, std::nullopt, 1.0f, got_pairs);
    if (vector) {
      x86_64::logistic_gradient(x, labels, std::nullopt, 1.0f, expected_pairs);
    } else {
      scalar::logistic_gradient(x, labels, std::nullopt, 1.0f, expected_pairs, 0, n);
    }
    EXPECT_EQ(got_pairs, expected_pairs) << n;

    // Softmax over n values: 2 and 4 classes may go vector, 3 never does.
    for (const std::size_t k : {2, 3, 4}) {
      got = x, expected = x;
      simd::short_softmax_rows(got, k);
      (vector_transform && k != 3) ? x86_64::short_softmax_rows(expected, k) : scalar::softmax_rows(expected, k);
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(same_bits(got[i], expected[i])) << n << " " << k << " " << i;

      if (n % k != 0) continue;
      const std::size_t rows = n / k;
      const std::vector<float> class_labels = draw_labels(rows, k);
      std::vector<GradPair> got_cells(n), expected_cells(n);
      simd::short_softmax_gradient(x, class_labels, std::nullopt, got_cells, k);
      if (vector && k != 3) {
        x86_64::short_softmax_gradient(x, class_labels, std::nullopt, expected_cells, k);
      } else {
        scalar::softmax_gradient_rows_scalar(x, class_labels, std::nullopt, expected_cells, 0, rows, k);
      }
      EXPECT_EQ(got_cells, expected_cells) << n << " " << k;
    }
  }
}

// A prediction transform over rows of `width` values, as the losses call it.
struct RowTransform {
  const char* name;
  std::size_t width;
  float low, high;  // the range of ordinary margins; outliers are sprinkled in
};

void run_transform(const RowTransform& transform, std::span<float> values) {
  const std::string_view name = transform.name;
  if (name == "exp") return exp_inplace(values);
  if (name == "sigmoid") return sigmoid_inplace(values);
  short_softmax_rows(values, transform.width);
}

TEST(SimdDispatch, TransformOfARowDoesNotDependOnTheCall) {
  // Every run of rows the transform can be handed: each single row, short runs
  // around the 8-lane and 16-value boundaries at offsets in and across blocks,
  // and suffixes that leave tails of every length.
  constexpr std::size_t kRows = 2000;
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // first row, rows
  for (std::size_t row = 0; row < kRows; ++row) runs.emplace_back(row, 1);
  for (const std::size_t length : {2, 3, 7, 8, 9, 15, 16, 17, 33}) {
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{8},
                                    std::size_t{13}, std::size_t{1001}, kRows - length}) {
      runs.emplace_back(first, length);
    }
  }
  for (const std::size_t first : {1, 3, 8, 15, 1985, 1990, 1993, 1999}) runs.emplace_back(first, kRows - first);

  const RowTransform transforms[] = {{"exp", 1, -12.0f, 12.0f},     {"sigmoid", 1, -20.0f, 20.0f},
                                     {"softmax", 2, -30.0f, 30.0f}, {"softmax", 3, -30.0f, 30.0f},
                                     {"softmax", 4, -30.0f, 30.0f}, {"softmax", 5, -30.0f, 30.0f},
                                     {"softmax", 8, -30.0f, 30.0f}};
  for (const RowTransform& transform : transforms) {
    const std::size_t width = transform.width;
    // NaN, infinities and values beyond the polynomial's range among the rows.
    const std::vector<float> margins = draw(kRows * width, transform.low, transform.high, 17 + width, true);
    std::vector<float> whole = margins;
    run_transform(transform, whole);
    for (const auto& [first, rows] : runs) {
      std::vector<float> part(margins.begin() + first * width, margins.begin() + (first + rows) * width);
      run_transform(transform, part);
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (same_bits(part[i], whole[first * width + i])) continue;
        ADD_FAILURE() << transform.name << " of " << width << ": rows [" << first << ", " << first + rows
                      << ") alone give value " << i << " (margin " << margins[first * width + i] << ") as "
                      << part[i] << ", the whole call " << whole[first * width + i];
        break;
      }
    }
  }
}

TEST(SimdDispatch, MismatchedSlicesTakeTheScalarForm) {
  SKIP_WITHOUT_AVX2_FMA();
  // 32 margins with 40 labels and cells: long enough, so the vector form runs;
  // a softmax gradient whose predictions are not exactly K × rows does not.
  const std::vector<float> x = draw(40, -5.0f, 5.0f, 3, false);
  const std::vector<float> labels = draw_labels(40, 4);
  const std::span<const float> margins(x.data(), 32);
  std::vector<GradPair> got(40), expected(40);
  simd::logistic_gradient(margins, labels, std::nullopt, 1.0f, got);
  x86_64::logistic_gradient(margins, labels, std::nullopt, 1.0f, expected);
  EXPECT_EQ(got, expected);

  // 40 predictions for 16 rows of 2 classes: the scalar kernel reads rows 0..16.
  const std::span<const float> sixteen(labels.data(), 16);
  simd::short_softmax_gradient(x, sixteen, std::nullopt, got, 2);
  scalar::softmax_gradient_rows_scalar(x, sixteen, std::nullopt, expected, 0, 16, 2);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace lorvane::simd
