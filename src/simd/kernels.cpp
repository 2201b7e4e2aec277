#include "simd/kernels.h"

#include "simd/scalar.h"
#include "simd/x86_64.h"

namespace lorvane::simd {

#if defined(__x86_64__)
namespace {

// The gradients' rule. The flag is read last so that short inputs never pay for
// the first detection.
inline bool use_vector(std::size_t length) { return length >= kMinVectorLength && avx2_fma_available(); }

}  // namespace
#endif

// The transforms choose their form from the processor alone, never from the
// length: predicting a row alone must give the bits it gets inside a batch.

void exp_inplace(std::span<float> values) noexcept {
#if defined(__x86_64__)
  if (avx2_fma_available()) return x86_64::exp_inplace(values);
#endif
  scalar::exp_inplace(values);
}

void sigmoid_inplace(std::span<float> values) noexcept {
#if defined(__x86_64__)
  if (avx2_fma_available()) return x86_64::sigmoid_inplace(values);
#endif
  scalar::sigmoid_inplace(values);
}

void logistic_gradient(std::span<const float> margins, std::span<const float> labels,
                       std::optional<std::span<const float>> weights, float scale_pos_weight,
                       std::span<GradPair> out) {
  const std::size_t rows = margins.size();
#if defined(__x86_64__)
  const bool fits = labels.size() >= rows && out.size() >= rows && (!weights || weights->size() >= rows);
  if (fits && use_vector(rows)) return x86_64::logistic_gradient(margins, labels, weights, scale_pos_weight, out);
#endif
  scalar::logistic_gradient(margins, labels, weights, scale_pos_weight, out, 0, rows);
}

void short_softmax_rows(std::span<float> values, std::size_t num_class) noexcept {
#if defined(__x86_64__)
  if ((num_class == 2 || num_class == 4) && avx2_fma_available()) return x86_64::short_softmax_rows(values, num_class);
#endif
  scalar::softmax_rows(values, num_class);
}

void short_softmax_gradient(std::span<const float> predictions, std::span<const float> labels,
                            std::optional<std::span<const float>> weights, std::span<GradPair> out,
                            std::size_t num_class) {
  const std::size_t rows = labels.size();
#if defined(__x86_64__)
  // Compared through a division, so rows × num_class is never formed and
  // cannot overflow.
  const bool fits = (num_class == 2 || num_class == 4) && predictions.size() % num_class == 0 &&
                    predictions.size() / num_class == rows && out.size() >= predictions.size() &&
                    (!weights || weights->size() >= rows);
  if (fits && use_vector(predictions.size())) {
    return x86_64::short_softmax_gradient(predictions, labels, weights, out, num_class);
  }
#endif
  scalar::softmax_gradient_rows_scalar(predictions, labels, weights, out, 0, rows, num_class);
}

}  // namespace lorvane::simd
