// AVX2+FMA forms of the vector kernels: eight 32-bit lanes per step with a
// polynomial exponential instead of expf.
//
// Call these only when `avx2_fma_available()` holds; the dispatching entries in
// `simd/kernels.h` do that and also check the lengths stated below. Blocks of
// eight lanes are counted from the start of the slice received, so a caller that
// chunks its rows at multiples of eight gets the same arithmetic for every row
// whatever the chunk schedule.
//
// The transforms (exponential, logistic, softmax rows) decide per value (per
// softmax row) between the polynomial and the formulas of `simd/scalar.h`: a
// value outside the polynomial's safe range, a NaN, or a row whose spread is too
// wide takes the scalar formula, its neighbours keep the polynomial. The values
// after the last full block form a short block (masked loads and stores, the
// other lanes 0). So a value's bits depend on the value alone, whatever the
// length of the call and its place in it. The gradients decide per block: a
// block with a margin outside the range and the rows after the last full block
// take the scalar formulas. Results therefore match the scalar forms up to
// rounding, not bit for bit.
//
// On processors other than x86-64 these forms are absent and the
// dispatching entries always take the scalar forms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "objective/grad_pair.h"

namespace lorvane::simd::x86_64 {

using objective::GradPair;

#if defined(__x86_64__)
inline constexpr bool kCompiled = true;
#else
inline constexpr bool kCompiled = false;
#endif

// e^x in place; any length.
void exp_inplace(std::span<float> values) noexcept;
// 1 / (1 + e^-x) in place; any length.
void sigmoid_inplace(std::span<float> values) noexcept;
// Rows [0, margins.size()); labels and out at least as long as the margins,
// weights absent or at least as long.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, float scale_pos_weight,
                       std::span<GradPair> out);
// Softmax of rows of `num_class` (2 or 4) values in place; any length, a
// trailing partial row normalised on its own by the scalar row softmax.
void short_softmax_rows(std::span<float> values, std::size_t num_class) noexcept;
// Rows [0, labels.size()) with `num_class` (2 or 4) predictions each:
// predictions exactly num_class × rows values, out at least as long, weights
// absent or at least one per row.
void short_softmax_gradient(std::span<const float> predictions, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::span<GradPair> out,
                            std::size_t num_class);

}  // namespace lorvane::simd::x86_64
