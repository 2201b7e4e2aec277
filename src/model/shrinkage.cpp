/*
 * Computes the closed form of a shrinkage record, checks a record against its model's shape, and
 * compares a stored closed form with a fresh one. `matches` calls `scaling` over all factors
 * instead of keeping a formula of its own, so a change to the order or rounding of the products
 * there changes which stored models match. `validate` reports bad data as a model format error,
 * while `scaling` treats bad arguments as internal errors.
 */
#include "model/shrinkage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "checked.h"
#include "error.h"
#include "model/validate.h"
#include "text.h"

namespace lorvane::model {

ShrinkageScaling Shrinkage::scaling(std::size_t n, std::size_t m) const {
  LORVANE_ENSURE(m >= 1, "shrinkage scaling with no trees per iteration");
  LORVANE_ENSURE(n <= factors.size(), "shrinkage scaling past the record's factors");
  ShrinkageScaling out;
  out.weights.resize(checked_product("shrinkage tree weights", {n, m}));
  // The weight of an iteration is the running product of the factors after it;
  // one conversion per iteration, shared by its m trees.
  double product = 1.0;
  // Going down, one running product serves every iteration. With factors {1, 0.5, 0.8} and m = 2,
  // the weights are 0.4, 0.4, 0.8, 0.8, 1, 1, and `product` ends at 0.4.
  for (std::size_t i = n; i-- > 0;) {
    const float weight = static_cast<float>(product);
    std::fill_n(out.weights.begin() + static_cast<std::ptrdiff_t>(i * m), m, weight);
    product *= factors[i];
  }
  out.intercepts.reserve(base_score.size());
  for (float intercept : base_score) {
    // `product` now covers all n factors; with n = 0 it is still 1.0 and the intercepts come back
    // unchanged.
    out.intercepts.push_back(static_cast<float>(static_cast<double>(intercept) * product));
  }
  return out;
}

void Shrinkage::validate(std::size_t iterations, std::size_t outputs) const {
  if (factors.size() != iterations) {
    throw LorvaneError::model_format(
        format("the shrinkage record holds {} coefficients for {} iterations", factors.size(), iterations));
  }
  const bool factors_valid =
      std::all_of(factors.begin(), factors.end(), [](double f) { return std::isfinite(f) && f > 0.0 && f <= 1.0; }) &&
      (factors.empty() || factors.front() == 1.0);
  if (!factors_valid) throw LorvaneError::model_format("shrinkage coefficients must be in (0, 1], the first one 1");
  const bool intercepts_valid = base_score.size() == outputs &&
                                std::all_of(base_score.begin(), base_score.end(), [](float b) { return std::isfinite(b); });
  if (!intercepts_valid) {
    throw LorvaneError::model_format(
        format("the shrinkage record must hold one finite intercept per output ({} outputs, got {})", outputs,
               format_float_list(base_score)));
  }
}

namespace {

// Stricter than `==` for zeros, as 0.0 and -0.0 differ here.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

bool Shrinkage::matches(std::size_t m, const TreeWeights& weights, std::span<const float> intercepts) const {
  const ShrinkageScaling expected = scaling(factors.size(), m);
  if (weights.values) {
    const std::vector<float>& given = *weights.values;
    if (given.size() < expected.weights.size()) return false;
    for (std::size_t t = 0; t < expected.weights.size(); ++t) {
      if (!same_bits(expected.weights[t], given[t])) return false;
    }
  } else if (!std::all_of(expected.weights.begin(), expected.weights.end(),
                          [](float w) { return same_bits(w, 1.0f); })) {
    return false;
  }
  // The four-iterator form also compares the lengths, so a different number of intercepts is a
  // mismatch.
  return std::equal(expected.intercepts.begin(), expected.intercepts.end(), intercepts.begin(), intercepts.end(),
                    same_bits);
}

}  // namespace lorvane::model
