// The Python `Distributions`: the per-row predictive distributions of a
// `dist:*` model, one immutable object for all rows.
//
// Life cycle: `Booster.predict_distribution` computes one core `Dist` per row
// and hands the non-empty list to `wrap_distributions`; Python cannot
// construct one. Every method is a single pass over the rows, vectorised to
// float64 arrays; nothing changes after construction, so any number of threads
// may read it.
#pragma once

#include <vector>

#include "objective/distributional/dist.h"
#include "core/py.h"

namespace lorvane::py {

PyTypeObject* distributions_type();

// A new `Distributions` over `rows` (not empty, all of one family).
Ref wrap_distributions(std::vector<objective::distributional::Dist> rows);

}  // namespace lorvane::py
