// The Python surface of explainable boosting machines: the class `TermShape`
// (one term's shape function, made by `shape_functions` and
// `EbmInference.term_bands`, immutable), the class `EbmInference` (made only by
// its static `fit`, then read-only and safe to share between threads) and the
// module function `shape_functions`.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* term_shape_type();
PyTypeObject* ebm_inference_type();
PyMethodDef* shape_functions_definition();

}  // namespace lorvane::py
