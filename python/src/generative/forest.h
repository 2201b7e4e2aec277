// The Python face of the generative forest: `ForestParams` (a validated fit
// request and its presets) and `ForestModel` (fit, sample, sample_for_labels,
// impute, getters, encode, decode).
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* forest_params_type();
PyTypeObject* forest_model_type();

}  // namespace lorvane::py
