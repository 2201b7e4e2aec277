/*
 * Exposes fitting, sampling, imputing and serializing of tree-based generative models to Python
 * through two heap types. A request mapping becomes a checked ForestParams, which fit combines
 * with a DMatrix into a model. wrap_model then puts that model, like a decoded one, behind a
 * shared pointer to const, so the later calls read it and never change it. The working methods
 * convert their arguments first, then run the core under run_cancellable, and finally turn the
 * result's buffers into NumPy arrays. Failures travel as C++ exceptions, with Raised standing for
 * a Python exception that is already set.
 */
#include "generative/forest.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/codec.h"
#include "core/data.h"
#include "generative/diffusion.h"
#include "diffusion/forest/format.h"
#include "diffusion/forest/model.h"
#include "diffusion/forest/sample.h"
#include "core/errors.h"
#include "json/messages.h"
#include "core/params.h"
#include "core/train.h"
#include "text.h"
#include "core/value.h"

namespace lorvane::py {

namespace {

namespace forest = diffusion::forest;
using forest::ForestParams;
using SharedForestModel = std::shared_ptr<const forest::ForestModel>;

// The cast goes by way of void (*)(), which compilers accept for such conversions without a
// warning about mismatched signatures. Python calls the pointer with its real signature again only
// if the table entry says METH_FASTCALL | METH_KEYWORDS, so those flags must accompany every use.
PyCFunction fastcall(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Runs one conversion under the name of its request key. The return type is exactly what convert
// yields, so a conversion to a reference, as for training below, stays a reference and copies
// nothing.
template <class Convert>
auto field(const char* key, Convert&& convert) -> decltype(convert()) {
  return request_field("ForestRequest", key, std::forward<Convert>(convert));
}

// --- ForestParams ------------------------------------------------------------------

std::vector<std::string> names_of(PyObject* object) {
  // A str is itself a sequence, so without this test "integer" would be read as seven one-letter
  // names.
  if (PyUnicode_Check(object)) throw type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) throw type_error("expected a sequence of str, got " + type_name(Py_TYPE(object)));
  return read_each(object, "expected a sequence of str", to_text);
}

// The keys read below, in that order; any other is refused.
constexpr const char* kRequestKeys[] = {"method",   "n_t",           "duplicate_k", "column_kinds",
                                        "training", "num_boost_round", "seed"};

// Works in two passes: first all seven values are fetched and converted in key order, then they
// are checked and stored. A request with an unknown method and a seed of the wrong type therefore
// fails on the seed, not on the method.
ForestParams params_from_request(PyObject* request) {
  refuse_unknown_keys(request, kRequestKeys, "ForestRequest");
  // The key becomes a temporary Python string that lives until mapping_item has returned. The item
  // comes back as a Ref, so it stays alive while it is converted even if the mapping made it on
  // the fly.
  const auto item = [&](const char* key) {
    return mapping_item(request, Ref::checked(PyUnicode_FromString(key)).get(), true);
  };
  Ref method_item = item("method");
  const std::string method_text = field("method", [&] { return to_text(method_item.get()); });
  Ref levels_item = item("n_t");
  const std::uint64_t n_t = field("n_t", [&] { return to_u64(levels_item.get()); });
  Ref duplicate_item = item("duplicate_k");
  const std::uint64_t duplicate_k = field("duplicate_k", [&] { return to_u64(duplicate_item.get()); });
  Ref kinds_item = item("column_kinds");
  // None and an empty list stay distinct: None gives nullopt and leaves column_kinds at its
  // default, while an empty list assigns an empty vector.
  const std::optional<std::vector<std::string>> kind_names =
      field("column_kinds", [&]() -> std::optional<std::vector<std::string>> {
        if (kinds_item.get() == Py_None) return std::nullopt;
        return names_of(kinds_item.get());
      });
  Ref training_item = item("training");
  // A reference, not a copy: it points to parameters reached through training_item, so that Ref
  // has to live until the assignment to params.training further down.
  const config::TrainingParams& training = field("training", [&]() -> const config::TrainingParams& {
    return params_of(training_item.get());
  });
  Ref rounds_item = item("num_boost_round");
  const std::uint64_t num_boost_round = field("num_boost_round", [&] { return to_u64(rounds_item.get()); });
  Ref seed_item = item("seed");
  const std::uint64_t seed = field("seed", [&] { return to_u64(seed_item.get()); });

  ForestParams params;
  // Only the core's own error is turned into a refusal that names the offending text; other
  // exceptions pass through unchanged.
  try {
    params.method = forest::forest_method_from_json(method_text);
  } catch (const LorvaneError& error) {
    throw refuse(format("invalid {} {}: {}", "forest method", method_text, error.display()));
  }
  params.n_t = forest::NoiseLevels::try_from(n_t);
  require_count("duplicate_k", duplicate_k);
  if (kind_names) {
    std::vector<forest::ColumnKind> kinds;
    for (const std::string& name : *kind_names) {
      // The first unknown name ends the call. The kinds collected so far are still in a local
      // vector, so params never holds a partial list.
      const std::optional<forest::ColumnKind> kind = forest::column_kind_named(name);
      if (!kind) {
        throw refuse("invalid column kind " + json::quoted(name) +
                     "; expected \"continuous\", \"integer\" or \"categorical\"");
      }
      kinds.push_back(*kind);
    }
    params.column_kinds = std::move(kinds);
  }
  params.duplicate_k = duplicate_k;
  params.training = training;
  require_count("num_boost_round", num_boost_round);
  params.num_boost_round = num_boost_round;
  params.seed = seed;
  // Runs last, when all fields are in place, so a rule that involves several of them sees their
  // final values.
  params.validate();
  return params;
}

// The object is made after params_from_request has succeeded, so a bad request leaves no
// half-built ForestParams behind.
PyObject* forest_params_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard("reading forest parameters", [&] {
    static const Parameters<1> parameters{"ForestParams", {"request"}};
    const auto [request] = parameters.bind(args, kwargs);
    return make_object(type, params_from_request(request)).release();
  });
}

// PyDict_SetItemString takes its own reference, so the Ref passed by value drops its share on
// return and the dict is left as the owner of a fresh value.
void set(PyObject* dict, const char* key, Ref value) { check(PyDict_SetItemString(dict, key, value.get())); }
Ref new_int(std::uint64_t value) { return Ref::checked(PyLong_FromUnsignedLongLong(value)); }
// The length is passed explicitly because a string_view need not end in a NUL. The bytes must be
// valid UTF-8, or Python raises and checked throws.
Ref new_text(std::string_view text) {
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Starts from a default-constructed ForestParams and sets the method alone, so the two presets
// agree in all other entries. The dict carries the same seven keys that params_from_request
// accepts; a key added there has to be added here too, or the two drift apart.
PyObject* forest_params_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"preset", {"name"}};
    const auto [name_arg] = parameters.bind(args, nargs, kwnames);
    const std::string name = argument("name", [&] { return to_text(name_arg); });
    ForestParams params;
    if (name == "forest_flow") {
      params.method = forest::ForestMethod::flow();
    } else if (name == "forest_diffusion") {
      params.method = forest::ForestMethod::diffusion(0.1, 8.0);
    } else {
      throw value_error("unknown forest preset " + json::quoted(name) +
                        "; expected \"forest_flow\" or \"forest_diffusion\"");
    }
    Ref dict = Ref::checked(PyDict_New());
    set(dict.get(), "method", new_text(forest::forest_method_to_json(params.method)));
    set(dict.get(), "n_t", new_int(params.n_t.count));
    set(dict.get(), "duplicate_k", new_int(params.duplicate_k));
    set(dict.get(), "column_kinds", Ref::borrow(Py_None));
    set(dict.get(), "training", to_python(params.training.to_xgboost()));
    set(dict.get(), "num_boost_round", new_int(params.num_boost_round));
    set(dict.get(), "seed", new_int(params.seed));
    return dict.release();
  });
}

