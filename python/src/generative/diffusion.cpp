/*
 * Binds the diffusion regressor to Python: a validated configuration, a fitted model and three
 * statistics over sample arrays. A request dict becomes `DiffusionParams` once, in the
 * constructor; `fit` reads it with a data matrix and returns a `DiffusionModel`, whose `sample`
 * produces the (rows, samples, outputs) array that the statistics take. The functions share one
 * pattern: convert the Python arguments first, compute without touching Python objects, then wrap
 * the result. Long computations run through `run_cancellable` or inside a `Detached` scope, and
 * failures travel as C++ exceptions up to `guard`. The format helpers at the end also serve the
 * templates in the header.
 */
#include "generative/diffusion.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/codec.h"
#include "core/data.h"
#include "diffusion/model.h"
#include "diffusion/sample.h"
#include "diffusion/statistics.h"
#include "core/errors.h"
#include "json/messages.h"
#include "core/params.h"
#include "core/train.h"
#include "core/value.h"

namespace lorvane::py {

namespace {

using diffusion::DiffusionParams;
using SharedDiffusionModel = std::shared_ptr<const diffusion::DiffusionModel>;

Ref new_int(std::uint64_t value) { return Ref::checked(PyLong_FromUnsignedLongLong(value)); }

// --- DiffusionParams ---------------------------------------------------------------

template <class Convert>
auto field(const char* key, Convert&& convert) -> decltype(convert()) {
  // Fixes the request name, so a refused `n_steps` is reported as "failed to extract field
  // ParamsRequest.n_steps".
  return request_field("ParamsRequest", key, std::forward<Convert>(convert));
}

// Hands back the same pointer with no new reference, so the items read from it live only as long
// as the caller's own reference to the tuple. A list of the right length is refused as well.
PyObject* tuple_of(PyObject* object, Py_ssize_t size) {
  if (!PyTuple_Check(object))
    throw type_error("expected a tuple of " + std::to_string(size) + " items, got " + type_name(Py_TYPE(object)));
  if (PyTuple_GET_SIZE(object) != size) {
    throw type_error("expected a tuple of " + std::to_string(size) + " items, got " +
                     std::to_string(PyTuple_GET_SIZE(object)));
  }
  return object;
}

// The keys read below, in that order; any other is refused.
constexpr const char* kRequestKeys[] = {"method",          "n_repeats",      "n_steps",      "training",
                                        "num_boost_round", "early_stopping", "residualizer", "seed"};

// Works in two passes: first the values are converted in key order, then the method text is
// parsed, the counts are checked and the whole is validated. A seed of the wrong type is therefore
// reported before an `n_repeats` of zero, even though `n_repeats` is read earlier.
DiffusionParams params_from_request(PyObject* request) {
  // Runs before any value is read, so a misspelled key is reported ahead of a bad value.
  refuse_unknown_keys(request, kRequestKeys, "ParamsRequest");
  const auto item = [&](const char* key) {
    return mapping_item(request, Ref::checked(PyUnicode_FromString(key)).get(), true);
  };
  Ref method_item = item("method");
  // Only the conversion to text happens here; the text is parsed after the last field has been
  // read.
  const std::string method_text_value = field("method", [&] { return to_text(method_item.get()); });
  Ref repeats_item = item("n_repeats");
  const std::uint64_t n_repeats = field("n_repeats", [&] { return to_u64(repeats_item.get()); });
  Ref steps_item = item("n_steps");
  const std::uint64_t n_steps = field("n_steps", [&] { return to_u64(steps_item.get()); });
  Ref training_item = item("training");
  // Refers to settings held by the Python object, so `training_item` has to stay alive until they
  // are copied into `params` below.
  const config::TrainingParams& training = field("training", [&]() -> const config::TrainingParams& {
    return params_of(training_item.get());
  });
  Ref rounds_item = item("num_boost_round");
  const std::uint64_t num_boost_round = field("num_boost_round", [&] { return to_u64(rounds_item.get()); });
  Ref early_item = item("early_stopping");
  const std::optional<diffusion::EarlyStopping> early_stopping =
      field("early_stopping", [&]() -> std::optional<diffusion::EarlyStopping> {
        // `None` switches early stopping off. Otherwise the pair is (rounds, eval_fraction), so
        // `(50, 0.1)` gives 50 rounds and a fraction of 0.1.
        if (early_item.get() == Py_None) return std::nullopt;
        PyObject* pair = tuple_of(early_item.get(), 2);
        return diffusion::EarlyStopping{to_u64(PyTuple_GET_ITEM(pair, 0)), to_f64(PyTuple_GET_ITEM(pair, 1))};
      });
  Ref residual_item = item("residualizer");
  const std::optional<diffusion::ResidualizerParams> residualizer =
      field("residualizer", [&]() -> std::optional<diffusion::ResidualizerParams> {
        if (residual_item.get() == Py_None) return std::nullopt;
        PyObject* triple = tuple_of(residual_item.get(), 3);
        // The tuple order differs from the struct order: Python passes (folds, training,
        // num_boost_round), while `ResidualizerParams` is filled as training, rounds, folds. The
        // tuple `(5, p, 100)` becomes `{p, 100, 5}`. Both integers convert alike, so a swap would
        // compile and go unnoticed.
        const std::uint64_t folds = to_u64(PyTuple_GET_ITEM(triple, 0));
        const config::TrainingParams& fold_training = params_of(PyTuple_GET_ITEM(triple, 1));
        return diffusion::ResidualizerParams{fold_training, to_u64(PyTuple_GET_ITEM(triple, 2)), folds};
      });
  Ref seed_item = item("seed");
  const std::uint64_t seed = field("seed", [&] { return to_u64(seed_item.get()); });

  DiffusionParams params;
  params.method = method_from_text(method_text_value);
  // These checks name the offending key in the message. The fold count and the evaluation fraction
  // are not checked at this point and go on to `validate` as converted.
  require_count("n_repeats", n_repeats);
  require_count("n_steps", n_steps);
  require_count("num_boost_round", num_boost_round);
  if (early_stopping) require_count("early_stopping.rounds", early_stopping->rounds);
  if (residualizer) require_count("residualizer.num_boost_round", residualizer->num_boost_round);
  params.n_repeats = n_repeats;
  params.n_steps = n_steps;
  params.training = training;
  params.num_boost_round = num_boost_round;
  params.early_stopping = early_stopping;
  params.residualizer = residualizer;
  params.seed = seed;
  // Comes last because it looks at the assembled configuration; the constructor creates the Python
  // object only if this returns.
  params.validate();
  return params;
}

// Does all the work in `tp_new`, with no `tp_init`, so Python code never sees a half-built object
// and cannot fill an existing one again.
PyObject* diffusion_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard("reading diffusion parameters", [&] {
    static const Parameters<1> parameters{"DiffusionParams", {"request"}};
    const auto [request] = parameters.bind(args, kwargs);
    return make_object(type, params_from_request(request)).release();
  });
}

// The presets beyond treeffuser: EDM score diffusion with the noise-level
// feature, and variance-preserving flow matching with Heun steps; both with a
// five-fold residualizer.
DiffusionParams preset_named(std::string_view name) {
  // Every preset starts from this one, so a setting that is not assigned below keeps its
  // treeffuser value.
  DiffusionParams params = DiffusionParams::treeffuser();
  // Returns before the shared tail, so this preset does not receive the residualizer set there.
  if (name == "treeffuser") return params;
  const diffusion::TimeSampling log_normal{diffusion::TimeSampling::LogNoiseNormal, -1.2, 1.2};
  if (name == "default") {
    params.method = diffusion::Method::of(diffusion::ScoreConfig{
        diffusion::Sde{diffusion::Sde::VarianceExploding, 0.01, 20.0},
        diffusion::Parameterization{diffusion::Parameterization::Edm, 1.0}, true, log_normal});
  } else if (name == "flow_matching") {
    params.method = diffusion::Method::of(diffusion::FlowMatchingConfig{
        diffusion::FlowPath{diffusion::FlowPath::VariancePreserving, 0.1, 20.0}, log_normal,
        diffusion::OdeSolver::Heun});
    // Heun's method is second order and evaluates the flow about twice per step, so five steps
    // cost roughly ten evaluations.
    params.n_steps = 5;
  } else {
    throw value_error("unknown diffusion preset " + json::quoted(name) +
                      "; expected \"default\", \"treeffuser\" or \"flow_matching\"");
  }
  // A copy, so the changed learning rate and depth apply to the fold models while
  // `params.training` stays as it was.
  config::TrainingParams fold_training = params.training;
  fold_training.eta = 0.05;
  fold_training.max_depth = 6;
  // The order is training, rounds, folds: 100 rounds in each of 5 folds. `preset` shows it to
  // Python as `(5, training, 100)`.
  params.residualizer = diffusion::ResidualizerParams{fold_training, 100, 5};
  return params;
}

// The dict takes its own reference, and the one passed in is dropped on return, so callers can
// hand over a temporary.
void set(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }

PyObject* diffusion_params_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"preset", {"name"}};
    const auto [name_arg] = parameters.bind(args, nargs, kwnames);
    const std::string name = argument("name", [&] { return to_text(name_arg); });
    const DiffusionParams params = preset_named(name);
    // The keys written here must stay the same as `kRequestKeys`, since the constructor refuses
    // others. Options that are off are stored as `None` rather than left out, which
    // `params_from_request` reads back as "not set".
    Ref dict = Ref::checked(PyDict_New());
    set(dict.get(), "method", method_text(params.method));
    set(dict.get(), "n_repeats", new_int(params.n_repeats));
    set(dict.get(), "n_steps", new_int(params.n_steps));
    set(dict.get(), "training", to_python(params.training.to_xgboost()));
    set(dict.get(), "num_boost_round", new_int(params.num_boost_round));
    // The "K" format reads an `unsigned long long` from a variable argument list, where nothing
    // converts the type, hence the casts. The tuple has the (rounds, eval_fraction) order that the
    // constructor expects.
    if (params.early_stopping) {
      set(dict.get(), "early_stopping",
          Ref::checked(Py_BuildValue("(Kd)", static_cast<unsigned long long>(params.early_stopping->rounds),
                                     params.early_stopping->eval_fraction)));
    } else {
      set(dict.get(), "early_stopping", Ref::borrow(Py_None));
    }
    if (params.residualizer) {
      // Held in a named variable because "O" adds a reference of its own; this one is released at
      // the end of the block.
      Ref settings = to_python(params.residualizer->training.to_xgboost());
      set(dict.get(), "residualizer",
          Ref::checked(Py_BuildValue("(KOK)", static_cast<unsigned long long>(params.residualizer->folds),
                                     settings.get(),
                                     static_cast<unsigned long long>(params.residualizer->num_boost_round))));
    } else {
      set(dict.get(), "residualizer", Ref::borrow(Py_None));
    }
    set(dict.get(), "seed", new_int(params.seed));
    return dict.release();
  });
}

