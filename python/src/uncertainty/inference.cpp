/*
 * Exposes the inference for Boulevard models, and the refit of a model's leaves on other rows, to
 * Python. `fit` turns a booster and its training rows into a `BoulevardInference` object that owns
 * what the inference points into; its methods then read that state to give standard errors and
 * four kinds of interval. `honest_refit` stands apart and returns a new booster, which can itself
 * be passed to `fit`. Arguments are converted before each `Detached` scope and Python results are
 * built after it, so the computation between them handles C++ objects only.
 */
#include "uncertainty/inference.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "core/data.h"
#include "core/errors.h"
#include "inference/boulevard.h"
#include "inference/refit.h"
#include "uncertainty/intervals.h"

namespace lorvane::py {

namespace {

using inference::BoulevardInference;

// The owner (the shared model and a private copy of the holdout rows) and the
// inference that points into it. Both pointees keep their addresses when the
// cell moves, so the inference stays valid for the cell's life.
struct InferenceCell {
  // Shared ownership: the inference can outlive the Python booster it was fitted from.
  SharedModel model;
  // Stays null when `fit` gets no holdout rows.
  std::unique_ptr<data::DMatrix> holdout;
  // Members are destroyed in reverse order, so this one goes before the model and rows it refers
  // to. Keep it last.
  std::optional<BoulevardInference> inference;
};

Once inference_cell;

// Relies on `fit` having filled the optional before the cell became a Python object; no other
// function here creates one.
const BoulevardInference& inference_of(PyObject* self) { return *value_of<InferenceCell>(self).inference; }

// Chooses a noise source and a kernel solver from the optional arguments, fits inside the cell
// that owns the inputs, and wraps that cell last. If any step throws, the local cell frees
// whatever it already holds.
PyObject* inference_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("fitting Boulevard inference", [&] {
    static const Parameters<6> parameters{
        "fit", {"booster", "train", "holdout", "noise_variance", "landmarks", "seed"}};
    const auto [booster_arg, train_arg, holdout_arg, noise_arg, landmarks_arg, seed_arg] =
        parameters.bind(args, nargs, kwnames);
    const SharedModel& model = booster_argument(booster_arg);
    const data::DMatrix& train = data_argument(train_arg, "train");
    // The null pointer stands for None, so "no holdout" stays distinct from a matrix without rows.
    const data::DMatrix* holdout = argument("holdout", [&]() -> const data::DMatrix* {
      if (holdout_arg == Py_None) return nullptr;
      return &dmatrix_of(holdout_arg);
    });
    const std::optional<double> noise_variance = argument("noise_variance", [&]() -> std::optional<double> {
      if (noise_arg == Py_None) return std::nullopt;
      return to_f64(noise_arg);
    });
    // Kept optional up to the solver choice, where None and a number select different solvers.
    const std::optional<std::uint64_t> landmarks = argument("landmarks", [&]() -> std::optional<std::uint64_t> {
      if (landmarks_arg == Py_None) return std::nullopt;
      return to_u64(landmarks_arg);
    });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    // Both would set the same noise variance, and the branch below would otherwise ignore the
    // known value without a word.
    if (holdout != nullptr && noise_variance) {
      throw refuse("pass either holdout rows or a known noise_variance, not both");
    }

    InferenceCell cell;
    cell.model = model;
    // The inference keeps referring to the holdout rows, so it gets a copy that the caller can
    // neither change nor free.
    if (holdout != nullptr) cell.holdout = std::make_unique<data::DMatrix>(holdout->clone());
    if (landmarks && *landmarks == 0) throw refuse("landmarks must be at least 1, got 0");
    {
      // Only C++ values are used until this scope closes. The matrix behind `train` belongs to an
      // argument the caller holds, so it lives through the fit.
      Detached detached;
      // Residuals are the fallback, replaced when holdout rows or a known variance were given. At
      // most one of those can be present by now.
      inference::NoiseVariance noise = inference::NoiseVariance::residuals();
      if (cell.holdout) {
        // Passes the clone in the cell; the caller's matrix would leave the inference with a
        // dangling reference once Python frees it.
        noise = inference::NoiseVariance::holdout(*cell.holdout);
      } else if (noise_variance) {
        noise = inference::NoiseVariance::known(*noise_variance);
      }
      // Passing 500 gives the Nyström solver with 500 landmarks, and None gives the exact one.
      const inference::KernelSolver solver = landmarks ? inference::KernelSolver::nystrom(*landmarks)
                                                       : inference::KernelSolver::exact();
      // Uses the model through the cell for its lifetime, then stores the result next to its
      // owners.
      cell.inference.emplace(BoulevardInference::fit(*cell.model, train, noise, solver, seed));
    }
    PyTypeObject* type = boulevard_inference_type();
    if (type == nullptr) throw Raised{};
    // The move transfers the owning pointers and leaves the model and the holdout where they are,
    // so the fitted references hold.
    return make_object(type, std::move(cell)).release();
  });
}

// Turns the squared weight norms from the core into standard errors, one for each row of `data`.
PyObject* inference_standard_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("computing standard errors", [&] {
    static const Parameters<1> parameters{"standard_errors", {"data"}};
    const auto [data_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& rows = data_argument(data_arg);
    const BoulevardInference& inference = inference_of(self);
    std::vector<double> errors;
    {
      Detached detached;
      errors = inference.weight_norms(rows);
      // Taken once before the loop, as σ is the same for every row.
      const double sigma = std::sqrt(inference.noise_variance());
      // The root undoes the square: a squared norm of 0.09 with a noise variance of 25 gives 0.3 ·
      // 5 = 1.5.
      for (double& value : errors) value = std::sqrt(value) * sigma;
    }
    // The size has to be saved first, since the move may empty `errors` before a size in the same
    // call is read.
    const std::size_t n = errors.size();
    return to_numpy(std::move(errors), {n}).release();
  });
}

// This and the three wrappers below hand a member function to `interval_method`, which does the
// argument handling. A new kind of interval needs such a wrapper and an entry in
// `inference_methods`.
PyObject* inference_confidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("confidence_intervals", &BoulevardInference::confidence_intervals, inference_of(self), args,
                         nargs, kwnames);
}
PyObject* inference_prediction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("prediction_intervals", &BoulevardInference::prediction_intervals, inference_of(self), args,
                         nargs, kwnames);
}
PyObject* inference_reproduction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("reproduction_intervals", &BoulevardInference::reproduction_intervals,
                         inference_of(self), args, nargs, kwnames);
}
// The one interval that depends on how `fit` was called: its scale factor comes from the holdout
// rows, so a known variance or residuals are not enough.
PyObject* inference_calibrated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return interval_method("calibrated_prediction_intervals", &BoulevardInference::calibrated_prediction_intervals,
                         inference_of(self), args, nargs, kwnames);
}

