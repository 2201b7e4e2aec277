/*
 * Gives Python a type whose instances each hold one shared, constant model, with methods to load,
 * save, slice and lay it out for a GPU. A method binds and converts its arguments first, then does
 * the heavy model work inside a `Detached` scope, and builds its Python result only after that
 * scope has closed. Errors leave as C++ exceptions through the enclosing `guard`. The property
 * getters read the same model directly and return new Python objects. The type itself is described
 * by static tables that `booster_type` hands to `heap_type`, and new instances made here go
 * through `wrap_booster`.
 */
#include "core/booster.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.h"
#include "models/compact.h"
#include "config/enums.h"
#include "core/errors.h"
#include "core/saved.h"
#include "models/gpu.h"
#include "json/messages.h"
#include "model/io.h"
#include "model/sections.h"
#include "utf8.h"

namespace lorvane::py {

namespace {

using model::BoostedModel;
using model::ModelFormat;

// Passed to `heap_type` together with the spec; every lookup of the type in this code goes through
// this one cell.
Once booster_cell;

// The reference points at the model owned by `self`, so it is valid only while that object lives.
// The methods keep using it inside `Detached` scopes, relying on the running call to hold `self`.
const BoostedModel& self_model(PyObject* self) { return *value_of<SharedModel>(self); }

// A format missing from this array cannot be chosen by name. `load` and `save` share it, so a name
// accepted here may still be refused by the encoder: the error text below offers "lightgbm" for
// loading only.
constexpr ModelFormat kFormats[] = {ModelFormat::Binary, ModelFormat::Json, ModelFormat::XgboostJson,
                                    ModelFormat::XgboostUbjson, ModelFormat::LightgbmText};

// One of the five format names, matched exactly; "auto" is not one of them.
ModelFormat format_named(std::string_view name) {
  // The spellings come from `model::format_name`; the error text below repeats them by hand and
  // has to be kept in step.
  for (const ModelFormat format : kFormats)
    if (model::format_name(format) == name) return format;
  throw value_error("unknown model format " + json::quoted(name) +
                    "; expected \"binary\", \"json\", \"xgboost-json\", \"xgboost-ubjson\" or (to load) "
                    "\"lightgbm\"");
}

// The text formats are decoded from UTF-8 only.
void check_utf8(model::ByteView bytes, ModelFormat format) {
  // `problem` is set only when the bytes are not valid UTF-8, and its text ends the error message.
  if (const auto problem = utf8::error(model::as_text(bytes)))
    throw LorvaneError::model_format(std::string(model::debug_text(format)) + " model is not UTF-8: " + *problem);
}

// Runs inside a `Detached` scope, so it must not touch Python objects; that is why it takes a
// plain byte view and reports bad text as a `LorvaneError`.
BoostedModel decode(model::ByteView bytes, ModelFormat format) {
  if (format == ModelFormat::XgboostJson || format == ModelFormat::LightgbmText) check_utf8(bytes, format);
  return model::decode_as(bytes, format);
}

// A static method, so the first parameter carries no instance. The path is: view the bytes, settle
// the format by name or detection, decode, then wrap the result.
PyObject* booster_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("loading a model", [&] {
    static const Parameters<2> parameters{"load", {"data", "format"}};
    const auto [data_arg, format_arg] = parameters.bind(args, nargs, kwnames);
    // Borrowed from the immutable `bytes` object, which the call holds.
    const model::ByteView bytes = argument("data", [&] { return bytes_view(data_arg); });
    // Converted after `data`, so when both arguments are bad the error is about `data`.
    const std::string name = argument("format", [&] { return to_text(format_arg); });
    ModelFormat format;
    if (name == "auto") {
      // Only "auto" looks at the bytes to choose a format; an explicit name is taken at its word
      // and a mismatch is left to the decoder.
      const std::optional<ModelFormat> detected = model::detect(bytes);
      if (!detected)
        throw PendingError(OwnClass::ModelFormatError,
                           "unrecognized model format: the bytes match none of lorvane's binary and JSON formats, "
                           "XGBoost's JSON and UBJSON, and LightGBM's text format; pass an explicit format to "
                           "decode them as one");
      format = *detected;
    } else {
      format = format_named(name);
    }
    // Declared outside the inner block so that the model outlives the `Detached` scope; the
    // optional lets it start empty and be built in there.
    std::optional<BoostedModel> model;
    {
      Detached detached;
      model.emplace(decode(bytes, format));
    }
    // Creating the Python object needs the interpreter, so this has to stay after the block above.
    return wrap_booster(std::move(*model)).release();
  });
}

PyObject* booster_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("saving a model", [&] {
    static const Parameters<1> parameters{"save", {"format"}};
    const auto [format_arg] = parameters.bind(args, nargs, kwnames);
    // "auto" fails here with the unknown-format error, since saving has no bytes to detect a
    // format from.
    const ModelFormat format = format_named(argument("format", [&] { return to_text(format_arg); }));
    const BoostedModel& model = self_model(self);
    model::EncodedModel encoded;
    {
      Detached detached;
      encoded = model::encode_pieces(model, format);
    }
    // The encoded pieces become a Python `bytes` object only now, with the `Detached` scope
    // closed.
    return bytes_object(std::move(encoded)).release();
  });
}

