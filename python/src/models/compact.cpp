/*
 * Makes the bit-packed form of a tree ensemble usable from Python: it is obtained by converting a
 * Booster or decoding bytes, then saved, queried or used for prediction. Both sources meet in
 * wrap_compact, which moves the core model into a Python object that the other methods read
 * through self_compact. Heavy work runs inside a Detached scope, so inputs are turned into C++
 * values before it opens and Python objects are made after it closes. The two Booster functions
 * take a Booster as self and leave through a span.
 */
#include "models/compact.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "core/data.h"
#include "core/errors.h"
#include "model/compact/encode.h"
#include "model/compact/mod.h"
#include "model/predictions.h"
#include "core/predict.h"

namespace lorvane::py {

namespace {

using model::compact::CompactModel;

Once compact_cell;

// No type check is needed here: Python's method and getter descriptors refuse a receiver of
// another type before the function runs.
const CompactModel& self_compact(PyObject* self) { return value_of<CompactModel>(self); }

// Takes the model by value and moves it into the new object, so the object is its sole owner. A
// null type means a Python exception is already set, which Raised passes on.
Ref wrap_compact(CompactModel compact) {
  PyTypeObject* type = compact_model_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(compact));
}

PyObject* compact_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("loading a compact model", [&] {
    static const Parameters<1> parameters{"load", {"data"}};
    const auto [data_arg] = parameters.bind(args, nargs, kwnames);
    // Borrowed from the immutable `bytes` object, which the call holds.
    const model::ByteView bytes = argument("data", [&] {
      // Accepts bytes and its subclasses. A bytearray is refused: another thread could change or
      // resize it while the decoder reads the view without the GIL.
      if (!PyBytes_Check(data_arg)) throw type_error("expected bytes, got " + type_name(Py_TYPE(data_arg)));
      return model::ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data_arg)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(data_arg)));
    });
    // The optional lets the model be built inside the detached scope and used after it, without
    // needing a default-constructed CompactModel first.
    std::optional<CompactModel> compact;
    {
      // No Python API may be called until the closing brace, so wrapping waits until after it. The
      // scope also ends there if decode throws, before the error reaches guard.
      Detached detached;
      compact.emplace(CompactModel::decode(bytes));
    }
    return wrap_compact(std::move(*compact)).release();
  });
}

PyObject* compact_save(PyObject* self, PyObject*) {
  return guard("saving a compact model", [&] {
    // A view into the model's own buffer, not a copy. It stays valid during the copy below because
    // the call holds self.
    const model::ByteView bytes = self_compact(self).bytes();
    // A new, not yet shared object: its buffer is filled without the GIL.
    Ref out = Ref::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size())));
    char* target = PyBytes_AS_STRING(out.get());
    {
      Detached detached;
      // An empty view may carry a null pointer, which memcpy does not allow even for a length of
      // zero.
      if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
    }
    return out.release();
  });
}

// Computes raw margins first and transforms them unless margin is true. The model is only read,
// and the result lives in a local buffer, so concurrent calls do not share output.
PyObject* compact_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("predicting", [&] {
    static const Parameters<2> parameters{"predict", {"data", "margin"}};
    const auto [data_arg, margin_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& data = data_argument(data_arg);
    const bool margin = argument("margin", [&] { return to_bool(margin_arg); });
    const CompactModel& compact = self_compact(self);
    model::Margins margins;
    {
      Detached detached;
      margins = compact.predict_margin(data);
      if (!margin) {
        const model::compact::Meta& meta = compact.meta();
        // The transform works inside the margin buffer and returns the new number of outputs per
        // row, which can be smaller than before.
        margins.n_outputs = model::transform_margins_in_place(meta.objective, meta.n_targets, margins.values,
                                                              margins.n_outputs, meta.max_delta_step);
        // Cuts the buffer to the new width. If 100 rows of 3 margins became 1 output per row, it
        // would go from 300 values to 100, matching the shape passed to rows_by_width.
        margins.values.resize(margins.n_rows * margins.n_outputs);
      }
    }
    // The shape is read after the transform, so it describes the final values and not the raw
    // margins.
    const std::size_t rows = margins.n_rows, width = margins.n_outputs;
    return rows_by_width(std::move(margins.values), rows, width).release();
  });
}

// --- Properties ------------------------------------------------------------------

PyObject* get_objective(PyObject* self, void*) {
  return guard([&] {
    const std::string_view name = self_compact(self).objective_name();
    // The view need not end in a NUL, so its length is passed along.
    return Ref::checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
  });
}

PyObject* get_num_trees(PyObject* self, void*) {
  // PyLong_FromSize_t returns a new reference, or null with an exception set, and both are what a
  // getter has to return.
  return guard([&] { return PyLong_FromSize_t(self_compact(self).num_trees()); });
}

