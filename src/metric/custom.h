// `CustomMetric`: the metric of a user-supplied evaluation function.
//
// Life cycle: the Python layer builds one from the `custom_metric` mapping of a
// training request; the engine evaluates it after the configured metrics on every
// evaluation set and round. The metric does no arithmetic: it checks that the
// arrays fit together and hands them to the function, on the calling thread. The
// function cannot report an error through the core; it returns a value (NaN for
// a failure it records itself).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "metric/metric.h"

namespace lorvane::metric {

class CustomMetric final : public Metric {
 public:
  // Receives the transformed predictions (rows × width, row-major), the labels
  // (one per row, or rows × targets), and one weight per label or none.
  using Function =
      std::function<double(std::span<const float> predictions, std::span<const float> labels, Weights weights)>;

  CustomMetric(std::string name, std::shared_ptr<const Function> function, bool maximize);

  std::string name() const override { return name_; }
  bool maximize() const override { return maximize_; }
  // The function's value when the labels are non-empty, the predictions a whole
  // multiple of them and the weights one per label; NaN without a call otherwise.
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  // Any number of prediction columns.
  std::optional<std::size_t> prediction_width(const data::MetaInfo&) const override { return std::nullopt; }

 private:
  std::string name_;
  std::shared_ptr<const Function> function_;
  bool maximize_;
};

}  // namespace lorvane::metric
