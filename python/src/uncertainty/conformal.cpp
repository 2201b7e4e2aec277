// `SplitConformal` and `ConformalizedQuantile`: static calibration methods,
// `predict_interval` and read-only properties over the core records.
#include "uncertainty/conformal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "conformal/conformalized.h"
#include "conformal/split.h"
#include "core/data.h"
#include "core/errors.h"

namespace lorvane::py {

namespace {

using conformal::ConformalizedQuantile;
using conformal::QuantileBand;
using conformal::SplitConformal;

// No range check happens here: whatever number `to_f64` yields is passed on to the core
// calibration, and `build` also derives quantile levels from it.
double alpha_argument(PyObject* object) {
  return argument("alpha", [&] { return to_f64(object); });
}

// `models`: exactly a 2-tuple of `Booster`s, (lower, upper).
std::pair<SharedModel, SharedModel> models_argument(PyObject* object) {
  return argument("models", [&] {
    // `PyTuple_GET_SIZE` does no type check of its own, so `PyTuple_Check` must come first, here
    // and again in the message. A 3-tuple is reported with " of length 3", while a list is
    // reported by its type name alone.
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2)
      throw type_error("expected a tuple of two Boosters (lower, upper), got " + type_name(Py_TYPE(object)) +
                       (PyTuple_Check(object) ? " of length " + std::to_string(PyTuple_GET_SIZE(object)) : ""));
    // The two items are borrowed from the tuple, which the caller keeps alive during the call. C++
    // leaves the order of the two conversions open, so when both items are wrong, either one may
    // be the one reported.
    return std::pair(booster_model(PyTuple_GET_ITEM(object, 0)), booster_model(PyTuple_GET_ITEM(object, 1)));
  });
}

// `outputs`: a 2-tuple of non-negative integers, (lower_output, upper_output).
std::pair<std::size_t, std::size_t> outputs_argument(PyObject* object) {
  return argument("outputs", [&] {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2)
      throw type_error("expected a tuple (lower, upper) of output indices, got " + type_name(Py_TYPE(object)));
    // Only the conversion to unsigned integers happens here. Neither the order of the two indices
    // nor their bound against the model's output count is looked at before they reach
    // `calibrate_outputs` in the core.
    const std::uint64_t lower = to_u64(PyTuple_GET_ITEM(object, 0));
    const std::uint64_t upper = to_u64(PyTuple_GET_ITEM(object, 1));
    return std::pair(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper));
  });
}

// With these flags CPython passes a C array of arguments, the number of positional ones and a
// tuple of keyword names. Keyword values follow the positional ones in the same array, which is
// why handlers go through `Parameters::bind` instead of indexing `args`.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// Moves a finished core record into a new Python object. A null `type` means that building the
// class failed with a Python error already set, so `Raised` passes that error on instead of
// replacing it. Call it only with the interpreter attached.
template <class Record>
Ref wrap(PyTypeObject* type, Record record) {
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(record));
}

// One body serves both classes: the method tables instantiate it with the record type that `self`
// holds, so each table must name its own class's record.
template <class Record>
PyObject* predict_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting intervals", [&] {
    static const Parameters<1> parameters{"predict_interval", {"data"}};
    const auto [data_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    // `record` and `data` are references into Python objects, not copies. They stay valid while
    // the interpreter is detached because the caller holds `self` and the arguments until the call
    // returns.
    const Record& record = value_of<Record>(self);
    std::vector<conformal::Interval> intervals;
    {
      // The inner block bounds the detached stretch. `intervals` is declared outside it so that
      // the result survives, and the NumPy array is built only after the interpreter is attached
      // again. If the core throws, the destructor reattaches during unwinding, before `guard`
      // deals with the exception.
      Detached detached;
      intervals = record.predict_interval(data);
    }
    return intervals_to_numpy(intervals).release();
  });
}

// --- SplitConformal -----------------------------------------------------------

PyObject* split_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The unnamed first parameter is the null `self` that CPython passes to a static method. All
  // arguments are converted before detaching, since the conversions read Python objects.
  return guard("calibrating", [&] {
    static const Parameters<3> parameters{"calibrate", {"booster", "calibration", "alpha"}};
    const auto [booster_arg, calibration_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    SharedModel model = booster_argument(booster_arg);
    const data::DMatrix& calibration = data_argument(calibration_arg, "calibration");
    const double alpha = alpha_argument(alpha_arg);
    // The empty optional lets the record be created inside the detached block and still be there
    // afterwards for `wrap`.
    std::optional<SplitConformal> record;
    {
      Detached detached;
      // The shared reference is moved into the core call, so this function keeps none of its own;
      // `model` must not be used after this line.
      record.emplace(SplitConformal::calibrate(std::move(model), calibration, alpha));
    }
    return wrap(split_conformal_type(), std::move(*record)).release();
  });
}

