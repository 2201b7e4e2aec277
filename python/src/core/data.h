// The Python `DMatrix`: one core `data::DMatrix`, immutable and shared by
// reference count. Built by the static methods `dense` and `csr`; changed
// copies come from `with_info` and `select_rows`; other classes read the core
// matrix by reference (`dmatrix_of`) and wrap the matrices they make
// (`wrap_dmatrix`).
#pragma once

#include <string_view>

#include "data/dmatrix.h"
#include "core/py.h"

namespace lorvane::py {

PyTypeObject* dmatrix_type();

// A new Python `DMatrix` holding `matrix`.
Ref wrap_dmatrix(data::DMatrix matrix);

// The core matrix of `object`, or `TypeError` when it is not a
// `DMatrix`. Borrowed for as long as the object lives.
const data::DMatrix& dmatrix_of(PyObject* object);

// The argument `name` as `dmatrix_of` reads it, its errors naming the argument.
const data::DMatrix& data_argument(PyObject* object, std::string_view name = "data");

}  // namespace lorvane::py
