#include "metric/multiclass.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "error.h"
#include "text.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A label is a class index when it is a non-negative whole number whose
// saturating conversion to a 64-bit index lies below the class count.
bool is_class_index(float label, std::size_t num_class) {
  if (!(label >= 0.0f) || label != std::trunc(label)) return false;
  // 2^64 and above (infinity included) saturate to the largest index.
  if (label >= 18446744073709551616.0f) return false;
  return static_cast<std::uint64_t>(label) < num_class;
}

// S / W over the rows, with row_loss(row scores, class) the row's unweighted
// loss; NaN when the arrays do not fit or a label is not a class index.
template <class RowLoss>
double class_mean(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                  std::size_t num_class, RowLoss row_loss) {
  std::size_t cells = 0;
  if (__builtin_mul_overflow(labels.size(), num_class, &cells) || cells != predictions.size()) return kNaN;
  if (weights && weights->size() != labels.size()) return kNaN;
  for (const float label : labels)
    if (!is_class_index(label, num_class)) return kNaN;
  if (labels.empty()) return 0.0;

  double loss_sum = 0.0;
  double weight_sum = 0.0;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const double w = weights ? static_cast<double>((*weights)[r]) : 1.0;
    const auto label = static_cast<std::size_t>(labels[r]);
    weight_sum += w;
    loss_sum += row_loss(predictions.subspan(r * num_class, num_class), label) * w;
  }
  return weight_sum > 0.0 ? loss_sum / weight_sum : 0.0;
}

}  // namespace

void ClassMetric::validate_info(const data::MetaInfo& info) const {
  Metric::validate_info(info);
  if (!info.labels) return;
  for (const float label : *info.labels)
    if (!is_class_index(label, num_class_))
      throw LorvaneError::invalid_data(
          "labels", format("metric `{}` reads labels as class indices in 0..{}, got {}", name(), num_class_, label));
}

double MLogLoss::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return class_mean(predictions, labels, weights, num_class_, [](std::span<const float> scores, std::size_t label) {
    constexpr double kFloor = 1e-15;
    double p = scores[label];
    p = p > kFloor ? p : kFloor;  // a NaN probability takes the floor
    p = p < 1.0 ? p : 1.0;
    return -std::log(p);
  });
}

double MError::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  return class_mean(predictions, labels, weights, num_class_, [](std::span<const float> scores, std::size_t label) {
    // Strictly greater: the first of equal maxima wins and a NaN never takes over.
    std::size_t best = 0;
    for (std::size_t k = 1; k < scores.size(); ++k)
      if (scores[k] > scores[best]) best = k;
    return best != label ? 1.0 : 0.0;
  });
}

}  // namespace lorvane::metric