// The getters need no `guard`: they read a stored number, and a failed allocation already gives
// null with the Python error set. An infinite half width comes out as Python's `inf`.
PyObject* split_half_width(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of<SplitConformal>(self).half_width());
}
PyObject* split_alpha(PyObject* self, void*) { return PyFloat_FromDouble(value_of<SplitConformal>(self).alpha()); }
PyObject* split_n_calibration(PyObject* self, void*) {
  return PyLong_FromSize_t(value_of<SplitConformal>(self).n_calibration());
}

// `METH_STATIC` makes `calibrate` callable on the class itself, which is the way in because the
// type refuses direct instantiation. CPython takes the text signature from the part of each
// docstring before `--`, so that layout must be kept. The null entry ends the table.
PyMethodDef split_methods[] = {
    {"calibrate", fastcall(split_calibrate), kFlags | METH_STATIC,
     "calibrate(booster, calibration, alpha)\n--\n\n"
     "Calibrates `booster` on the labelled rows of `calibration` at\nmiscoverage `alpha`."},
    {"predict_interval", fastcall(predict_interval<SplitConformal>), kFlags,
     "predict_interval($self, data)\n--\n\n"
     "The interval of every row of `data` (rows with the model's features;\n"
     "labels are not read): the model's prediction ± `half_width`, as a\n"
     "float32 `(rows, 2)` array of `[lower, upper]` with the ends rounded\n"
     "outward. Every row gets `(-inf, inf)` when `half_width` is infinite\n"
     "(too few calibration rows for `alpha`)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null in the setter position makes each attribute read-only: assigning to it raises
// `AttributeError`.
PyGetSetDef split_getset[] = {
    {"half_width", split_half_width, nullptr, nullptr, nullptr},
    {"alpha", split_alpha, nullptr, nullptr, nullptr},
    {"n_calibration", split_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator must be instantiated with the same record type as the size in `split_spec`,
// since it destroys the C++ value stored inside the object.
PyType_Slot split_slots[] = {
    {Py_tp_doc, const_cast<char*>("Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SplitConformal>)},
    {Py_tp_methods, split_methods},
    {Py_tp_getset, split_getset},
    {0, nullptr},
};

// Without `Py_TPFLAGS_BASETYPE` Python code cannot subclass the type, and without
// `Py_TPFLAGS_HAVE_GC` its objects are not tracked by the cycle collector. The flags also block
// attribute changes on the class and calls to it.
PyType_Spec split_spec = {
    "lorvane._lorvane.SplitConformal",
    sizeof(Object<SplitConformal>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    split_slots,
};

// --- ConformalizedQuantile ----------------------------------------------------

// The band kinds of the three calibration methods.
struct PairBand {};
// The only kind that carries data: the indices of the two model outputs used as the band's ends.
// The other two are empty tags that just select a branch in `build`.
struct OutputsBand {
  std::size_t lower_output;
  std::size_t upper_output;
};
// Needs no fields, because `build` derives both quantile levels from `alpha`.
struct DistributionBand {};

// Calibrates with the interpreter detached and wraps the record; `lower` and
// `upper` are the same model for the one-model bands.
template <class Kind>
PyObject* build(SharedModel lower, SharedModel upper, Kind kind, const data::DMatrix& calibration, double alpha) {
  std::optional<ConformalizedQuantile> record;
  {
    Detached detached;
    // The branch is chosen at compile time, so `kind.lower_output` is compiled only for the kind
    // that has it.
    if constexpr (std::is_same_v<Kind, PairBand>) {
      // Both models will read the same rows, so their feature counts must agree: models with 10
      // and 12 features are refused here. The check must precede the moves below, which empty both
      // pointers. Throwing while detached works because the error is built from C++ values only.
      if (lower->n_features != upper->n_features)
        throw LorvaneError::dimension_mismatch("upper quantile model feature count", lower->n_features,
                                               upper->n_features);
      record.emplace(ConformalizedQuantile::calibrate_band(QuantileBand::pair(std::move(lower), std::move(upper)),
                                                           calibration, alpha));
    } else if constexpr (std::is_same_v<Kind, OutputsBand>) {
      // Only `lower` is used from here on; the second reference to the same model is dropped when
      // the call ends.
      record.emplace(ConformalizedQuantile::calibrate_outputs(std::move(lower), kind.lower_output, kind.upper_output,
                                                              calibration, alpha));
    } else {
      // Splits the miscoverage evenly between the two tails: `alpha` = 0.1 gives the levels 0.05
      // and 0.95, with 0.9 of the probability between them.
      record.emplace(ConformalizedQuantile::calibrate_band(
          QuantileBand::levels(std::move(lower), 0.5 * alpha, 1.0 - 0.5 * alpha), calibration, alpha));
    }
  }
  // Wrapping creates a Python object, so it has to come after the detached block has closed.
  return wrap(conformalized_quantile_type(), std::move(*record)).release();
}

PyObject* conformalized_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("calibrating", [&] {
    static const Parameters<3> parameters{"calibrate", {"models", "calibration", "alpha"}};
    const auto [models_arg, calibration_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    // This binding is not const, unlike its neighbours, so that both references can be moved into
    // `build`; moving from a const binding would silently copy.
    auto [lower, upper] = models_argument(models_arg);
    const data::DMatrix& calibration = data_argument(calibration_arg, "calibration");
    const double alpha = alpha_argument(alpha_arg);
    return build(std::move(lower), std::move(upper), PairBand{}, calibration, alpha);
  });
}

PyObject* conformalized_calibrate_outputs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("calibrating", [&] {
    static const Parameters<4> parameters{"calibrate_outputs", {"booster", "outputs", "calibration", "alpha"}};
    const auto [booster_arg, outputs_arg, calibration_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    SharedModel model = booster_argument(booster_arg);
    const auto [lower_output, upper_output] = outputs_argument(outputs_arg);
    const data::DMatrix& calibration = data_argument(calibration_arg, "calibration");
    const double alpha = alpha_argument(alpha_arg);
    // The second reference is copied before `model` is moved. Writing both in the call itself
    // would depend on the order in which the arguments are evaluated, and the copy could come out
    // null.
    SharedModel same = model;
    return build(std::move(model), std::move(same), OutputsBand{lower_output, upper_output}, calibration, alpha);
  });
}

PyObject* conformalized_calibrate_distribution(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return guard("calibrating", [&] {
    static const Parameters<3> parameters{"calibrate_distribution", {"booster", "calibration", "alpha"}};
    const auto [booster_arg, calibration_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    SharedModel model = booster_argument(booster_arg);
    const data::DMatrix& calibration = data_argument(calibration_arg, "calibration");
    const double alpha = alpha_argument(alpha_arg);
    SharedModel same = model;
    // The tag selects the final branch of `build`, where `alpha` sets the quantile levels as well
    // as the calibration.
    return build(std::move(model), std::move(same), DistributionBand{}, calibration, alpha);
  });
}

// The value is signed and is returned as it is, so a negative correction stays visible to Python.
PyObject* conformalized_correction(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of<ConformalizedQuantile>(self).correction());
}
PyObject* conformalized_alpha(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of<ConformalizedQuantile>(self).alpha());
}
PyObject* conformalized_n_calibration(PyObject* self, void*) {
  return PyLong_FromSize_t(value_of<ConformalizedQuantile>(self).n_calibration());
}

// Three static constructors lead into the same `build` and yield the same class, so the instance
// method works alike whichever one made the object.
PyMethodDef conformalized_methods[] = {
    {"calibrate", fastcall(conformalized_calibrate), kFlags | METH_STATIC,
     "calibrate(models, calibration, alpha)\n--\n\nA band from two single-output quantile models."},
    {"calibrate_outputs", fastcall(conformalized_calibrate_outputs), kFlags | METH_STATIC,
     "calibrate_outputs(booster, outputs, calibration, alpha)\n--\n\n"
     "A band from outputs `outputs = (lower, upper)` of one model."},
    {"calibrate_distribution", fastcall(conformalized_calibrate_distribution), kFlags | METH_STATIC,
     "calibrate_distribution(booster, calibration, alpha)\n--\n\n"
     "A band from a `dist:*` model's `alpha / 2` and `1 - alpha / 2`\nquantiles."},
    {"predict_interval", fastcall(predict_interval<ConformalizedQuantile>), kFlags,
     "predict_interval($self, data)\n--\n\n"
     "The band of every row of `data` (rows with the models' features; labels\n"
     "are not read): its predicted quantiles `[lower, upper]` widened to\n"
     "`[lower - correction, upper + correction]`, as a float32 `(rows, 2)`\n"
     "array with the ends rounded outward. A negative `correction` narrows\n"
     "the band; an infinite one (too few calibration rows for `alpha`) gives\n"
     "every row `(-inf, inf)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef conformalized_getset[] = {
    {"correction", conformalized_correction, nullptr, nullptr, nullptr},
    {"alpha", conformalized_alpha, nullptr, nullptr, nullptr},
    {"n_calibration", conformalized_n_calibration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot conformalized_slots[] = {
    {Py_tp_doc, const_cast<char*>("Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\n"
                                  "to `[q_lo(x) - Q, q_hi(x) + Q]`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<ConformalizedQuantile>)},
    {Py_tp_methods, conformalized_methods},
    {Py_tp_getset, conformalized_getset},
    {0, nullptr},
};

// CPython splits the dotted name at its last dot into the class's `__module__` and `__name__`.
PyType_Spec conformalized_spec = {
    "lorvane._lorvane.ConformalizedQuantile",
    sizeof(Object<ConformalizedQuantile>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    conformalized_slots,
};

// Each class has its own cell, which `heap_type` uses to build the type once; two specs must not
// share one.
Once split_cell;
Once conformalized_cell;

}  // namespace

// Either function may return null with a Python error set, so callers test the result before using
// it, as `wrap` does.
PyTypeObject* split_conformal_type() { return heap_type(split_cell, split_spec); }
PyTypeObject* conformalized_quantile_type() { return heap_type(conformalized_cell, conformalized_spec); }

}  // namespace lorvane::py
