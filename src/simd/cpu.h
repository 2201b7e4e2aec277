// Processor features behind the vector kernels.
//
// The flag is detected on the first call and then kept for the life of the
// process; every later call is a plain load. Kernels never test it themselves:
// the dispatching entries in `simd/kernels.h` read it once per call, outside
// their loops.
#pragma once

namespace lorvane::simd {

// AVX2_FMA_AVAILABLE: true when the processor and the operating system make
// both AVX2 and FMA usable.
bool avx2_fma_available() noexcept;

}  // namespace lorvane::simd
