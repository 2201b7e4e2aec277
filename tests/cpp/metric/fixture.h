// Small helpers shared by the metric tests.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/meta.h"
#include "error.h"
#include "metric/metric.h"

namespace lorvane::metric::testing {

// NaN compares unequal to everything, itself included, so tests detect a NaN score with std::isnan
// and not with EXPECT_EQ.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr float kInfF = std::numeric_limits<float>::infinity();
inline constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// Returns a view, not a copy, so the vector must outlive its use. A braced list passed inside an
// eval call lives until that full expression ends, which is long enough for the call.
inline Weights weights_of(const std::vector<float>& w) { return std::span<const float>(w); }

// A view over labels of `n_targets` columns, with optional row weights.
inline data::MetaInfo info_of(const std::vector<float>& labels, std::size_t n_targets = 1,
                              const std::vector<float>* weights = nullptr) {
  data::MetaInfo info;
  info.labels = std::span<const float>(labels);
  info.n_targets = n_targets;
  // Four labels in two columns give two rows; a target count of zero gives zero rows instead of a
  // division by zero.
  info.n_rows = n_targets == 0 ? 0 : labels.size() / n_targets;
  if (weights != nullptr) info.weights = std::span<const float>(*weights);
  return info;
}

// Runs `validate_info` and checks the refusal's case, subject and message.
inline void expect_refused(const Metric& metric, const data::MetaInfo& info, const std::string& what,
                           const std::string& message) {
  try {
    metric.validate_info(info);
    // Runs only if nothing was thrown. Exceptions of other types are not caught here and reach
    // GoogleTest.
    ADD_FAILURE() << "validate_info accepted the dataset; expected: " << message;
  } catch (const LorvaneError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(error.subject(), what);
    EXPECT_EQ(error.message(), message);
  }
}

}  // namespace lorvane::metric::testing