// Every `step`-th iteration of begin..end as a new model. The checks run in a
// fixed order: linear model, step, range, emptiness, shrinkage.
BoostedModel slice_model(const BoostedModel& model, std::size_t begin, std::size_t end, std::size_t step) {
  if (model.linear)
    throw LorvaneError::incompatible_model("slice", "gblinear models have no boosting iterations to slice");
  // A zero step would divide by zero in the `reserve` below and would keep the loop on the same
  // iteration.
  if (step == 0) throw LorvaneError::invalid_parameter("slice", "step must be at least 1");
  // `begin` is included and `end` excluded. From here on the resolved `range` counts, not the raw
  // arguments.
  const model::IndexRange range = model.resolve_iterations(
      model::Iterations::between(model::IterationBound::included(begin), model::IterationBound::excluded(end)),
      "slice");
  // The copy loop tests for its end after the first copy, so an empty range must not reach it.
  if (range.empty())
    throw LorvaneError::invalid_parameter("slice",
                                          "empty slice " + std::to_string(range.begin) + ".." +
                                              std::to_string(range.end) + " is not allowed");
  if (model.shrinkage) {
    // This looks at the arguments, not at what they would select: `0..1` with step 2 is refused
    // although it would keep just the first iteration.
    if (begin != 0 || step != 1)
      throw LorvaneError::incompatible_model(
          "slice", "a model trained with model shrinkage slices to prefixes only (`..k`, step 1)");
    return BoostedModel::shrunk_prefix(model, *model.shrinkage, range.end);
  }
  const std::size_t per_iteration = model.trees_per_iteration();
  const std::vector<tree::RegTree>& trees = model.trees();
  std::vector<model::IndexRange> kept;
  // The division is rounded up without adding to `step`, which could wrap when it is huge. For 10
  // iterations and step 3 it gives 3 + 1 = 4, matching the kept iterations 0, 3, 6 and 9.
  kept.reserve(range.size() / step + (range.size() % step != 0 ? 1 : 0));
  std::vector<tree::RegTree> copies;
  copies.reserve(kept.capacity() * per_iteration);
  // Leaving the loop before `i + step` passes the end keeps it from wrapping
  // for huge steps.
  for (std::size_t i = range.begin;; i += step) {
    // Trees are stored iteration after iteration, so with 3 trees per iteration, iteration 2
    // covers trees 6..9, the end excluded.
    const model::IndexRange tree_range{i * per_iteration, (i + 1) * per_iteration};
    kept.push_back(tree_range);
    copies.insert(copies.end(), trees.begin() + static_cast<std::ptrdiff_t>(tree_range.begin),
                  trees.begin() + static_cast<std::ptrdiff_t>(tree_range.end));
    // `i` stays below `range.end`, so the subtraction cannot go negative. For 0..10 and step 3, at
    // 6 the remainder 4 exceeds 3 and the loop goes on; at 9 the remainder 1 ends it.
    if (range.end - i <= step) break;
  }
  BoostedModel sliced = model.with_trees(std::move(copies));
  // `kept` holds tree index ranges, not iteration numbers, in the order the trees were copied, so
  // the selected weights line up with the new tree list.
  sliced.tree_weights = model.tree_weights.select(kept);
  return sliced;
}

