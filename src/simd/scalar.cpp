/*
 * Computes exponentials, logistic values, softmax rows and their gradient pairs one element at a
 * time. Both gradient functions pass their slices through one range check before the loop, so a
 * slice that is too short throws before anything is written to the output. Softmax code takes the
 * row maximum first and exponentiates differences from it, which keeps finite inputs from
 * overflowing. No state outlives a call, and results depend only on the arguments.
 */
#include "simd/scalar.h"

#include <algorithm>
#include <cmath>

#include "error.h"

namespace lorvane::simd::scalar {

namespace {

// max(value, floor) that yields the floor for a NaN value, like the vector
// form's maxps with the floor as second operand.
inline float floor_max(float value, float floor) noexcept { return value > floor ? value : floor; }

inline void ensure_rows(std::span<const float> margins, std::span<const float> labels,
                        std::optional<std::span<const float>> weights, std::size_t out_size, std::size_t begin,
                        std::size_t end, std::size_t width) {
  LORVANE_ENSURE(begin <= end, "kernel row range runs backwards");
  // end <= labels.size() bounds end, so end × width cannot overflow once the
  // prediction slice is known to hold it.
  LORVANE_ENSURE(end <= labels.size(), "kernel labels shorter than the row range");
  // The division needs a width of at least 1: the logistic caller passes 1 and the softmax caller
  // rejects 0 beforehand. With 10 predictions and width 4, at most 2 rows pass.
  LORVANE_ENSURE(end <= margins.size() / width, "kernel predictions shorter than the row range");
  LORVANE_ENSURE(end * width <= out_size, "kernel output shorter than the row range");
  LORVANE_ENSURE(!weights || end <= weights->size(), "kernel weights shorter than the row range");
}

}  // namespace

float sigmoid(float x) noexcept {
  const float negated = -x;
  const float argument = negated < kLogisticExpBound ? negated : kLogisticExpBound;
  return 1.0f / (1.0f + std::exp(argument));
}

std::uint64_t label_class(float label) noexcept {
  if (!(label >= 1.0f)) return 0;  // negative, below 1, or NaN
  // Converting a float of 2^64 or more to this integer type is undefined, so the test must come
  // before the cast.
  if (label >= 0x1p64f) return UINT64_MAX;
  return static_cast<std::uint64_t>(label);
}

float row_max(std::span<const float> row) noexcept {
  float m = row.front();
  for (std::size_t k = 1; k < row.size(); ++k) {
    const float x = row[k];
    // The test m != m holds only for NaN. For {NaN, 2, 1}, 2 replaces the NaN and 1 then fails
    // both tests, giving 2.
    if (x > m || m != m) m = x;
  }
  return m;
}

void exp_inplace(std::span<float> values) noexcept {
  for (float& x : values) x = std::exp(x);
}

void sigmoid_inplace(std::span<float> values) noexcept {
  for (float& x : values) x = sigmoid(x);
}

void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, float scale_pos_weight,
                       std::span<GradPair> out, std::size_t begin, std::size_t end) {
  ensure_rows(margins, labels, weights, out.size(), begin, end, 1);
  for (std::size_t i = begin; i < end; ++i) {
    const float label = labels[i];
    float w = weights ? (*weights)[i] : 1.0f;
    if (label == 1.0f) w = w * scale_pos_weight;
    const float s = sigmoid(margins[i]);
    // The floor applies before the weight, so a row of weight 0 gets a hessian of 0.
    out[i] = GradPair{(s - label) * w, floor_max(s * (1.0f - s), kHessianFloor) * w};
  }
}

void softmax_rows(std::span<float> values, std::size_t num_class) noexcept {
  // With zero classes the loop's start would never advance.
  if (num_class == 0) return;
  for (std::size_t start = 0; start < values.size(); start += num_class) {
    // Seven values with three classes give rows of 3, 3 and 1; a finite value alone in its row
    // becomes 1.
    const std::span<float> row = values.subspan(start, std::min(num_class, values.size() - start));
    const float m = row_max(row);
    double sum = 0.0;
    for (float& x : row) {
      x = std::exp(x - m);
      sum += x;
    }
    const float s = static_cast<float>(sum);
    for (float& x : row) x = x / s;
  }
}

void softmax_gradient_rows_scalar(std::span<const float> predictions, std::span<const float> labels,
                                  std::optional<std::span<const float>> weights, std::span<GradPair> out,
                                  std::size_t begin, std::size_t end, std::size_t num_class) {
  // An empty range returns before any check, even with zero classes.
  if (begin == end) return;
  LORVANE_ENSURE(num_class > 0, "softmax kernel without classes");
  ensure_rows(predictions, labels, weights, out.size(), begin, end, num_class);
  for (std::size_t i = begin; i < end; ++i) {
    const std::span<const float> row = predictions.subspan(i * num_class, num_class);
    GradPair* cells = out.data() + i * num_class;
    const float m = row_max(row);
    double sum = 0.0;
    for (const float x : row) sum += std::exp(x - m);
    const float s = static_cast<float>(sum);
    const float w = weights ? (*weights)[i] : 1.0f;
    const std::uint64_t label = label_class(labels[i]);
    for (std::size_t k = 0; k < num_class; ++k) {
      const float p = std::exp(row[k] - m) / s;
      // A label of 5 with 3 classes matches no k, so every gradient in the row is p times w.
      const float target = k == label ? 1.0f : 0.0f;
      // Here the floor follows the weight, so a row of weight 0 still gets hessians of 1e-16. Two
      // equal predictions with label 1 and weight 1 give p = 0.5, gradients 0.5 and -0.5, and
      // hessians of 0.5.
      cells[k] = GradPair{(p - target) * w, floor_max(2.0f * p * (1.0f - p) * w, kHessianFloor)};
    }
  }
}

}  // namespace lorvane::simd::scalar
