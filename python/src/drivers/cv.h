// The cross-validation function `cv` and the fold functions `k_fold`,
// `forward_chaining` and `purged_forward`. The fold functions return a list of
// (train rows, test rows) pairs of int64 arrays that own the core's row
// vectors; `cv` accepts exactly that form (and lists or tuples of ints).
#pragma once

#include "core/py.h"

namespace lorvane::py {

PyMethodDef* cv_definition();
PyMethodDef* k_fold_definition();
PyMethodDef* forward_chaining_definition();
PyMethodDef* purged_forward_definition();

}  // namespace lorvane::py
