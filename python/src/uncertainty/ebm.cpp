/*
 * Exposes EBM shape functions and their uncertainty to Python through two heap types and one
 * module function. `shape_functions` takes a booster apart into an intercept and a list of
 * `TermShape` objects, while `EbmInference.fit` builds the object whose methods give errors, bands
 * and intervals. A call binds its arguments, converts them to C++ values, computes, and only then
 * builds Python results. The longer inference computations sit in a `Detached` scope, so
 * everything that touches a Python object has to stay outside it. Once `fit` has returned, its
 * result is reached only through a const reference.
 */
#include "uncertainty/ebm.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "core/data.h"
#include "ebm/shape.h"
#include "inference/ebm.h"
#include "uncertainty/intervals.h"
#include "core/errors.h"

namespace lorvane::py {

namespace {

using lorvane::ebm::TermShape;

// Handed to `heap_type` together with `shape_spec`; each type needs a cell of its own.
Once term_shape_cell;

// The result is a reference, not a copy, so it may be used only while `self` is alive; the
// interpreter holds `self` for the length of a method call.
const TermShape& shape_of(PyObject* self) { return value_of<TermShape>(self); }

// Takes the shape by value so that callers can move a large grid in. A null type means that
// creating it failed with a Python error already set, hence `Raised` and no new message.
Ref wrap_shape(TermShape shape) {
  PyTypeObject* type = term_shape_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(shape));
}

// Per-cell values as an array with one axis per term feature.
Ref on_grid(std::vector<double> values, const TermShape& shape) {
  // The product of these lengths must equal `values.size()`, since the flat vector is only given a
  // shape here and not rearranged.
  std::vector<std::size_t> dims;
  for (const lorvane::ebm::TermAxis& axis : shape.axes) {
    // A numeric axis with 3 edges has 4 intervals plus the missing cell, so its length is 3 + 2 =
    // 5. A categorical axis is likewise two longer than its list of codes. An axis with no edges
    // still has length 2.
    dims.push_back((axis.categorical ? axis.codes.size() : axis.edges.size()) + 2);
  }
  return to_numpy(std::move(values), std::span<const std::size_t>(dims));
}

// One 32-bit float per item of a sequence of numbers (a string is refused).
std::vector<float> point_of(PyObject* object) {
  // Strings and bytes are sequences too, and the items of a bytes object are integers, so without
  // this test `b"ab"` would be read as the point (97, 98).
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
    throw type_error("expected a sequence of numbers, got " + type_name(Py_TYPE(object)));
  }
  // Items are read as doubles and then narrowed, so a value that needs more than 24 significant
  // bits is rounded before the cell lookup: 16777217 becomes 16777216.
  return read_each(object, "expected a sequence of numbers",
                   [](PyObject* item) { return static_cast<float>(to_f64(item)); });
}

// `release` gives the new reference to the interpreter; a plain `Ref` would drop it on leaving the
// lambda.
PyObject* shape_features(PyObject* self, void*) {
  return guard([&] { return int_list(shape_of(self).features).release(); });
}

// Builds a fresh list on each access, so a caller who changes it does not change the shape.
PyObject* shape_axes(PyObject* self, void*) {
  return guard("listing the term's axes", [&] {
    const TermShape& shape = shape_of(self);
    // The list starts with null slots. If a later step throws, `Ref` drops the partly filled list,
    // which CPython can free with slots still empty.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(shape.axes.size())));
    for (std::size_t i = 0; i < shape.axes.size(); ++i) {
      const lorvane::ebm::TermAxis& axis = shape.axes[i];
      // Codes go out as Python integers, edges as a one-dimensional array; the two kinds therefore
      // differ in container as well as in label.
      Ref values = axis.categorical ? int_list(axis.codes) : to_numpy(axis.edges, {axis.edges.size()});
      Ref kind = Ref::checked(PyUnicode_FromString(axis.categorical ? "categorical" : "numeric"));
      // `PyTuple_Pack` takes references of its own, so `kind` and `values` can drop theirs at the
      // end of the pass.
      PyObject* pair = PyTuple_Pack(2, kind.get(), values.get());
      if (pair == nullptr) throw Raised{};
      // `PyList_SET_ITEM` steals the reference to `pair`, so `pair` must not be released here.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

PyObject* shape_values(PyObject* self, void*) {
  return guard("copying the term's values", [&] {
    const TermShape& shape = shape_of(self);
    // `on_grid` takes its vector by value and `shape` is const, so the values are copied; writing
    // to the returned array cannot alter the shape.
    return on_grid(shape.values, shape).release();
  });
}

// Shares `point_of` and `TermShape::cell` with `shape_value`, so both agree on which cell a point
// falls in.
PyObject* shape_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"cell", {"x"}};
    const auto [x_arg] = parameters.bind(args, nargs, kwnames);
    const std::vector<float> point = argument("x", [&] { return point_of(x_arg); });
    return PyLong_FromSize_t(shape_of(self).cell(point));
  });
}