// Only converts the arguments and wraps the result; the rules on ranges and steps live in
// `slice_model`.
PyObject* booster_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("slicing a model", [&] {
    static const Parameters<3> parameters{"slice", {"begin", "end", "step"}};
    const auto [begin_arg, end_arg, step_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t begin = argument("begin", [&] { return to_u64(begin_arg); });
    const std::uint64_t end = argument("end", [&] { return to_u64(end_arg); });
    const std::uint64_t step = argument("step", [&] { return to_u64(step_arg); });
    const BoostedModel& model = self_model(self);
    std::optional<BoostedModel> sliced;
    {
      Detached detached;
      // A refusal thrown by `slice_model` unwinds through `detached` before it reaches `guard`, so
      // the scope is closed by the time the error is handled.
      sliced.emplace(slice_model(model, begin, end, step));
    }
    return wrap_booster(std::move(*sliced)).release();
  });
}

PyObject* booster_to_gpu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("preparing a GPU model", [&] {
    static const Parameters<1> parameters{"to_gpu", {"device"}};
    const auto [device_arg] = parameters.bind(args, nargs, kwnames);
    // The device is checked before the model is read, so a Metal request is refused whatever the
    // model is.
    if (parse_gpu_device(device_arg) == GpuDevice::Metal) {
      throw refuse("Metal GPU prediction is only available on macOS; device=" + json::quoted(config::kWebgpuDevice) +
                   " runs on Vulkan, Metal, or DirectX 12");
    }
    const BoostedModel& model = self_model(self);
    std::shared_ptr<const backend::GpuModel> gpu;
    {
      Detached detached;
      gpu = backend::to_gpu(model);
    }
    return wrap_gpu_model(std::move(gpu)).release();
  });
}

// --- Properties ------------------------------------------------------------------

void set_item(PyObject* dict, const char* key, Ref value) {
  // A null value means that the Python call which made it failed and left its exception set.
  // Checking here lets callers pass unchecked results straight in. The dict takes its own
  // reference, and `value` drops the other on return.
  if (!value) throw Raised{};
  check(PyDict_SetItemString(dict, key, value.get()));
}

// May hold null when the allocation fails; `set_item` checks for that.
Ref float_of(double value) { return Ref::steal(PyFloat_FromDouble(value)); }


PyObject* get_objective(PyObject* self, void*) {
  return guard([&] {
    const std::string_view name = self_model(self).objective.name();
    // The length is passed explicitly because a string view need not end in a null character.
    return Ref::checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
  });
}

PyObject* get_num_features(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_features); });
}

PyObject* get_num_outputs(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_outputs); });
}

PyObject* get_num_targets(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).n_targets); });
}

PyObject* get_num_boosted_rounds(PyObject* self, void*) {
  // Goes through `boosted_rounds` so that a model without trees reports 0.
  return guard([&] { return PyLong_FromSize_t(boosted_rounds(self_model(self))); });
}

PyObject* get_num_trees(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).num_trees()); });
}

PyObject* get_num_parallel_tree(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_model(self).num_parallel_tree); });
}

PyObject* get_best_iteration(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const std::optional<std::size_t>& best = self_model(self).best_iteration;
    if (!best) Py_RETURN_NONE;
    return PyLong_FromSize_t(*best);
  });
}

