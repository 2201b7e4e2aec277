/*
 * Guards a user-supplied scoring function, calling it only with arrays whose lengths fit together.
 */
#include "metric/custom.h"

#include <limits>
#include <utility>

#include "error.h"

namespace lorvane::metric {

CustomMetric::CustomMetric(std::string name, std::shared_ptr<const Function> function, bool maximize)
    : name_(std::move(name)), function_(std::move(function)), maximize_(maximize) {
  // The pointer is tested before it is dereferenced; `eval` relies on both checks.
  LORVANE_ENSURE(function_ != nullptr && static_cast<bool>(*function_), "a custom metric needs a function");
}

double CustomMetric::eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const {
  // The emptiness test comes first because the remainder divides by the label count. Three labels
  // accept 6 predictions but not 7.
  const bool columns_fit =
      !labels.empty() && labels.size() <= predictions.size() && predictions.size() % labels.size() == 0;
  if (!columns_fit || (weights && weights->size() != labels.size())) return std::numeric_limits<double>::quiet_NaN();
  return (*function_)(predictions, labels, weights);
}

}  // namespace lorvane::metric