PyObject* shape_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"value", {"x"}};
    const auto [x_arg] = parameters.bind(args, nargs, kwnames);
    const std::vector<float> point = argument("x", [&] { return point_of(x_arg); });
    const TermShape& shape = shape_of(self);
    // The flat index from `cell` is used directly on `values`, which therefore must keep the cell
    // order that `cell` counts in. `at` throws on an index past the end instead of reading beyond
    // the grid.
    return PyFloat_FromDouble(shape.values.at(shape.cell(point)));
  });
}

// Returns the tuple `(intercept, shapes)`. The position of a shape in the list is the term index
// that `term_bands` and `term_standard_errors` take, so the order must be kept.
PyObject* shape_functions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing shape functions", [&] {
    static const Parameters<1> parameters{"shape_functions", {"booster"}};
    const auto [booster_arg] = parameters.bind(args, nargs, kwnames);
    const SharedModel& model = argument("booster", [&]() -> const SharedModel& { return booster_model(booster_arg); });
    auto [shapes, intercept] = lorvane::ebm::shape_functions(*model);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      // Each shape is moved into its Python object, leaving the vector's entry spent, and the list
      // then steals the reference that `release` gives up.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_shape(std::move(shapes[i])).release());
    }
    Ref value = Ref::checked(PyFloat_FromDouble(intercept));
    PyObject* result = PyTuple_Pack(2, value.get(), list.get());
    if (result == nullptr) throw Raised{};
    return result;
  });
}

// The owner (the shared model and a private copy of the holdout rows) and the
// inference that points into it; the pointees keep their addresses when the
// cell moves, so the inference stays valid for the cell's life.
struct InferenceCell {
  // Keeps the model alive even if Python drops the booster that was passed to `fit`.
  SharedModel model;
  // Null unless `fit` was given holdout rows. It is held by pointer because a matrix stored inline
  // would change its address when the cell moves.
  std::unique_ptr<data::DMatrix> holdout;
  // Declared last so that it is destroyed first, while the model and holdout it points into still
  // exist. It is optional because the cell has to own those two before the fit can run.
  std::optional<inference::EbmInference> inference;
};

Once inference_cell;

// Dereferences the optional without a test: `fit` is the only maker of these objects, and it fills
// `inference` before it wraps the cell.
const inference::EbmInference& inference_of(PyObject* self) { return *value_of<InferenceCell>(self).inference; }