PyObject* get_num_features(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_compact(self).num_features()); });
}

PyObject* get_num_outputs(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_compact(self).num_outputs()); });
}

PyObject* get_size_bytes(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_compact(self).size_bytes()); });
}

PyObject* get_used_features(PyObject* self, void*) {
  return guard("listing the used features", [&] {
    return int_list(self_compact(self).used_features()).release();
  });
}

PyObject* get_num_thresholds(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_compact(self).num_thresholds()); });
}

PyObject* get_num_leaf_values(PyObject* self, void*) {
  // Counts the stored leaf values, a separate figure from the number of leaves: size_report lists
  // "leaves" and "leaf_values" apart.
  return guard([&] { return PyLong_FromSize_t(self_compact(self).leaf_values().size()); });
}

// --- Booster methods ----------------------------------------------------------------

PyObject* booster_to_compact(PyObject* self, PyObject*) {
  // Here self is a Booster, not a CompactModel. The Booster is only read, and the compact model is
  // a new object beside it.
  return guard("building a compact model", [&] {
    const model::BoostedModel& model = *booster_model(self);
    std::optional<CompactModel> compact;
    {
      Detached detached;
      compact.emplace(model::compact::to_compact(model));
    }
    return wrap_compact(std::move(*compact)).release();
  });
}

PyObject* booster_size_report(PyObject* self, PyObject*) {
  return guard("building a size report", [&] {
    const model::BoostedModel& model = *booster_model(self);
    model::compact::SizeReport report;
    {
      Detached detached;
      report = model::compact::size_report(model);
    }
    // The names are the dict's keys as callers see them. Python dicts keep insertion order, so the
    // order here is also the order of the report.
    const std::pair<const char*, std::size_t> items[] = {
        {"native_bytes", report.native_bytes}, {"compact_bytes", report.compact_bytes},
        {"trees", report.trees},               {"splits", report.splits},
        {"leaves", report.leaves},             {"used_features", report.used_features},
        {"thresholds", report.thresholds},     {"leaf_values", report.leaf_values},
    };
    Ref dict = Ref::checked(PyDict_New());
    for (const auto& [key, value] : items) {
      // The dict adds its own reference to the number, and this one is dropped at the end of each
      // pass.
      Ref number = Ref::checked(PyLong_FromSize_t(value));
      check(PyDict_SetItemString(dict.get(), key, number.get()));
    }
    return dict.release();
  });
}

// --- The type -----------------------------------------------------------------------

PyMethodDef compact_methods[] = {
    {"load", fastcall(compact_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(data)\n--\n\nDecodes a compact model's bytes."},
    {"save", reinterpret_cast<PyCFunction>(compact_save), METH_NOARGS,
     "save($self)\n--\n\nThe serialized model, copied out without the GIL."},
    {"predict", fastcall(compact_predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, data, margin)\n--\n\nPredictions (`margin`: raw margins), `(rows,)` or `(rows, width)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef compact_getset[] = {
    {"objective", get_objective, nullptr, nullptr, nullptr},
    {"num_trees", get_num_trees, nullptr, nullptr, nullptr},
    {"num_features", get_num_features, nullptr, nullptr, nullptr},
    {"num_outputs", get_num_outputs, nullptr, nullptr, nullptr},
    {"size_bytes", get_size_bytes, nullptr, nullptr, nullptr},
    {"used_features", get_used_features, nullptr, nullptr, nullptr},
    {"num_thresholds", get_num_thresholds, nullptr, nullptr, nullptr},
    {"num_leaf_values", get_num_leaf_values, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots and the spec are static because the spec keeps a plain pointer to the slots; both have
// to outlive this call, as the caller gets a reference.
PyType_Spec& compact_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A tree ensemble in the bit-packed compact layout.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<CompactModel>)},
      {Py_tp_methods, compact_methods},
      {Py_tp_getset, compact_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "lorvane._lorvane.CompactModel",
      sizeof(Object<CompactModel>),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return spec;
}

// Unlike the tables above, this one has no null entry at its end. It is handed out as a span whose
// length comes from the array, so a terminator would count as a third method.
const PyMethodDef kBoosterCompactMethods[] = {
    {"to_compact", reinterpret_cast<PyCFunction>(booster_to_compact), METH_NOARGS,
     "to_compact($self)\n--\n\nThis model in the bit-packed compact layout (the trees prediction\nuses by "
     "default)."},
    {"size_report", reinterpret_cast<PyCFunction>(booster_size_report), METH_NOARGS,
     "size_report($self)\n--\n\nNative versus compact size and the compact dictionary statistics."},
};

}  // namespace

PyTypeObject* compact_model_type() { return heap_type(compact_cell, compact_spec()); }

std::span<const PyMethodDef> booster_compact_methods() { return kBoosterCompactMethods; }

}  // namespace lorvane::py
