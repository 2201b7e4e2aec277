// Class metrics: "mlogloss" and "merror" score one row of class scores against a
// class-index label.
//
// Life cycle: `EvalMetric::build` creates them with the model's output count as
// the class count K (at least 2); the engine checks each evaluation set with
// `validate_info` (every label a class index below K) and then scores it every
// round. Predictions are rows × K class scores, row-major; each call is one
// sequential pass in row order with 64-bit sums.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "metric/metric.h"

namespace lorvane::metric {

// Shared checks of the two class metrics; `eval` reduces to `row_loss`.
class ClassMetric : public Metric {
 public:
  explicit ClassMetric(std::size_t num_class) : num_class_(num_class) {}
  std::size_t num_class() const { return num_class_; }

  bool maximize() const override { return false; }
  bool supports_label_matrix() const override { return false; }
  // The missing-labels check, then the first label that is not a class index.
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override { return num_class_; }

 protected:
  std::size_t num_class_;
};

class MLogLoss final : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  std::string name() const override { return "mlogloss"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

// A row counts as an error when its first highest score is not at its label.
class MError final : public ClassMetric {
 public:
  using ClassMetric::ClassMetric;
  std::string name() const override { return "merror"; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
};

}  // namespace lorvane::metric