// Python reads the table up to the all-null entry, so new methods go before it.
PyMethodDef forest_params_methods[] = {
    {"preset", fastcall(forest_params_preset), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "preset(name)\n--\n\nThe preset `name` (`\"forest_flow\"`, `\"forest_diffusion\"`) as the `dict` the constructor "
     "takes,\nwith the training configuration as its XGBoost `dict` instead of `Params`."},
    {nullptr, nullptr, 0, nullptr},
};

// destroy_object is instantiated for the same type as the sizeof in the spec below. The two must
// change together, or deallocation would treat the storage as the wrong type.
PyType_Slot forest_params_slots[] = {
    {Py_tp_doc, const_cast<char*>("ForestParams(request)\n--\n\nA validated fit configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(forest_params_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<ForestParams>)},
    {Py_tp_methods, forest_params_methods},
    {0, nullptr},
};

// Unlike ForestModel, this type carries no flag against instantiation, since Python builds it
// through tp_new. Without Py_TPFLAGS_BASETYPE it cannot be subclassed.
PyType_Spec forest_params_spec = {
    "lorvane._lorvane.ForestParams",
    sizeof(Object<ForestParams>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    forest_params_slots,
};

Once forest_params_cell;

// fit receives an arbitrary object, so its type is checked before value_of reads it as
// ForestParams. The returned reference lies inside the Python object and is valid no longer than
// that object.
const ForestParams& forest_params_of(PyObject* object) {
  PyTypeObject* type = forest_params_type();
  // A null type means that creating it failed with a Python exception set; Raised carries that
  // exception out without replacing it.
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type)) throw type_error("expected ForestParams, got " + type_name(Py_TYPE(object)));
  return value_of<ForestParams>(object);
}

// --- ForestModel -------------------------------------------------------------------

const forest::ForestModel& self_model(PyObject* self) { return *value_of<SharedForestModel>(self); }

// Common end of fit and decode. The model moves into shared const storage, so the Python object
// holds a pointer and nothing can alter the model through it.
Ref wrap_model(forest::ForestModel model) {
  PyTypeObject* type = forest_model_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, SharedForestModel(std::make_shared<const forest::ForestModel>(std::move(model))));
}

