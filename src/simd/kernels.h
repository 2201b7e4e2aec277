// The elementwise kernels of the logistic, count and softmax losses: an
// exponential, a logistic function, the logistic gradient, and the softmax of
// rows with and without its gradient, all over spans.
//
// Use:
//   1. A loss calls these entries on its slices (often one block of rows of the
//      gradient driver at a time); nothing needs to be set up first.
//   2. On its first call an entry reads the process-wide CPU-feature flag
//      (`avx2_fma_available`, detected once and kept).
//   3. When the flag is set, the transforms (`exp_inplace`, `sigmoid_inplace`,
//      `short_softmax_rows` for 2 and 4 classes) run the 8-lane AVX2+FMA form of
//      `simd/x86_64.h` at every length, and the gradients when the input is long
//      enough (at least 16 values); otherwise the portable form of
//      `simd/scalar.h`.
//
// The two forms agree up to rounding, not bit for bit (a polynomial exponential
// against expf, reciprocal multiplication against division, 32-bit against
// 64-bit row sums), so results may differ in the last bits between processors
// with and without AVX2+FMA. They never differ with the thread count: the vector
// forms count their 8-lane blocks from the start of the slice they receive, so a
// caller that cuts its rows at multiples of 8 gets the same arithmetic per row
// for any schedule. The transforms go further: a value's (or a softmax row's)
// bits depend on that value (row) alone, never on the call's length or the
// place in it, so a row predicted alone matches the same row in a batch.
//
// Weights are optional: std::nullopt means every row weighs 1.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "objective/grad_pair.h"
#include "simd/cpu.h"

namespace lorvane::simd {

using objective::GradPair;

// Shorter inputs of the gradients always take the portable form.
inline constexpr std::size_t kMinVectorLength = 16;

// x <- e^x.
void exp_inplace(std::span<float> values) noexcept;

// x <- 1 / (1 + e^-x); the portable form clamps the exponential's argument at
// 88.7, so a NaN gives about 3.0e-39 rather than NaN.
void sigmoid_inplace(std::span<float> values) noexcept;

// One pair per margin: w = the row's weight (or 1), times scale_pos_weight when
// the label is exactly 1; grad = (σ - y)·w, hess = max(σ(1 - σ), 1e-16)·w.
// Labels and out must be at least as long as the margins, weights (when given)
// too; shorter slices throw `InternalError`.
void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, float scale_pos_weight,
                       std::span<GradPair> out);

// Softmax of consecutive rows of `num_class` values, in place; a trailing
// partial row is normalised on its own. The vector form serves 2 and 4 classes,
// so the form depends on the class count and the processor only.
void short_softmax_rows(std::span<float> values, std::size_t num_class) noexcept;

// Softmax gradient of labels.size() rows with `num_class` predictions each
// (row-major), `num_class` pairs per row: with p the row's softmax, w the row's
// weight (or 1) and c the label truncated to a class index (negative and NaN
// labels give 0; an index >= num_class marks no class),
// grad_k = (p_k - [k = c])·w and hess_k = max(2·p_k·(1 - p_k)·w, 1e-16).
// The vector form serves 2 and 4 classes; slices that do not fit the rows
// throw `InternalError`.
void short_softmax_gradient(std::span<const float> predictions, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::span<GradPair> out,
                            std::size_t num_class);

}  // namespace lorvane::simd
