// The interval methods shared by the inference classes: `name($self, data,
// alpha)` calls `method(data, alpha)` on the core object with the interpreter
// detached and returns the ends as a (rows, 2) array.
#pragma once

#include <vector>

#include "core/args.h"
#include "core/codec.h"
#include "core/data.h"
#include "core/errors.h"
#include "data/dmatrix.h"

namespace lorvane::py {

template <class Inference, class Interval>
PyObject* interval_method(const char* name,
                          std::vector<Interval> (Inference::*method)(const data::DMatrix&, double) const,
                          const Inference& inference, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting intervals", [&] {
    const Parameters<2> parameters{name, {"data", "alpha"}};
    const auto [data_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& rows = data_argument(data_arg);
    const double alpha = argument("alpha", [&] { return to_f64(alpha_arg); });
    std::vector<Interval> intervals;
    {
      Detached detached;
      intervals = (inference.*method)(rows, alpha);
    }
    return intervals_to_numpy(intervals).release();
  });
}

}  // namespace lorvane::py