PyObject* inference_noise_variance(PyObject* self, void*) {
  return guard([&] { return PyFloat_FromDouble(inference_of(self).noise_variance()); });
}

// Needs no `BoulevardInference`; it works from the booster and the labelled rows alone.
PyObject* honest_refit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("refitting", [&] {
    static const Parameters<2> parameters{"honest_refit", {"booster", "values"}};
    const auto [booster_arg, values_arg] = parameters.bind(args, nargs, kwnames);
    const SharedModel& model = booster_argument(booster_arg);
    const data::DMatrix& values = data_argument(values_arg, "values");
    // Declared outside the scope so that the refitted model survives it, and optional because
    // there is nothing to put in it yet.
    std::optional<model::BoostedModel> refit;
    {
      Detached detached;
      refit.emplace(inference::honest_refit(*model, values));
    }
    // Wrapping creates a Python object, so it waits until the detached scope has closed. The model
    // is moved into a booster of its own.
    return wrap_booster(std::move(*refit)).release();
  });
}

// The all-null entry ends the table; CPython reads up to it, so new methods go above.
PyMethodDef inference_methods[] = {
    {"fit", fastcall(inference_fit), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(booster, train, holdout, noise_variance, landmarks, seed)\n--\n\n"
     "Fits the leaf kernel of `booster` over `train` (its training rows,\nor the rows of an honest refit). The noise "
     "variance comes from the\nlabelled `holdout` rows, a known `noise_variance`, or (neither) the\ntraining "
     "residuals; `landmarks` selects the Nyström solver. A model with\n`num_parallel_tree` > 1 needs no solver: its smoother is replayed\nfrom the honest refit's recursion, and `landmarks` is not used."},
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
    {"reproduction_intervals", fastcall(inference_reproduction), METH_FASTCALL | METH_KEYWORDS,
     "reproduction_intervals($self, data, alpha)\n--\n\n"
     "Intervals meant to hold, at every row of `data`, the prediction of the\n"
     "same model refit on a new training sample: prediction ± z·√2·se, se and\n"
     "z as in `confidence_intervals`. A float64 `(rows, 2)` array of\n"
     "`[lower, upper]`."},
    {"calibrated_prediction_intervals", fastcall(inference_calibrated), METH_FASTCALL | METH_KEYWORDS,
     "calibrated_prediction_intervals($self, data, alpha)\n--\n\n"
     "`prediction_intervals` rescaled on the `holdout` rows given to `fit`:\n"
     "every half width is multiplied by the conformal `1 - alpha` quantile of\n"
     "the holdout labels' distances from their intervals' midpoints, counted\n"
     "in half widths. A float64 `(rows, 2)` array of `[lower, upper]`;\n"
     "`(-inf, inf)` when that quantile is infinite (too few holdout rows).\n"
     "Without holdout rows it raises `LorvaneError`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef inference_getset[] = {
    {"noise_variance", inference_noise_variance, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator is instantiated for `InferenceCell`, the payload type that `inference_spec`
// sizes the object for.
PyType_Slot inference_slots[] = {
    {Py_tp_doc, const_cast<char*>("The leaf-kernel variance machinery of one Boulevard model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<InferenceCell>)},
    {Py_tp_methods, inference_methods},
    {Py_tp_getset, inference_getset},
    {0, nullptr},
};

// Python can neither construct this type nor set attributes on it, which leaves `fit` as the one
// way to get an object.
PyType_Spec inference_spec = {
    "lorvane._lorvane.BoulevardInference",
    sizeof(Object<InferenceCell>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    inference_slots,
};

// Needs static storage, as a function object refers back to its definition for as long as it
// lives.
PyMethodDef honest_refit_method = {
    "honest_refit", fastcall(honest_refit), METH_FASTCALL | METH_KEYWORDS,
    "honest_refit(booster, values)\n--\n\nRefits every leaf of the Boulevard model `booster` on the labelled rows\n"
    "`values`, keeping its tree structures."};

}  // namespace

// Null signals a failure with the Python error already set; `fit` turns that into `Raised`.
PyTypeObject* boulevard_inference_type() { return heap_type(inference_cell, inference_spec); }
PyMethodDef* honest_refit_definition() { return &honest_refit_method; }

}  // namespace lorvane::py