PyObject* get_base_margins(PyObject* self, void*) {
  return guard("listing the base margins", [&] {
    // Each float is widened to a Python double without rounding, so a stored 0.1f shows up as
    // 0.10000000149011612.
    return list_of(self_model(self).base_score, [](float score) { return PyFloat_FromDouble(score); }).release();
  });
}

PyObject* get_vector_leaves(PyObject* self, void*) {
  return guard([&] {
    const BoostedModel& model = self_model(self);
    // Only the first tree is examined, and the count is tested first because `front()` on an empty
    // list is undefined. A model without trees gives `False`.
    return PyBool_FromLong(model.num_trees() > 0 && model.trees().front().size_leaf_vector > 1);
  });
}

// --- Boulevard and EBM records -------------------------------------------------------

PyObject* get_boulevard(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const std::optional<inference::BoulevardInfo>& record = self_model(self).boulevard;
    if (!record) Py_RETURN_NONE;
    // A new dict is built on each access, so changes Python makes to it do not reach the model.
    Ref dict = Ref::checked(PyDict_New());
    set_item(dict.get(), "dropout", float_of(record->dropout));
    set_item(dict.get(), "learning_rate", float_of(record->learning_rate));
    set_item(dict.get(), "subsample", float_of(record->subsample));
    set_item(dict.get(), "reg_lambda", float_of(record->reg_lambda));
    set_item(dict.get(), "truncation", record->truncation ? float_of(*record->truncation) : Ref::borrow(Py_None));
    set_item(dict.get(), "seed", Ref::steal(PyLong_FromUnsignedLongLong(record->seed)));
    set_item(dict.get(), "intercept_from_labels", Ref::steal(PyBool_FromLong(record->intercept_from_labels)));
    return dict.release();
  });
}

PyObject* get_ebm(PyObject* self, void*) {
  return guard("listing the EBM terms", [&]() -> PyObject* {
    const std::optional<ebm::EbmInfo>& record = self_model(self).ebm;
    if (!record) Py_RETURN_NONE;
    Ref dict = Ref::checked(PyDict_New());
    // `terms` becomes a list of integer lists, one inner list per term.
    set_item(dict.get(), "terms",
             list_of(record->terms, [](const std::vector<std::uint32_t>& term) { return int_list(term).release(); }));
    set_item(dict.get(), "tree_terms", int_list(record->tree_terms));
    set_item(dict.get(), "term_means", list_of(record->term_means, PyFloat_FromDouble));
    // The "boulevard" key is present either way: a nested dict when the record has one, else
    // `None`.
    if (record->boulevard) {
      Ref boulevard = Ref::checked(PyDict_New());
      set_item(boulevard.get(), "learning_rate", float_of(record->boulevard->learning_rate));
      set_item(boulevard.get(), "subsample", float_of(record->boulevard->subsample));
      set_item(boulevard.get(), "reg_lambda", float_of(record->boulevard->reg_lambda));
      set_item(dict.get(), "boulevard", std::move(boulevard));
    } else {
      set_item(dict.get(), "boulevard", Ref::borrow(Py_None));
    }
    return dict.release();
  });
}

// --- The type ----------------------------------------------------------------------

