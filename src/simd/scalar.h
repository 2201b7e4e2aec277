// Portable forms of the vector kernels.
//
// These are the reference arithmetic: the AVX2+FMA forms in `simd/x86_64.h`
// hand every value, row or block they cannot take (an argument outside the
// polynomial's range, a NaN) and the gradients' trailing rows to these
// functions, and the dispatching entries in `simd/kernels.h` use them when the
// processor lacks AVX2 or FMA or a gradient's input is short. Every operation
// is one 32-bit rounding in the written order (the library builds without
// floating-point contraction); exponentials are the C library's expf.
//
// Row-range forms check their slices against the range once, up front; a slice
// that is too short is a caller bug and throws `InternalError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "objective/grad_pair.h"

namespace lorvane::simd::scalar {

using objective::GradPair;

// Bits 0x42B16666: the bound on the logistic's exponential argument, so that
// e^-x stays finite; min(-x, bound) takes the bound for a NaN x.
inline constexpr float kLogisticExpBound = 88.7f;
// Bits 0x24E69595: the floor of logistic and softmax hessians.
inline constexpr float kHessianFloor = 1e-16f;

// σ(x) = 1 / (1 + expf(min(-x, 88.7))); a NaN x gives 1 / (1 + e^88.7), not NaN.
float sigmoid(float x) noexcept;

// The class a label names: truncated toward zero, 0 for negative labels and
// NaN, saturating at the largest value for labels beyond the integer range.
std::uint64_t label_class(float label) noexcept;

// The largest value of a non-empty row, folded from the first: a NaN running maximum is
// replaced by the next value and a NaN value never replaces a number, so the
// result is NaN only when every value is NaN.
float row_max(std::span<const float> row) noexcept;

void exp_inplace(std::span<float> values) noexcept;
void sigmoid_inplace(std::span<float> values) noexcept;

// Rows [begin, end): w = weight (1 without weights), times scale_pos_weight when
// the label is exactly 1; grad = (σ - y)·w, hess = max(σ(1 - σ), 1e-16)·w.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, float scale_pos_weight,
                       std::span<GradPair> out, std::size_t begin, std::size_t end);

// The general softmax of consecutive rows of `num_class` values, in place; when
// the length is not a multiple of `num_class`, the last row holds the rest. Per
// row: expf(x - max) written back, summed in 64-bit in index order, every value
// divided by the sum rounded to 32 bits.
void softmax_rows(std::span<float> values, std::size_t num_class) noexcept;

// Rows [begin, end) of `num_class` predictions each: p = softmax of the row
// (64-bit sum of expf(x - max), rounded to 32 bits; the exponential recomputed
// for the division), w = the row's weight or 1, c = label_class(label);
// grad_k = (p_k - [k = c])·w, hess_k = max(2·p_k·(1 - p_k)·w, 1e-16).
void softmax_gradient_rows_scalar(std::span<const float> predictions, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                  std::size_t begin, std::size_t end, std::size_t num_class);

}  // namespace lorvane::simd::scalar
