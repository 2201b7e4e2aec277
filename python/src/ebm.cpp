/*
 * Presents the terms of a boosted model to Python as `TermShape` objects and the module function
 * `shape_functions`. Data flows one way: `shape_functions` takes a booster, computes the shapes in
 * C++, and moves them one by one into Python objects through `wrap_shape`. The getters then build
 * fresh lists and arrays from the stored shape, while `cell` and `value` turn a Python sequence
 * into 32-bit floats and look up a grid cell. Entry points called by Python run inside `guard`, so
 * helpers below them report failure by throwing, with `Raised` meaning that a Python exception is
 * already set.
 */
#include "ebm.h"

#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "args.h"
#include "booster.h"
#include "codec.h"
#include "data.h"
#include "ebm/shape.h"
#include "errors.h"

namespace lorvane::py {

namespace {

using lorvane::ebm::TermShape;

Once term_shape_cell;

// The reference points into the Python object itself, so it is valid while `self` is alive.
const TermShape& shape_of(PyObject* self) { return value_of<TermShape>(self); }

// Takes the shape by value so that callers can move a large grid in without copying it.
Ref wrap_shape(TermShape shape) {
  PyTypeObject* type = term_shape_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(shape));
}

// Per-cell values as an array with one axis per term feature.
Ref on_grid(std::vector<double> values, const TermShape& shape) {
  std::vector<std::size_t> dims;
  for (const lorvane::ebm::TermAxis& axis : shape.axes) {
    // Two cells are added to the edge or code count of an axis. Three edges cut the number line
    // into four intervals, and the missing cell makes five. A term with three edges on one axis
    // and four codes on the other therefore has the dimensions (5, 6) and needs 30 values.
    dims.push_back((axis.categorical ? axis.codes.size() : axis.edges.size()) + 2);
  }
  return to_numpy(std::move(values), std::span<const std::size_t>(dims));
}

Ref int_list(const std::vector<std::uint32_t>& values) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(values[i]);
    // Throwing halfway is fine for the list: slots not yet filled are null, which list
    // deallocation accepts.
    if (item == nullptr) throw Raised{};
    // Steals the reference to `item`, so it must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// One 32-bit float per item of a sequence of numbers (a string is refused).
std::vector<float> point_of(PyObject* object) {
  // Strings are sequences too and would pass the next step: `b"12"` would read as the numbers 49
  // and 50.
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object)) {
    throw type_error("expected a sequence of numbers, got " + type_name(Py_TYPE(object)));
  }
  Ref sequence = Ref::checked(PySequence_Fast(object, "expected a sequence of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  std::vector<float> point;
  point.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    point.push_back(static_cast<float>(to_f64(PySequence_Fast_GET_ITEM(sequence.get(), i))));
  }
  return point;
}

PyObject* shape_features(PyObject* self, void*) {
  return guard([&] { return int_list(shape_of(self).features).release(); });
}

PyObject* shape_axes(PyObject* self, void*) {
  return guard([&] {
    const TermShape& shape = shape_of(self);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(shape.axes.size())));
    for (std::size_t i = 0; i < shape.axes.size(); ++i) {
      const lorvane::ebm::TermAxis& axis = shape.axes[i];
      // The element type of the array follows the axis kind: integer codes in a list, or the edges
      // as a NumPy array.
      Ref values = axis.categorical ? int_list(axis.codes) : to_numpy(axis.edges, {axis.edges.size()});
      Ref kind = Ref::checked(PyUnicode_FromString(axis.categorical ? "categorical" : "numeric"));
      // `PyTuple_Pack` adds its own references, so `kind` and `values` still drop theirs at the
      // end of the iteration.
      PyObject* pair = PyTuple_Pack(2, kind.get(), values.get());
      if (pair == nullptr) throw Raised{};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

PyObject* shape_values(PyObject* self, void*) {
  return guard([&] {
    const TermShape& shape = shape_of(self);
    // `on_grid` takes its vector by value, so this copies the grid and writes to the returned
    // array leave the shape unchanged.
    return on_grid(shape.values, shape).release();
  });
}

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
    // `at` throws if the index lies outside `values` instead of reading past the end.
    return PyFloat_FromDouble(shape.values.at(shape.cell(point)));
  });
}

PyObject* shape_functions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"shape_functions", {"booster"}};
    const auto [booster_arg] = parameters.bind(args, nargs, kwnames);
    // The explicit return type keeps this a reference; a deduced one would copy the shared
    // pointer.
    const SharedModel& model = argument("booster", [&]() -> const SharedModel& { return booster_model(booster_arg); });
    auto [shapes, intercept] = lorvane::ebm::shape_functions(*model);
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(shapes.size())));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), wrap_shape(std::move(shapes[i])).release());
    }
    Ref value = Ref::checked(PyFloat_FromDouble(intercept));
    PyObject* result = PyTuple_Pack(2, value.get(), list.get());
    if (result == nullptr) throw Raised{};
    return result;
  });
}

// Erases the function's signature, so the method flags alone tell the interpreter how to call it.
// Entries built with this must carry `METH_FASTCALL | METH_KEYWORDS` to match the four-parameter
// functions here.
template <class Function>
PyCFunction fastcall(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef shape_methods[] = {
    {"cell", fastcall(shape_cell), METH_FASTCALL | METH_KEYWORDS,
     "cell($self, x)\n--\n\nThe flat index into `values` of the cell holding `x`."},
    {"value", fastcall(shape_value), METH_FASTCALL | METH_KEYWORDS, "value($self, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef shape_getset[] = {
    {"features", shape_features, nullptr, nullptr, nullptr},
    {"axes", shape_axes, nullptr, const_cast<char*>("Every axis as `(\"numeric\", edges)` or `(\"categorical\", codes)`."),
     nullptr},
    {"values", shape_values, nullptr,
     const_cast<char*>("The values on the grid, one array axis per feature (missing cell\nlast along each)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot shape_slots[] = {
    {Py_tp_doc, const_cast<char*>("One term's shape function.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<TermShape>)},
    {Py_tp_methods, shape_methods},
    {Py_tp_getset, shape_getset},
    {0, nullptr},
};

// Python code cannot construct this type; instances come from `wrap_shape`.
PyType_Spec shape_spec = {
    "lorvane._lorvane.TermShape",
    sizeof(Object<TermShape>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    shape_slots,
};

// Needs static storage, because a Python function object keeps a pointer to its definition.
PyMethodDef shape_functions_method = {
    "shape_functions", fastcall(shape_functions), METH_FASTCALL | METH_KEYWORDS,
    "shape_functions(booster)\n--\n\nThe intercept and every term's shape function of the EBM `booster`."};

}  // namespace

PyTypeObject* term_shape_type() { return heap_type(term_shape_cell, shape_spec); }
PyMethodDef* shape_functions_definition() { return &shape_functions_method; }

}  // namespace lorvane::py
