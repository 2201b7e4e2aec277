// The target encoder classes: `OrderedTargetEncoder` holds validated settings
// and fits them on a training `DMatrix` (`fit_transform`), returning the
// encoded matrix and a `FittedTargetEncoder`, which applies the whole-data
// statistics to new matrices (`transform`) or to single codes (`encode`).
// Both are immutable.
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyTypeObject* ordered_target_encoder_type();
PyTypeObject* fitted_target_encoder_type();

}  // namespace lorvane::py
