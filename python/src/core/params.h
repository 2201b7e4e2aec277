// `Params`: one validated `TrainingParams`, built from a mapping of XGBoost-style
// names to plain Python values and immutable from then on.
//
// Construction reads every item first (key checks and value conversion), then
// interprets them one by one (fixed-value XGBoost keys, canonical keys,
// normalisation, a per-key decode), then decodes the whole dictionary, builds
// the parameters, tests the fixed-value keys' conditions and validates.
// `to_dict` writes the settings back under their XGBoost names.
#pragma once

#include "config/params.h"
#include "core/py.h"

namespace lorvane::py {

PyTypeObject* params_type();

// The parameters held by `object`, or `TypeError` when it is not
// a `Params`. Borrowed for as long as the object lives.
const config::TrainingParams& params_of(PyObject* object);

}  // namespace lorvane::py
