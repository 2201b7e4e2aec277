// `Shrinkage`: the record of a model trained with model shrinkage.
//
// Before the trees of iteration k are added, training multiplies the whole
// ensemble built so far, intercepts included, by `factors[k]`. The record keeps
// the factors and the intercepts as they were before any rescaling; the model
// also stores the same ensemble in closed form (per-tree weights and rescaled
// intercepts), so that the plain weighted tree sum gives its margins.
//
// Life cycle:
//   1. Training appends one factor per iteration and writes the closed form into
//      the model with `scaling`; slicing and the end of training cut prefixes
//      with `BoostedModel::shrunk_prefix`.
//   2. Model validation checks the record with `validate` and requires the
//      stored closed form to equal `scaling` bit for bit.
//   3. Prefix and shrinkage margins run the recurrence from the record.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/iterations.h"

namespace lorvane::model {

// The closed form of a record for a number of iterations.
struct ShrinkageScaling {
  std::vector<float> weights;     // one per tree, in tree order
  std::vector<float> intercepts;  // one per entry of the record's base_score
};

struct Shrinkage {
  std::vector<double> factors;   // one per iteration; finite, in (0, 1], the first exactly 1
  std::vector<float> base_score;  // the unscaled intercepts, one per output

  // Iteration i's trees weigh the product of factors i + 1 .. n - 1 (1.0 for the
  // last iteration); the intercepts are scaled by the product of all n factors.
  // Products run in 64 bits from the last factor down, each weight rounded to 32
  // bits once. Preconditions (internal errors): m >= 1, n <= factors.size().
  ShrinkageScaling scaling(std::size_t n, std::size_t m) const;

  // The record's own checks against a model of `iterations` iterations and
  // `outputs` outputs; `BadModelFormat` on the first failure.
  void validate(std::size_t iterations, std::size_t outputs) const;

  // Whether `weights` (absent: all 1.0; extra entries ignored) and `intercepts`
  // equal the closed form for all factors, bit for bit.
  bool matches(std::size_t m, const TreeWeights& weights, std::span<const float> intercepts) const;

  bool operator==(const Shrinkage&) const = default;
};

}  // namespace lorvane::model