// `METH_STATIC` makes `preset` callable on the type without an instance, which is why its first
// parameter is unnamed and unused.
PyMethodDef diffusion_params_methods[] = {
    {"preset", fastcall(diffusion_params_preset), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\nThe preset `name` (\"default\", \"treeffuser\", \"flow_matching\") as the dict the\n"
     "constructor takes, with every training configuration as its XGBoost dict instead of `Params`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot diffusion_params_slots[] = {
    {Py_tp_doc, const_cast<char*>("DiffusionParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(diffusion_params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<DiffusionParams>)},
    {Py_tp_methods, diffusion_params_methods},
    {0, nullptr},
};

// Unlike `DiffusionModel`, this type can be constructed from Python, through its `tp_new` slot. It
// does not set the base-type flag, so it cannot be subclassed.
PyType_Spec diffusion_params_spec = {
    "lorvane._lorvane.DiffusionParams",
    sizeof(Object<DiffusionParams>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    diffusion_params_slots,
};

Once diffusion_params_cell;

// The type check has to come before `value_of`, which reads the object's memory as an
// `Object<DiffusionParams>`. The result refers into that object and must not outlive it.
const DiffusionParams& diffusion_params_of(PyObject* object) {
  PyTypeObject* type = diffusion_params_type();
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type))
    throw type_error("expected DiffusionParams, got " + type_name(Py_TYPE(object)));
  return value_of<DiffusionParams>(object);
}

// --- DiffusionModel ----------------------------------------------------------------

const diffusion::DiffusionModel& self_model(PyObject* self) { return *value_of<SharedDiffusionModel>(self); }

// Stores the model behind a pointer to const, so methods can read it but not change it once it is
// wrapped. Both `fit` and `decode` end here.
Ref wrap_model(diffusion::DiffusionModel model) {
  PyTypeObject* type = diffusion_model_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, SharedDiffusionModel(std::make_shared<const diffusion::DiffusionModel>(std::move(model))));
}

PyObject* diffusion_model_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("fitting a diffusion model", [&] {
    static const Parameters<2> parameters{"fit", {"params", "data"}};
    const auto [params_arg, data_arg] = parameters.bind(args, nargs, kwnames);
    // `params` and `data` are references into the argument objects. The caller holds those
    // arguments until this function returns, which covers the whole fit.
    const DiffusionParams& params = argument("params", [&]() -> const DiffusionParams& {
      return diffusion_params_of(params_arg);
    });
    const data::DMatrix& data = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    // The lambda handles C++ values only; the Python object is made after the run has ended.
    // `cancel` is passed down so that the fit itself can stop early.
    diffusion::DiffusionModel model = run_cancellable(
        [&](const Cancellation& cancel) { return diffusion::DiffusionModel::fit(params, data, cancel); });
    return wrap_model(std::move(model)).release();
  });
}

PyObject* diffusion_model_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("sampling", [&] {
    // `n_steps` is the optional parameter, and its slot is null when the caller leaves it out.
    static const Parameters<4> parameters{"sample", {"data", "n_samples", "seed", "n_steps"}, 4, 3};
    const auto [data_arg, samples_arg, seed_arg, steps_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    const std::uint64_t n_samples = argument("n_samples", [&] { return to_u64(samples_arg); });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    // Zero stands for "not given" in `SampleOptions`. An explicit zero is refused just below, so
    // the two cases cannot be confused.
    std::uint64_t n_steps = 0;
    if (steps_arg != nullptr && steps_arg != Py_None) {
      n_steps = argument("n_steps", [&] { return to_u64(steps_arg); });
      require_count("n_steps", n_steps);
    }
    const diffusion::DiffusionModel& model = self_model(self);
    diffusion::Samples draws = run_cancellable([&](const Cancellation& cancel) {
      return diffusion::sample(model, data, static_cast<std::size_t>(n_samples), diffusion::SampleOptions{seed, n_steps},
                               cancel);
    });
    // Moving `values` out leaves the three sizes intact, so they can be read in the same call.
    // With 10 rows, 100 draws and 2 outputs, 2000 values take the shape (10, 100, 2).
    return to_numpy(std::move(draws.values), {draws.rows, draws.n_samples, draws.n_outputs}).release();
  });
}

// The lambda runs with the interpreter detached inside `generative_encode`, so it must not touch
// Python objects.
PyObject* diffusion_model_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return generative_encode(self_model(self), args, nargs, kwnames,
                           [](const diffusion::DiffusionModel& model, diffusion::DiffusionFormat format) {
                             return diffusion::encode(model, format);
                           });
}

