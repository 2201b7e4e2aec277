// The Python surface of Boulevard inference: the class `BoulevardInference`
// (made only by its static `fit`, then read-only and safe to share between
// threads) and the module function `honest_refit`.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* boulevard_inference_type();
PyMethodDef* honest_refit_definition();

}  // namespace lorvane::py
