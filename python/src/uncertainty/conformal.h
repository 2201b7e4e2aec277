// The Python conformal calibrators `SplitConformal` and
// `ConformalizedQuantile`.
//
// Life cycle: a static calibration method takes one more shared reference to
// each `Booster`'s model, calibrates with the interpreter detached and wraps
// the core record, which keeps those references for as long as the object
// lives. Python cannot construct one otherwise. The objects are immutable:
// `predict_interval` may run on any number of threads at once.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* split_conformal_type();
PyTypeObject* conformalized_quantile_type();

}  // namespace lorvane::py