// (rows, labels or None), the arrays owning the core's buffers.
Ref synthetic_arrays(forest::Synthetic synthetic) {
  // Moving the rows out leaves the plain counts intact, so n_rows can be read for this shape and
  // again for the labels.
  Ref rows = to_numpy(std::move(synthetic.rows), {synthetic.n_rows, synthetic.n_columns});
  // Absent labels become None instead of an empty array, so a caller can tell a model without
  // labels from a request for zero rows.
  Ref labels = synthetic.labels ? to_numpy(std::move(*synthetic.labels), {synthetic.n_rows}) : Ref::borrow(Py_None);
  // PyTuple_Pack adds its own reference to both items; the local Refs then drop theirs.
  return Ref::checked(PyTuple_Pack(2, rows.get(), labels.get()));
}

// Params and data are used in place, without a copy, which works because the running call keeps
// both Python arguments alive. run_cancellable supplies the token that lets a long fit be stopped.
PyObject* forest_model_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("fitting a forest model", [&] {
    static const Parameters<2> parameters{"fit", {"params", "data"}};
    const auto [params_arg, data_arg] = parameters.bind(args, nargs, kwnames);
    const ForestParams& params = argument("params", [&]() -> const ForestParams& {
      return forest_params_of(params_arg);
    });
    const data::DMatrix& data = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    forest::ForestModel model =
        run_cancellable([&](const Cancellation& cancel) { return forest::ForestModel::fit(params, data, cancel); });
    return wrap_model(std::move(model)).release();
  });
}

// n_rows is passed on as converted, zero included. The shape of the returned array comes from the
// counts in Synthetic, not from this argument.
PyObject* forest_model_sample(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("sampling", [&] {
    static const Parameters<2> parameters{"sample", {"n_rows", "seed"}};
    const auto [rows_arg, seed_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t n_rows = argument("n_rows", [&] { return to_u64(rows_arg); });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    const forest::ForestModel& model = self_model(self);
    forest::Synthetic synthetic =
        run_cancellable([&](const Cancellation& cancel) { return forest::sample(model, n_rows, seed, cancel); });
    return synthetic_arrays(std::move(synthetic)).release();
  });
}

PyObject* forest_model_sample_for_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return guard("sampling", [&] {
    static const Parameters<2> parameters{"sample_for_labels", {"labels", "seed"}};
    const auto [labels_arg, seed_arg] = parameters.bind(args, nargs, kwnames);
    // Neither this pointer nor the span made from it owns the labels, so the array has to stay
    // alive and unchanged until sampling returns.
    PyArrayObject* array = argument("labels", [&] { return as_array<float>(labels_arg, 1); });
    const std::span<const float> labels = argument("labels", [&] { return row_major<float>(array, "labels"); });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    const forest::ForestModel& model = self_model(self);
    forest::Synthetic synthetic = run_cancellable(
        [&](const Cancellation& cancel) { return forest::sample_for_labels(model, labels, seed, cancel); });
    return synthetic_arrays(std::move(synthetic)).release();
  });
}

// The result is one block of shape (n_imputations, rows, columns): 5 imputations of a 100 by 4
// matrix give 2000 values shaped (5, 100, 4).
PyObject* forest_model_impute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("imputing", [&] {
    static const Parameters<4> parameters{"impute", {"data", "n_imputations", "repaint", "seed"}};
    const auto [data_arg, count_arg, repaint_arg, seed_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = argument("data", [&]() -> const data::DMatrix& { return dmatrix_of(data_arg); });
    const std::uint64_t n_imputations = argument("n_imputations", [&] { return to_u64(count_arg); });
    const std::optional<forest::Repaint> repaint = argument("repaint", [&]() -> std::optional<forest::Repaint> {
      if (repaint_arg == Py_None) return std::nullopt;
      // A list of two is refused as well, because the item macros below read a tuple's layout and
      // check neither type nor size.
      if (!PyTuple_Check(repaint_arg) || PyTuple_GET_SIZE(repaint_arg) != 2)
        throw type_error("expected None or a tuple (resample, jump), got " + type_name(Py_TYPE(repaint_arg)));
      return forest::Repaint{to_u64(PyTuple_GET_ITEM(repaint_arg, 0)), to_f64(PyTuple_GET_ITEM(repaint_arg, 1))};
    });
    const std::uint64_t seed = argument("seed", [&] { return to_u64(seed_arg); });
    // Comes after the seed has been converted, so a seed of the wrong type is reported before a
    // bad resample count.
    if (repaint) require_count("repaint.resample", repaint->resample);
    const forest::ForestModel& model = self_model(self);
    forest::Imputed imputed = run_cancellable([&](const Cancellation& cancel) {
      return forest::impute(model, data, n_imputations, repaint, seed, cancel);
    });
    return to_numpy(std::move(imputed.values), {imputed.n_imputations, imputed.rows, imputed.columns}).release();
  });
}

