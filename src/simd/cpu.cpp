#include "simd/cpu.h"

namespace lorvane::simd {

namespace {

bool detect_avx2_fma() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The libgcc probe also checks through XGETBV that the operating system saves
  // the YMM registers, so "supported" here means usable.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool detect_avx512() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // As for AVX2, the probe checks that the operating system saves the ZMM
  // state.
  __builtin_cpu_init();
  return detect_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq");
#else
  return false;
#endif
}

// Read when the library loads (a first use that another thread was making at
// a fork would hold the guard of a function-local static there for good).
const bool avx2_fma = detect_avx2_fma();
const bool avx512 = detect_avx512();

}  // namespace

bool avx2_fma_available() noexcept { return avx2_fma; }

bool avx512_available() noexcept { return avx512; }

}  // namespace lorvane::simd
