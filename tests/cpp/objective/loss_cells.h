// Small helpers for the loss tests: run a loss over plain vectors and build a
// meta-information view over vectors the test owns.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/meta.h"
#include "objective/loss.h"
#include "thrown.h"

namespace lorvane::objective::testing {

inline std::vector<GradPair> gradient_of(const Loss& loss, const std::vector<float>& margins,
                                         const std::vector<float>& labels,
                                         const std::optional<std::vector<float>>& weights = std::nullopt) {
  std::vector<GradPair> out = zero_pairs(margins.size());
  Weights view;
  if (weights) view = std::span<const float>(*weights);
  loss.gradient(margins, labels, view, out);
  return out;
}

// One row's gradient pair against a reference value: the margin, the label and
// an optional weight.
struct CellCase {
  const char* what;
  float margin, label;
  std::optional<float> weight;
  GradPair expected;
};

// A view of `labels` (n_targets per row) and optional row weights; the vectors
// must outlive it.
inline data::MetaInfo meta_of(const std::vector<float>* labels, const std::vector<float>* weights = nullptr,
                              std::size_t n_targets = 1) {
  data::MetaInfo info;
  info.n_targets = n_targets;
  if (labels) {
    info.labels = std::span<const float>(*labels);
    info.n_rows = labels->size() / n_targets;
  } else if (weights) {
    info.n_rows = weights->size();
  }
  if (weights) info.weights = std::span<const float>(*weights);
  return info;
}

inline std::vector<float> transformed(std::vector<float> values, void (Loss::*transform)(std::span<float>) const,
                                      const Loss& loss) {
  (loss.*transform)(values);
  return values;
}

// The display text of the error `validate_info` raises, or "accepted".
inline std::string refusal(const Loss& loss, const data::MetaInfo& info) {
  return thrown_text([&] { loss.validate_info(info); }, "accepted");
}

// Equal to within `ulps` units in the last place of the expected 32-bit value.
inline ::testing::AssertionResult near_f32(float actual, float expected, int ulps = 4) {
  if (actual == expected || (std::isnan(actual) && std::isnan(expected))) return ::testing::AssertionSuccess();
  const float tolerance = std::fabs(expected - std::nextafter(expected, 0.0f)) * static_cast<float>(ulps);
  if (std::fabs(actual - expected) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not within " << ulps << " ulps of " << expected;
}

// Each case's pair on a one-row input, to within a few ulps of the reference.
inline void expect_cells(const Loss& loss, const std::vector<CellCase>& cases) {
  for (const CellCase& c : cases) {
    const std::optional<std::vector<float>> weights =
        c.weight ? std::optional<std::vector<float>>(std::vector<float>{*c.weight}) : std::nullopt;
    const GradPair got = gradient_of(loss, {c.margin}, {c.label}, weights)[0];
    EXPECT_TRUE(near_f32(got.grad, c.expected.grad)) << c.what;
    EXPECT_TRUE(near_f32(got.hess, c.expected.hess)) << c.what;
  }
}

}  // namespace lorvane::objective::testing