// load, save, the prediction methods, slice, to_gpu, to_compact, size_report,
// then the terminator.
PyMethodDef* booster_methods() {
  // Python's method descriptors point into this table instead of copying its entries, so it has to
  // outlive the type. The static vector is filled once and not changed afterwards, which keeps
  // those addresses valid.
  static const std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> methods;
    methods.push_back({"load", fastcall(booster_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                       "load(data, format)\n--\n\nThe model encoded in `data` in `format` (\"binary\", \"json\", "
                       "\"xgboost-json\",\n\"xgboost-ubjson\", \"lightgbm\"); \"auto\" detects the format from the "
                       "bytes."});
    methods.push_back({"save", fastcall(booster_save), METH_FASTCALL | METH_KEYWORDS,
                       "save($self, format)\n--\n\nThe model encoded in `format`."});
    for (const PyMethodDef& method : booster_prediction_methods()) methods.push_back(method);
    methods.push_back({"slice", fastcall(booster_slice), METH_FASTCALL | METH_KEYWORDS,
                       "slice($self, begin, end, step)\n--\n\nEvery `step`-th iteration of `begin..end`."});
    methods.push_back({"to_gpu", fastcall(booster_to_gpu), METH_FASTCALL | METH_KEYWORDS,
                       "to_gpu($self, device)\n--\n\nThis model laid out for GPU batch prediction on `device` "
                       "(\"metal\" on macOS,\n\"webgpu\" anywhere; None: Metal on macOS, the WebGPU backend "
                       "elsewhere).\n`gblinear` and `linear_tree` models are refused: they do not predict\nthrough "
                       "the tree forest."});
    for (const PyMethodDef& method : booster_compact_methods()) methods.push_back(method);
    // Python reads the table up to this null name, so it must stay last.
    methods.push_back({nullptr, nullptr, 0, nullptr});
    return methods;
  }();
  return const_cast<PyMethodDef*>(table.data());
}

// The setters are all null, which makes these attributes read-only from Python. The all-null row
// ends the table.
PyGetSetDef booster_getset[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"num_targets", get_num_targets, nullptr, nullptr, nullptr},
    {"num_boosted_rounds", get_num_boosted_rounds, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_parallel_tree", get_num_parallel_tree, nullptr, nullptr, nullptr},
    {"best_iteration", get_best_iteration, nullptr, nullptr, nullptr},
    {"base_margins", get_base_margins, nullptr, "Per-output intercepts in margin space.", nullptr},
    {"vector_leaves", get_vector_leaves, nullptr, nullptr, nullptr},
    {"boulevard", get_boulevard, nullptr, "The Boulevard record of a `booster = boulevard` model, else `None`.",
     nullptr},
    {"ebm", get_ebm, nullptr, "The EBM record of a `booster = ebm` model, else `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built once, touching no Python object; `PyType_FromSpec` copies what it needs.
PyType_Spec& booster_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A trained model, shared read-only.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SharedModel>)},
      {Py_tp_methods, booster_methods()},
      {Py_tp_getset, booster_getset},
      {0, nullptr},
  };
  // The instance size covers the Python header plus the shared pointer. The flags stop Python code
  // from constructing a `Booster` or changing the type's attributes, and without the base-type
  // flag it cannot be subclassed.
  static PyType_Spec spec = {
      "lorvane._lorvane.Booster",
      sizeof(Object<SharedModel>),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return spec;
}

}  // namespace

std::size_t boosted_rounds(const BoostedModel& model) {
  return model.num_trees() == 0 ? 0 : model.num_boost_rounds();
}

// Can return null with a Python exception set; the callers below turn that into `Raised`.
PyTypeObject* booster_type() {
  return heap_type(booster_cell, booster_spec());
}

// The pointer is taken by value and moved into the object, so a caller can share a model it
// already holds without copying the trees.
Ref wrap_booster(SharedModel model) {
  PyTypeObject* type = booster_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(model));
}

// Moves the model into shared storage as const, then uses the overload above.
Ref wrap_booster(BoostedModel model) {
  return wrap_booster(std::make_shared<const BoostedModel>(std::move(model)));
}

// The result refers to the pointer stored inside `object`, so no reference count changes.
const SharedModel& booster_model(PyObject* object) {
  PyTypeObject* type = booster_type();
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type)) throw type_error("expected Booster, got " + type_name(Py_TYPE(object)));
  return value_of<SharedModel>(object);
}

const SharedModel& booster_argument(PyObject* object) {
  // The explicit return type matters: without it the lambda would return a copy of the shared
  // pointer instead of a reference into the object.
  return argument("booster", [&]() -> const SharedModel& { return booster_model(object); });
}

}  // namespace lorvane::py