// A static method, so the first parameter is unused. All arguments are converted and checked
// before the holdout is copied or the fit starts, which makes a bad argument fail early and leave
// nothing behind.
PyObject* inference_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("fitting EBM inference", [&] {
    static const Parameters<6> parameters{
        "fit", {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"}};
    const auto [booster_arg, train_arg, holdout_arg, noise_arg, landmarks_arg, seed_arg] =
        parameters.bind(args, nargs, kwnames);
    const SharedModel& model = argument("booster", [&]() -> const SharedModel& { return booster_model(booster_arg); });
    const data::DMatrix& train = argument("train", [&]() -> const data::DMatrix& { return dmatrix_of(train_arg); });
    // None becomes a null pointer; the noise then comes from `noise_variance` or, failing that,
    // from the residuals.
    const data::DMatrix* holdout = argument("holdout", [&]() -> const data::DMatrix* {
      if (holdout_arg == Py_None) return nullptr;
      return &dmatrix_of(holdout_arg);
    });
    const std::optional<double> noise_variance = argument("noise_variance", [&]() -> std::optional<double> {
      if (noise_arg == Py_None) return std::nullopt;
      return to_f64(noise_arg);
    });
    const std::optional<std::uint64_t> landmarks = argument("landmarks", [&]() -> std::optional<std::uint64_t> {
      if (landmarks_arg == Py_None) return std::nullopt;
      return to_u64(landmarks_arg);
    });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    // The two are rival sources for the same quantity. Without this test the selection below would
    // quietly prefer the holdout.
    if (holdout != nullptr && noise_variance) throw refuse("pass either holdout rows or a known noise_variance, not both");
    // Zero is what the fit receives when `landmarks` is None, so an explicit 0 has to be refused
    // or it would pass for "not given".
    if (landmarks && *landmarks == 0) throw refuse("landmarks must be at least 1, got 0");

    InferenceCell cell;
    cell.model = model;
    // The clone separates the inference from the caller's matrix, which may be changed or freed
    // after `fit` returns. The training rows get no such copy and are not stored in the cell.
    if (holdout != nullptr) cell.holdout = std::make_unique<data::DMatrix>(holdout->clone());
    {
      // From here to the closing brace only C++ objects are used. `train` stays valid because the
      // caller holds the arguments for the whole call.
      Detached detached;
      inference::NoiseVariance noise = inference::NoiseVariance::residuals();
      if (cell.holdout) {
        // Must refer to the cell's copy, not the caller's `holdout`, because the finished
        // inference goes on pointing to these rows.
        noise = inference::NoiseVariance::holdout(*cell.holdout);
      } else if (noise_variance) {
        noise = inference::NoiseVariance::known(*noise_variance);
      }
      // Fits against `*cell.model`, the reference the cell owns, for the same lifetime reason.
      cell.inference.emplace(inference::EbmInference::fit(*cell.model, train, noise, landmarks.value_or(0), seed));
    }
    PyTypeObject* type = ebm_inference_type();
    if (type == nullptr) throw Raised{};
    // Moving the cell moves the owning pointers but not what they point to, so the addresses
    // inside `inference` stay right.
    return make_object(type, std::move(cell)).release();
  });
}

PyObject* inference_noise_variance(PyObject* self, void*) {
  return guard([&] { return PyFloat_FromDouble(inference_of(self).noise_variance()); });
}

// The error of a mean over the training rows, sqrt(σ² / n): a noise variance of 4 over 100 rows
// gives sqrt(0.04) = 0.2. The cast makes the division a floating-point one.
PyObject* inference_intercept_error(PyObject* self, void*) {
  return guard([&] {
    const inference::EbmInference& inference = inference_of(self);
    return PyFloat_FromDouble(std::sqrt(inference.noise_variance() / static_cast<double>(inference.n_rows())));
  });
}

// Computes the band in one detached step, then turns its parts into a tuple of the shape and three
// arrays on the same grid.
PyObject* inference_term_bands(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing standard errors", [&] {
    static const Parameters<2> parameters{"term_bands", {"term", "alpha"}};
    const auto [term_arg, alpha_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t term = argument("term", [&] { return to_u64(term_arg); });
    const double alpha = argument("alpha", [&] { return to_f64(alpha_arg); });
    const inference::EbmInference& inference = inference_of(self);
    // The optional lets the band be built inside the detached scope and outlive it without needing
    // a default constructor.
    std::optional<inference::TermBand> band;
    {
      Detached detached;
      band.emplace(inference.term_bands(static_cast<std::size_t>(term), alpha));
    }
    Ref errors = on_grid(std::move(band->standard_errors), band->shape);
    Ref lower = on_grid(std::move(band->lower), band->shape);
    Ref upper = on_grid(std::move(band->upper), band->shape);
    // The shape has to be moved last: the three `on_grid` calls above read its axes for their
    // dimensions.
    Ref shape = wrap_shape(std::move(band->shape));
    PyObject* result = PyTuple_Pack(4, shape.get(), errors.get(), lower.get(), upper.get());
    if (result == nullptr) throw Raised{};
    return result;
  });
}

