// Model validation: the single gate every model passes before use, whether
// read, imported or trained (`BoostedModel::validate_structure`, defined in
// validate.cpp), and the objective width check it runs.
//
// Model bytes are untrusted: the checks refuse every malformed structure with a
// `BadModelFormat` error, allocate nothing in proportion to stored counts that
// have not been checked against the data actually present, and walk trees
// iteratively (tree depth does not reach the stack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "model/objective.h"

namespace lorvane::model {

// Whether the objective can serve a model of this layout: the named form
// passes; otherwise its loss must build for `n_targets` targets and have
// `n_outputs` outputs, and a `num_class` of 2 or more needs a multiclass
// objective. `BadModelFormat` on the first failure.
void check_objective_width(const ModelObjective& objective, std::uint64_t num_class, std::uint64_t n_targets,
                           std::uint64_t n_outputs, double max_delta_step);

// A list of 32-bit floats in model-format messages: "[0.5, NaN]". Each value
// has the shortest digits that read back to it and at least one fractional
// digit (1.0), in exponent form (1e-5, 1.5e16) when its magnitude is below 1e-4
// or at least 1e16 (zero excepted); NaN, inf, -inf.
std::string format_float_list(std::span<const float> values);

}  // namespace lorvane::model