// The first lambda decodes while detached; the second needs the interpreter and runs after it is
// attached again. Keep Python calls out of the first.
PyObject* diffusion_model_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return generative_decode<diffusion::DiffusionModel>(
      args, nargs, kwnames,
      [](model::ByteView bytes, diffusion::DiffusionFormat format) { return diffusion::decode(bytes, format); },
      [](auto model) { return wrap_model(std::move(model)); });
}

PyObject* get_method(PyObject* self, void*) {
  return guard([&] { return method_text(self_model(self).method).release(); });
}
PyObject* get_n_steps(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_steps); });
}
PyObject* get_n_features(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_features); });
}
PyObject* get_n_outputs(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_outputs); });
}
PyObject* get_is_residualized(PyObject* self, void*) {
  return guard([&] { return PyBool_FromLong(self_model(self).residualizer.has_value()); });
}

PyMethodDef diffusion_model_methods[] = {
    {"fit", fastcall(diffusion_model_fit), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of `p(y | x)` to the features and labels of `data`."},
    {"sample", fastcall(diffusion_model_sample), METH_FASTCALL | METH_KEYWORDS,
     "sample($self, data, n_samples, seed, n_steps=None)\n--\n\n`n_samples` draws for every row of `data`, shaped "
     "`(rows, n_samples, outputs)`."},
    {"encode", fastcall(diffusion_model_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {"decode", fastcall(diffusion_model_decode), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {nullptr, nullptr, 0, nullptr},
};

// The setter entries are null, which makes these attributes read-only.
PyGetSetDef diffusion_model_getset[] = {
    {"method", get_method, nullptr, "The JSON of the model's [`Method`].", nullptr},
    {"n_steps", get_n_steps, nullptr, nullptr, nullptr},
    {"n_features", get_n_features, nullptr, nullptr, nullptr},
    {"n_outputs", get_n_outputs, nullptr, nullptr, nullptr},
    {"is_residualized", get_is_residualized, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot diffusion_model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted conditional diffusion or flow-matching model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SharedDiffusionModel>)},
    {Py_tp_methods, diffusion_model_methods},
    {Py_tp_getset, diffusion_model_getset},
    {0, nullptr},
};

// There is no constructor: instances come from `fit` and `decode`, so a `DiffusionModel` seen by
// Python always holds a model.
PyType_Spec diffusion_model_spec = {
    "lorvane._lorvane.DiffusionModel",
    sizeof(Object<SharedDiffusionModel>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    diffusion_model_slots,
};

Once diffusion_model_cell;

// --- Sample statistics -------------------------------------------------------------

struct DrawArray {
  std::span<const float> values;
  std::size_t samples = 0;
  std::size_t outputs = 0;
};

// Steps 3 and 4 of every statistic: three dimensions, C-contiguous.
DrawArray draws_of(PyArrayObject* array) {
  // Must precede the reads of axes 1 and 2 below, which do not exist in an array with fewer
  // dimensions. A (10, 100) array is refused rather than taken as having one output.
  if (PyArray_NDIM(array) != 3)
    throw refuse("samples must be a (rows, samples, outputs) array, got shape " + shape_text(array));
  DrawArray draws;
  draws.values = row_major<float>(array, "samples");
  draws.samples = static_cast<std::size_t>(PyArray_DIM(array, 1));
  draws.outputs = static_cast<std::size_t>(PyArray_DIM(array, 2));
  return draws;
}

// Strings are refused first because they are sequences as well, and their items would otherwise be
// read one at a time.
std::vector<double> levels_of(PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object))
    throw type_error("expected a sequence of floats, got " + type_name(Py_TYPE(object)));
  return read_each(object, "expected a sequence of floats", to_f64);
}

// Averages over the draw axis, so an input of shape (10, 100, 2) gives a result of shape (10, 2).
// The other two statistics follow the same steps.
PyObject* samples_mean(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("summarizing samples", [&] {
    static const Parameters<1> parameters{"samples_mean", {"samples"}};
    const auto [samples_arg] = parameters.bind(args, nargs, kwnames);
    PyArrayObject* array = argument("samples", [&] { return as_array<float>(samples_arg, kAnyDimensions); });
    const DrawArray draws = draws_of(array);
    // Declared outside the inner block so that the results outlast the detached scope; building
    // the array needs the interpreter again.
    std::vector<double> result;
    std::size_t rows = 0;
    {
      // Other Python threads may run from here to the end of the block, so nothing inside may use
      // the Python API. The span stays valid because the caller still holds the array.
      Detached detached;
      // Supplies the row count that the view needs, so it has to run before the view is built.
      rows = diffusion::check_layout(draws.values, draws.samples, draws.outputs);
      result = diffusion::SamplesView(draws.values, rows, draws.samples, draws.outputs).mean();
    }
    return to_numpy(std::move(result), {rows, draws.outputs}).release();
  });
}

PyObject* samples_quantiles(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("summarizing samples", [&] {
    static const Parameters<2> parameters{"samples_quantiles", {"samples", "levels"}};
    const auto [samples_arg, levels_arg] = parameters.bind(args, nargs, kwnames);
    PyArrayObject* array = argument("samples", [&] { return as_array<float>(samples_arg, kAnyDimensions); });
    // Copied into a C++ vector before detaching, so the computation does not go back to the Python
    // sequence.
    const std::vector<double> levels = argument("levels", [&] { return levels_of(levels_arg); });
    const DrawArray draws = draws_of(array);
    std::vector<double> result;
    std::size_t rows = 0;
    {
      Detached detached;
      rows = diffusion::check_layout(draws.values, draws.samples, draws.outputs);
      result = diffusion::SamplesView(draws.values, rows, draws.samples, draws.outputs).quantiles(levels);
    }
    // The levels take the place of the draw axis: an input of shape (10, 100, 2) with three levels
    // gives (10, 3, 2), in the order in which the levels were passed.
    return to_numpy(std::move(result), {rows, levels.size(), draws.outputs}).release();
  });
}

PyObject* samples_crps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("summarizing samples", [&] {
    static const Parameters<2> parameters{"samples_crps", {"samples", "labels"}};
    const auto [samples_arg, labels_arg] = parameters.bind(args, nargs, kwnames);
    PyArrayObject* array = argument("samples", [&] { return as_array<float>(samples_arg, kAnyDimensions); });
    PyArrayObject* label_array = argument("labels", [&] { return as_array<float>(labels_arg, kAnyDimensions); });
    // Flattens the labels to a plain span, so their shape is lost: arrays of shape (20,) and (10,
    // 2) holding the same numbers look alike to `crps`.
    const std::span<const float> labels = row_major<float>(label_array, "labels");
    const DrawArray draws = draws_of(array);
    std::vector<double> result;
    std::size_t rows = 0;
    {
      Detached detached;
      rows = diffusion::check_layout(draws.values, draws.samples, draws.outputs);
      // The labels are borrowed in the same way as the draws, so both arrays are read in place
      // while detached.
      result = diffusion::SamplesView(draws.values, rows, draws.samples, draws.outputs).crps(labels);
    }
    return to_numpy(std::move(result), {rows, draws.outputs}).release();
  });
}

// These three definitions must live as long as the module's functions, which keep pointers to
// them.
PyMethodDef samples_mean_method = {
    "samples_mean", fastcall(samples_mean), METH_FASTCALL | METH_KEYWORDS,
    "samples_mean(samples)\n--\n\nThe Monte Carlo mean of each row's draws, `(rows, outputs)`."};
PyMethodDef samples_quantiles_method = {
    "samples_quantiles", fastcall(samples_quantiles), METH_FASTCALL | METH_KEYWORDS,
    "samples_quantiles(samples, levels)\n--\n\nEmpirical quantiles of each row's draws, `(rows, levels, outputs)`."};
PyMethodDef samples_crps_method = {
    "samples_crps", fastcall(samples_crps), METH_FASTCALL | METH_KEYWORDS,
    "samples_crps(samples, labels)\n--\n\nThe ensemble CRPS of each label under its row's draws, `(rows, outputs)`."};

}  // namespace