// Gives one error per row of `data`, where `term_bands` gives one per cell of the term's grid.
PyObject* inference_term_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing standard errors", [&] {
    static const Parameters<2> parameters{"term_standard_errors", {"term", "data"}};
    const auto [term_arg, data_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t term = argument("term", [&] { return to_u64(term_arg); });
    const data::DMatrix& rows = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    const inference::EbmInference& inference = inference_of(self);
    std::vector<double> errors;
    {
      Detached detached;
      errors = inference.term_standard_errors(static_cast<std::size_t>(term), rows);
    }
    // Read before the move, because function arguments have no fixed order of evaluation and
    // `errors.size()` in the call could see an emptied vector.
    const std::size_t n = errors.size();
    return to_numpy(std::move(errors), {n}).release();
  });
}

// Scales the norms to standard errors here; the core returns them without the noise.
PyObject* inference_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing standard errors", [&] {
    static const Parameters<1> parameters{"standard_errors", {"data"}};
    const auto [data_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& rows = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    const inference::EbmInference& inference = inference_of(self);
    std::vector<double> errors;
    {
      Detached detached;
      errors = inference.prediction_norms(rows);
      const double sigma = std::sqrt(inference.noise_variance());
      // `prediction_norms` yields squared norms, hence the root. With a squared norm of 0.25 and a
      // noise variance of 4, the error is 0.5 · 2 = 1.
      for (double& value : errors) value = std::sqrt(value) * sigma;
    }
    const std::size_t n = errors.size();
    return to_numpy(std::move(errors), {n}).release();
  });
}

// The interval methods differ only in the member function they pass, so parsing and packing stay
// in `interval_method`; the name given first should match the entry in `inference_methods`.
PyObject* inference_confidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("confidence_intervals", &inference::EbmInference::confidence_intervals, inference_of(self),
                         args, nargs, kwnames);
}
PyObject* inference_prediction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("prediction_intervals", &inference::EbmInference::prediction_intervals, inference_of(self),
                         args, nargs, kwnames);
}