// generative_encode handles the arguments and calls back with the parsed DiffusionFormat; the
// lambda adds just the forest-specific step.
PyObject* forest_model_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return generative_encode(self_model(self), args, nargs, kwnames,
                           [](const forest::ForestModel& model, diffusion::DiffusionFormat format) {
                             return forest::encode(model, format);
                           });
}

// Static, so there is no receiver. The first callback turns bytes into a model and the second
// wraps it, which gives a decoded model the same shared const form as a fitted one.
PyObject* forest_model_decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return generative_decode<forest::ForestModel>(
      args, nargs, kwnames,
      [](model::ByteView bytes, diffusion::DiffusionFormat format) { return forest::decode(bytes, format); },
      [](auto model) { return wrap_model(std::move(model)); });
}

// Gives the method in the same JSON form that preset stores under "method", so the text can go
// into a new request.
PyObject* get_method(PyObject* self, void*) {
  return guard([&] { return new_text(forest::forest_method_to_json(self_model(self).method)).release(); });
}
PyObject* get_n_t(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_t.count); });
}
PyObject* get_n_columns(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).columns.size()); });
}
PyObject* get_classes(PyObject* self, void*) {
  return guard("copying the classes", [&] {
    const std::vector<double>& classes = self_model(self).classes;
    // to_numpy takes over the vector it is given, and the model is shared and const, so it gets a
    // copy. Writing to the array leaves the model's classes untouched.
    return to_numpy(std::vector<double>(classes), {classes.size()}).release();
  });
}

PyMethodDef forest_model_methods[] = {
    {"fit", fastcall(forest_model_fit), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "fit(params, data)\n--\n\nFits a model of the rows of `data`, per class of its labels if any."},
    {"sample", fastcall(forest_model_sample), METH_FASTCALL | METH_KEYWORDS,
     "sample($self, n_rows, seed)\n--\n\n`n_rows` synthetic rows, with labels drawn from the training\nproportions "
     "for a class-conditional model."},
    {"sample_for_labels", fastcall(forest_model_sample_for_labels), METH_FASTCALL | METH_KEYWORDS,
     "sample_for_labels($self, labels, seed)\n--\n\nOne synthetic row per label, from that class's model."},
    {"impute", fastcall(forest_model_impute), METH_FASTCALL | METH_KEYWORDS,
     "impute($self, data, n_imputations, repaint, seed)\n--\n\nThe missing entries of `data` imputed `n_imputations` "
     "times,\n`(n_imputations, rows, columns)`; `repaint` is `(resample, jump)`."},
    {"encode", fastcall(forest_model_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, format)\n--\n\nThe model encoded in `format`."},
    {"decode", fastcall(forest_model_decode), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "decode(data, format)\n--\n\nDecodes a model in `format` (`\"auto\"` detects it from the bytes)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only.
PyGetSetDef forest_model_getset[] = {
    {"method", get_method, nullptr, "The JSON of the model's [`ForestMethod`].", nullptr},
    {"n_t", get_n_t, nullptr, nullptr, nullptr},
    {"n_columns", get_n_columns, nullptr, nullptr, nullptr},
    {"classes", get_classes, nullptr, "The sorted class labels (empty for an unconditional model).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The stored value is the shared pointer, so deallocation gives up one share and the model is
// freed with the last one.
PyType_Slot forest_model_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted ForestFlow / ForestDiffusion model.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SharedForestModel>)},
    {Py_tp_methods, forest_model_methods},
    {Py_tp_getset, forest_model_getset},
    {0, nullptr},
};

// Python cannot construct this type, so an instance comes from wrap_model and self_model can rely
// on a non-null pointer.
PyType_Spec forest_model_spec = {
    "lorvane._lorvane.ForestModel",
    sizeof(Object<SharedForestModel>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    forest_model_slots,
};

Once forest_model_cell;

}  // namespace

// Both accessors can return null with a Python exception set, which is why their users test the
// result first.
PyTypeObject* forest_params_type() { return heap_type(forest_params_cell, forest_params_spec); }
PyTypeObject* forest_model_type() { return heap_type(forest_model_cell, forest_model_spec); }

}  // namespace lorvane::py