// The types are reached through functions rather than stored pointers, and the result can be null
// with a Python exception set, so callers test it before use.
PyTypeObject* diffusion_params_type() { return heap_type(diffusion_params_cell, diffusion_params_spec); }
PyTypeObject* diffusion_model_type() { return heap_type(diffusion_model_cell, diffusion_model_spec); }
PyMethodDef* samples_mean_definition() { return &samples_mean_method; }
PyMethodDef* samples_quantiles_definition() { return &samples_quantiles_method; }
PyMethodDef* samples_crps_definition() { return &samples_crps_method; }

// The value is unsigned, so zero is the one number below the minimum. The name is printed as
// given, which lets callers pass a path such as "early_stopping.rounds".
void require_count(const char* name, std::uint64_t value) {
  if (value == 0) throw refuse(std::string(name) + " must be at least 1, got 0");
}

diffusion::DiffusionFormat generative_format_named(std::string_view name) {
  // Also the path on which "auto" fails for `encode`, where there are no bytes to detect a format
  // from.
  if (const std::optional<diffusion::DiffusionFormat> format = diffusion::format_named(name)) return *format;
  throw value_error("unknown model format " + json::quoted(name) + "; expected \"binary\" or \"json\"");
}

diffusion::DiffusionFormat generative_decode_format(std::string_view name, model::ByteView bytes) {
  // A named format is taken at its word and the bytes are not looked at here, so a mismatch
  // between the two is left for the decoder to find.
  if (name != "auto") return generative_format_named(name);
  if (const std::optional<diffusion::DiffusionFormat> format = diffusion::detect(bytes)) return *format;
  // Uses a different exception from an unknown name: a `ValueError` means that the argument is
  // wrong, this one that the data is not recognized.
  throw PendingError(OwnClass::ModelFormatError,
                     "unrecognized model format: the bytes match none of the binary and JSON formats of diffusion and "
                     "forest models; pass an explicit format to decode them as one");
}

}  // namespace lorvane::py