// The type keeps pointers into this table, so it needs static storage. The text before `--` in
// each docstring is what CPython shows as the signature and must follow the `Parameters` names.
PyMethodDef shape_methods[] = {
    {"cell", fastcall(shape_cell), METH_FASTCALL | METH_KEYWORDS,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", fastcall(shape_value), METH_FASTCALL | METH_KEYWORDS,
     "value($self, x)\n--\n\n"
     "The term's value at the point `x`, a sequence of one number per term\n"
     "feature in `features` order (NaN for a missing value): the entry of\n"
     "`values` in cell `cell(x)`, as a float. A point of another length\n"
     "raises `LorvaneError`."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef shape_getset[] = {
    {"features", shape_features, nullptr, nullptr, nullptr},
    {"axes", shape_axes, nullptr, const_cast<char*>("Every axis as `(\"numeric\", edges)` or `(\"categorical\", codes)`."),
     nullptr},
    {"values", shape_values, nullptr,
     const_cast<char*>("The values on the grid, one array axis per feature (missing cell\nlast along each)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `destroy_object` must be instantiated for the same type as `sizeof(Object<...>)` in the spec, or
// deallocation would run the wrong destructor.
PyType_Slot shape_slots[] = {
    {Py_tp_doc, const_cast<char*>("One term's shape function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<TermShape>)},
    {Py_tp_methods, shape_methods},
    {Py_tp_getset, shape_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would hold no
// constructed `TermShape`.
PyType_Spec shape_spec = {
    "lorvane._lorvane.TermShape",
    sizeof(Object<TermShape>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    shape_slots,
};

// `fit` carries `METH_STATIC` and is called on the class; the others need a fitted object and list
// `$self` first.
PyMethodDef inference_methods[] = {
    {"fit", fastcall(inference_fit), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "As `BoulevardInference.fit`, for a Boulevard EBM."},
    {"term_bands", fastcall(inference_term_bands), METH_FASTCALL | METH_KEYWORDS,
     "term_bands($self, term, alpha)\n--\n\n"
     "Pointwise bands on the shape function of term `term` (its index in\n"
     "`shape_functions`' list): returns `(shape, errors, lower, upper)`, the\n"
     "term's `TermShape` and three float64 arrays shaped as `shape.values`:\n"
     "every cell's standard error, and `values - z·errors` and\n"
     "`values + z·errors`, z being the standard normal's `1 - alpha / 2`\n"
     "quantile (`alpha` in (0, 1)). A term past the model's raises\n"
     "`IncompatibleModelError`."},
    {"term_standard_errors", fastcall(inference_term_errors), METH_FASTCALL | METH_KEYWORDS,
     "term_standard_errors($self, term, data)\n--\n\n"
     "The standard error of term `term`'s contribution at every row of\n"
     "`data` (rows with the model's features; labels are not read): the\n"
     "error `term_bands` gives the cell the row falls in. A float64 `(rows,)`\n"
     "array; a term past the model's raises `IncompatibleModelError`."},
    {"standard_errors", fastcall(inference_standard_errors), METH_FASTCALL | METH_KEYWORDS,
     "standard_errors($self, data)\n--\n\n"
     "The standard error of the model's prediction at every row of `data`\n"
     "(rows with the model's features; labels are not read): σ·|w|, σ² being\n"
     "`noise_variance` and w the row's smoother weights over the training\n"
     "labels. A float64 `(rows,)` array."},
    {"confidence_intervals", fastcall(inference_confidence), METH_FASTCALL | METH_KEYWORDS,
     "confidence_intervals($self, data, alpha)\n--\n\n"
     "Confidence intervals of the model's prediction at every row of `data`:\n"
     "prediction ± z·se, se as `standard_errors` gives it and z the standard\n"
     "normal's `1 - alpha / 2` quantile (`alpha` in (0, 1)). A float64\n"
     "`(rows, 2)` array of `[lower, upper]`."},
    {"prediction_intervals", fastcall(inference_prediction), METH_FASTCALL | METH_KEYWORDS,
     "prediction_intervals($self, data, alpha)\n--\n\n"
     "Intervals meant to hold a new label at every row of `data`, with\n"
     "probability `1 - alpha`: prediction ± z·sqrt(se² + `noise_variance`),\n"
     "se and z as in `confidence_intervals`. A float64 `(rows, 2)` array of\n"
     "`[lower, upper]`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef inference_getset[] = {
    {"noise_variance", inference_noise_variance, nullptr, nullptr, nullptr},
    {"intercept_standard_error", inference_intercept_error, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot inference_slots[] = {
    {Py_tp_doc, const_cast<char*>("The Boulevard EBM's variance machinery: bands on its shape functions.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<InferenceCell>)},
    {Py_tp_methods, inference_methods},
    {Py_tp_getset, inference_getset},
    {0, nullptr},
};

// With instantiation disallowed, Python code cannot obtain an object whose `inference` is still
// empty.
PyType_Spec inference_spec = {
    "lorvane._lorvane.EbmInference",
    sizeof(Object<InferenceCell>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    inference_slots,
};

// A function object made from this definition keeps a pointer to it, so it must not be a
// temporary.
PyMethodDef shape_functions_method = {
    "shape_functions", fastcall(shape_functions), METH_FASTCALL | METH_KEYWORDS,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};

}  // namespace

// Can return null with a Python error set, which callers have to test for, as `wrap_shape` does.
PyTypeObject* term_shape_type() { return heap_type(term_shape_cell, shape_spec); }
PyTypeObject* ebm_inference_type() { return heap_type(inference_cell, inference_spec); }
PyMethodDef* shape_functions_definition() { return &shape_functions_method; }

}  // namespace lorvane::py
