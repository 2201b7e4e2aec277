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

// True when, beyond AVX2 and FMA, the processor and the operating system make
// the AVX-512 foundation with its 256-bit forms (VL) and its double-word and
// quad-word instructions (DQ) usable.
bool avx512_available() noexcept;

}  // namespace lorvane::simd
