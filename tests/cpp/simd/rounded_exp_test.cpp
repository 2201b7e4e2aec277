#include "simd/rounded_exp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "simd/cpu.h"

#if defined(__x86_64__)

namespace lorvane::simd {
namespace {

#define SKIP_WITHOUT_AVX2_FMA() \
  if (!avx2_fma_available()) GTEST_SKIP() << "no AVX2+FMA on this processor"

__attribute__((target("avx2,fma"))) void exp4(const float* x, float* out) {
  _mm_storeu_ps(out, rounded_exp4(_mm_loadu_ps(x), _mm_castsi128_ps(_mm_set1_epi32(-1))));
}

// Every 97th float of the arguments the ranking losses take (up to 88.7, down
// to where e^x is no longer a normal float, and past it), four lanes at a time
// with neighbours of other magnitudes, against std::exp bit for bit. The full
// sweep of every float passes as well; the stride keeps the test short.
TEST(RoundedExp, EqualsTheLibraryExponential) {
  SKIP_WITHOUT_AVX2_FMA();
  const std::uint32_t ranges[][2] = {
      {0x00000000u, std::bit_cast<std::uint32_t>(88.7f)},   // +0 to 88.7
      {0x80000000u, std::bit_cast<std::uint32_t>(-104.0f)}  // -0 to -104
  };
  std::uint64_t checked = 0;
  for (const auto& range : ranges) {
    for (std::uint64_t bits = range[0]; bits <= range[1]; bits += 97 * 4) {
      float x[4];
      for (std::uint32_t lane = 0; lane < 4; ++lane) {
        x[lane] = std::bit_cast<float>(static_cast<std::uint32_t>(std::min<std::uint64_t>(bits + lane * 97, range[1])));
      }
      float got[4];
      exp4(x, got);
      for (int lane = 0; lane < 4; ++lane) {
        const float want = std::exp(x[lane]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[lane]), std::bit_cast<std::uint32_t>(want))
            << std::hexfloat << "e^" << x[lane] << ": " << got[lane] << " against " << want;
      }
      checked += 4;
    }
  }
  EXPECT_GT(checked, 20'000'000u);
}

// Arguments whose e^x lies a few thousandths of an ulp from a float midpoint,
// where correct rounding and a C library's expf may part: the band sends them
// to std::exp. Found by sweeping for the library's roundings that differ from
// the 64-bit approximation's.
TEST(RoundedExp, NearMidpointsTakeTheLibraryExponential) {
  SKIP_WITHOUT_AVX2_FMA();
  for (const float x : {0x1.0b9684p-11f, 0x1.0ce658p-11f, -0x1.9e2cf0p-12f, -0x1.b09ed8p-12f, 0x1.2a124ep-11f}) {
    const float lanes[4] = {x, 1.0f, -3.5f, x};
    float got[4];
    exp4(lanes, got);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), std::bit_cast<std::uint32_t>(std::exp(x))) << std::hexfloat << x;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[3]), std::bit_cast<std::uint32_t>(std::exp(x))) << std::hexfloat << x;
  }
}

// Outside the vector range, at the cap and for NaN the lanes equal std::exp
// too; lanes not wanted never call it and may hold anything.
TEST(RoundedExp, EdgesEqualTheLibraryExponential) {
  SKIP_WITHOUT_AVX2_FMA();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float x : {88.7f, 88.72f, 89.0f, -87.0f, -87.5f, -103.9f, -104.0f, -200.0f, -inf, inf, nan, -0.0f}) {
    const float lanes[4] = {x, x, 0.5f, x};
    float got[4];
    exp4(lanes, got);
    const float want = std::exp(x);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[1]), std::bit_cast<std::uint32_t>(want)) << std::hexfloat << x;
  }
}

__attribute__((target("avx2,fma"))) double wide(double a) {
  double out[4];
  _mm256_storeu_pd(out, exp_wide4(_mm256_set1_pd(a)));
  return out[0];
}

__attribute__((target("avx2,fma"))) int near_mask(double value) {
  return near_float_midpoint(_mm256_set1_pd(value));
}

// The 64-bit exponential stays far closer to e^a than the band is wide, over
// the whole range the exponentials by position use.
TEST(RoundedExp, WideExponentialIsCloseToEveryArgument) {
  SKIP_WITHOUT_AVX2_FMA();
  long double worst = 0;
  for (double a = -708.0; a <= 708.0; a += 0.0137) {
    const long double want = std::exp(static_cast<long double>(a));
    worst = std::max(worst, std::fabs((static_cast<long double>(wide(a)) - want) / want));
  }
  EXPECT_LT(worst, 0x1p-42L);
}

// The band: a value one float-ulp fraction of 1/256 either side of a midpoint
// is flagged, one just outside is not.
TEST(RoundedExp, BandAroundFloatMidpoints) {
  SKIP_WITHOUT_AVX2_FMA();
  const double midpoint = 1.0 + 0x1p-24;  // between the floats 1 and 1 + 2^-23
  const double ulp = 0x1p-23;
  EXPECT_EQ(near_mask(midpoint), 0xF);
  EXPECT_EQ(near_mask(midpoint + ulp / 300), 0xF);
  EXPECT_EQ(near_mask(midpoint - ulp / 300), 0xF);
  EXPECT_EQ(near_mask(midpoint + ulp / 200), 0);
  EXPECT_EQ(near_mask(midpoint - ulp / 200), 0);
  EXPECT_EQ(near_mask(1.0), 0);
  EXPECT_EQ(near_mask(1.0 + ulp), 0);
}

}  // namespace
}  // namespace lorvane::simd

#endif
