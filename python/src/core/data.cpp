/*
 * Exposes an immutable core matrix to Python: static builders take caller arrays, methods make
 * changed copies, and read-only attributes copy metadata out. The builders work in a fixed order:
 * parse and type-check the arguments, take references to the arrays, run the core work detached
 * from the interpreter, then wrap the result once attached again. Work on Python objects must stay
 * outside the detached part. Other classes enter and leave through dmatrix_of and wrap_dmatrix,
 * which use the same heap type.
 */
#include "core/data.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/codec.h"
#include "core/errors.h"
#include "core/info.h"
#include "text.h"

namespace lorvane::py {

namespace {

using data::DMatrix;

Once dmatrix_cell;

// No type check here: the interpreter's method and attribute descriptors have already refused any
// other type of `self`.
const DMatrix& self_matrix(PyObject* self) { return value_of<DMatrix>(self); }

// Core work on a matrix with the interpreter detached; `work` touches no
// Python object.
template <class Work>
Ref detached_dmatrix(Work&& work) {
  // Empty until the work is done, so the matrix can be made inside the detached scope and outlive
  // it. That scope has to close first, because wrap_dmatrix creates a Python object.
  std::optional<DMatrix> result;
  {
    Detached detached;
    result.emplace(work());
  }
  return wrap_dmatrix(std::move(*result));
}

PyObject* dmatrix_dense(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("building a DMatrix", [&] {
    static const Parameters<3> parameters{"dense", {"data", "missing", "info"}};
    const auto [data_arg, missing_arg, info_arg] = parameters.bind(args, nargs, kwnames);
    PyArrayObject* array = argument("data", [&] { return as_array<float>(data_arg, 2); });
    const float missing = argument("missing", [&] {
      const double value = PyFloat_AsDouble(missing_arg);
      if (value == -1.0 && PyErr_Occurred()) throw Raised{};
      // Narrowed to the element type of the data: 0.1 as a double equals no float32, but its
      // float32 rounding matches a stored 0.1.
      return static_cast<float>(value);
    });
    const Info info = read_info(info_arg);
    // The reference in `data` lasts until this lambda returns, so the core can read the array
    // detached even if the caller's last other reference goes.
    const HeldArray<float> data = hold_row_major<float>(array, "data");
    const InfoSlices slices = info.slices();
    return detached_dmatrix([&] {
             return slices.apply(DMatrix::from_dense_with_missing(data.values, data.shape[0], data.shape[1], missing));
           })
        .release();
  });
}

// Borrowed pointers in tuple order. The caller's tuple keeps the arrays alive until hold_row_major
// takes references.
struct CsrArrays {
  PyArrayObject* indptr;
  PyArrayObject* indices;
  PyArrayObject* values;
};

// Accepts a tuple of exactly three entries; a list is refused even with the right arrays in it.
CsrArrays csr_arrays(PyObject* object) {
  if (!PyTuple_Check(object))
    throw type_error("expected a tuple (indptr, indices, values), got " + type_name(Py_TYPE(object)));
  if (PyTuple_GET_SIZE(object) != 3)
    throw value_error("expected tuple of length 3, but got tuple of length " +
                      std::to_string(PyTuple_GET_SIZE(object)));
  return {as_array<std::int64_t>(PyTuple_GET_ITEM(object, 0), 1),
          as_array<std::int64_t>(PyTuple_GET_ITEM(object, 1), 1), as_array<float>(PyTuple_GET_ITEM(object, 2), 1)};
}

PyObject* dmatrix_csr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("building a DMatrix", [&] {
    static const Parameters<3> parameters{"csr", {"csr", "n_cols", "info"}};
    const auto [csr_arg, n_cols_arg, info_arg] = parameters.bind(args, nargs, kwnames);
    const CsrArrays arrays = argument("csr", [&] { return csr_arrays(csr_arg); });
    const std::uint64_t n_cols = argument("n_cols", [&] { return to_u64(n_cols_arg); });
    const Info info = read_info(info_arg);
    const auto indptr = hold_row_major<std::int64_t>(arrays.indptr, "indptr");
    const auto indices = hold_row_major<std::int64_t>(arrays.indices, "indices");
    const auto values = hold_row_major<float>(arrays.values, "values");
    const InfoSlices slices = info.slices();
    return detached_dmatrix([&] {
             return slices.apply(DMatrix::from_signed_csr(indptr.values, indices.values, values.values, n_cols));
           })
        .release();
  });
}

PyObject* dmatrix_with_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("building a DMatrix", [&] {
    static const Parameters<1> parameters{"with_info", {"info"}};
    const auto [info_arg] = parameters.bind(args, nargs, kwnames);
    const Info info = read_info(info_arg);
    const InfoSlices slices = info.slices();
    const DMatrix& matrix = self_matrix(self);
    // The clone is made first and `info` is applied to it, so the matrix behind `self` keeps its
    // fields. `matrix` stays valid while detached because the caller of the method holds `self`.
    return detached_dmatrix([&] { return slices.apply(matrix.clone()); }).release();
  });
}

// Copies the indices into a vector of its own while checking them, then lets the core select from
// that copy. Order and repeats pass through: [2, 0, 2] reaches the core unchanged for a matrix of
// 3 rows.
PyObject* dmatrix_select_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("building a DMatrix", [&] {
    static const Parameters<1> parameters{"select_rows", {"rows"}};
    const auto [rows_arg] = parameters.bind(args, nargs, kwnames);
    PyArrayObject* array = argument("rows", [&] { return as_array<std::int64_t>(rows_arg, 1); });
    const auto given = hold_row_major<std::int64_t>(array, "rows");
    const DMatrix& matrix = self_matrix(self);
    std::vector<std::size_t> rows(given.values.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t row = given.values[i];  // read once: the caller's array may change meanwhile
      // Negative indices are refused, not counted from the end as in NumPy: with 5 rows only 0 to
      // 4 pass. Testing the sign first lets the unsigned comparison see the true value.
      if (row < 0 || static_cast<std::uint64_t>(row) >= matrix.n_rows())
        throw refuse(format("row index {} is out of range for {} rows", row, matrix.n_rows()));
      rows[i] = static_cast<std::size_t>(row);
    }
    return detached_dmatrix([&] { return matrix.select_rows(rows); }).release();
  });
}

// A copy of per-row (or per-column) values, shaped (count) or (count, width).
Ref shaped_copy(const std::vector<float>& values, std::size_t count) {
  // The width is a quotient: 6 values for 3 rows become (3, 2), and 3 values become (3). Testing
  // `count` first avoids a division by zero. A length that `count` does not divide, such as 7 for
  // 3, gives the product 6 and is refused by to_numpy_raw.
  if (count == 0 || values.size() / count == 1) return to_numpy(values, {values.size()});
  return to_numpy(values, {count, values.size() / count});
}

PyObject* optional_array(const std::optional<std::vector<float>>& values, std::size_t count) {
  if (!values) Py_RETURN_NONE;
  return shaped_copy(*values, count).release();
}

PyObject* get_num_row(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_matrix(self).n_rows()); });
}

PyObject* get_num_col(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(self_matrix(self).n_cols()); });
}

PyObject* get_label(PyObject* self, void*) {
  return guard("copying the labels", [&]() -> PyObject* {
    const DMatrix& matrix = self_matrix(self);
    if (!matrix.labels()) Py_RETURN_NONE;
    if (matrix.n_targets() == 1) return to_numpy(*matrix.labels(), {matrix.labels()->size()}).release();
    // The column count comes from n_targets, not from a quotient as in shaped_copy, so empty
    // labels with no rows and 3 targets keep the shape (0, 3). `to_numpy` takes its vector by
    // value, so Python gets a copy it may write to.
    return to_numpy(*matrix.labels(), {matrix.n_rows(), matrix.n_targets()}).release();
  });
}

PyObject* get_weight(PyObject* self, void*) {
  return guard("copying the weights",
               [&] { return optional_array(self_matrix(self).weights(), self_matrix(self).n_rows()); });
}

PyObject* get_base_margin(PyObject* self, void*) {
  return guard("copying the base margins",
               [&] { return optional_array(self_matrix(self).base_margin(), self_matrix(self).n_rows()); });
}

PyObject* get_label_lower_bound(PyObject* self, void*) {
  return guard("copying the label bounds", [&]() -> PyObject* {
    const DMatrix& matrix = self_matrix(self);
    if (!matrix.label_bounds()) Py_RETURN_NONE;
    return shaped_copy(matrix.label_bounds()->lower, matrix.n_rows()).release();
  });
}

PyObject* get_label_upper_bound(PyObject* self, void*) {
  return guard("copying the label bounds", [&]() -> PyObject* {
    const DMatrix& matrix = self_matrix(self);
    if (!matrix.label_bounds()) Py_RETURN_NONE;
    return shaped_copy(matrix.label_bounds()->upper, matrix.n_rows()).release();
  });
}

// One weight per column, hence the count is n_cols where the per-row getters pass n_rows.
PyObject* get_feature_weights(PyObject* self, void*) {
  return guard("copying the feature weights",
               [&] { return optional_array(self_matrix(self).feature_weights(), self_matrix(self).n_cols()); });
}

// Returns sizes, not offsets: ranges covering rows 0 to 2 and 3 to 4 give [3, 2].
PyObject* get_group(PyObject* self, void*) {
  return guard("listing the groups", [&]() -> PyObject* {
    const auto& groups = self_matrix(self).groups();
    if (!groups) Py_RETURN_NONE;
    Ref sizes = Ref::checked(PyList_New(0));
    for (const data::GroupRange range : groups->iter_ranges())
      check(PyList_Append(sizes.get(), Ref::checked(PyLong_FromSize_t(range.size())).get()));
    return sizes.release();
  });
}

PyObject* get_categorical(PyObject* self, void*) {
  return guard("listing the categorical features", [&] {
    const auto types = self_matrix(self).feature_types();
    Ref columns = Ref::checked(PyList_New(0));
    // The types are indexed by column: {0, 1, 1} lists [1, 2], and no types give an empty list
    // rather than None.
    for (std::size_t column = 0; column < types.size(); ++column)
      if (types[column] == 1) check(PyList_Append(columns.get(), Ref::checked(PyLong_FromSize_t(column)).get()));
    return columns.release();
  });
}

// The casts give the fast-call functions the table's pointer type, and the flags tell the
// interpreter their real signature, so a function and its flags must change together. The text
// before `--` is what Python shows as the signature and has to agree with the function's
// Parameters.
PyMethodDef dmatrix_methods[] = {
    {"dense", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dmatrix_dense)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "dense(data, missing, info)\n--\n\nA dense matrix from a C-contiguous `(rows, features)` array, where\n"
     "values equal to `missing` (any NaN when `missing` is NaN) are absent."},
    {"csr", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dmatrix_csr)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "csr(csr, n_cols, info)\n--\n\nA sparse matrix from CSR arrays; absent entries are missing.\n"
     "`csr` is `(indptr, indices, values)`: 1-D C-contiguous arrays of int64,\n"
     "int64 and float32. Any other type raises `TypeError`, SciPy's int32\n"
     "`indptr` and `indices` too (arrays are never converted)."},
    {"with_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dmatrix_with_info)),
     METH_FASTCALL | METH_KEYWORDS, "with_info($self, info)\n--\n\nA copy with the fields present in `info` replaced."},
    {"select_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dmatrix_select_rows)),
     METH_FASTCALL | METH_KEYWORDS,
     "select_rows($self, rows)\n--\n\nThe rows `rows`, in that order, with their metadata (query groups\n"
     "only when `rows` lists whole groups, each in row order)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only: assigning to one raises AttributeError. The
// array getters copy on each access, so a change to a returned array does not reach the matrix.
PyGetSetDef dmatrix_getset[] = {
    {"num_row", get_num_row, nullptr, "The number of rows.", nullptr},
    {"num_col", get_num_col, nullptr, "The number of columns.", nullptr},
    {"label", get_label, nullptr, "Labels, (rows) or (rows, targets), if any.", nullptr},
    {"weight", get_weight, nullptr, "Per-row weights, if any.", nullptr},
    {"base_margin", get_base_margin, nullptr, "Base margins, if any.", nullptr},
    {"label_lower_bound", get_label_lower_bound, nullptr, "Lower label bounds, if any.", nullptr},
    {"label_upper_bound", get_label_upper_bound, nullptr, "Upper label bounds, if any.", nullptr},
    {"feature_weights", get_feature_weights, nullptr, "Per-column feature weights, if any.", nullptr},
    {"group", get_group, nullptr, "Query-group sizes, if any.", nullptr},
    {"categorical", get_categorical, nullptr, "Indices of the categorical columns.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dmatrix_slots[] = {
    {Py_tp_doc, const_cast<char*>("An immutable lorvane dataset: features plus labels, weights, margins,\n"
                                  "groups and feature types. Build a changed copy with `with_info`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<DMatrix>)},
    {Py_tp_methods, dmatrix_methods},
    {Py_tp_getset, dmatrix_getset},
    {0, nullptr},
};

// Python code cannot call the type, subclass it or set attributes on it, so instances come from
// wrap_dmatrix with their matrix in place. self_matrix relies on this when it reads the value
// without further checks.
PyType_Spec dmatrix_spec = {
    "lorvane._lorvane.DMatrix",
    sizeof(Object<DMatrix>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    dmatrix_slots,
};

}  // namespace

PyTypeObject* dmatrix_type() { return heap_type(dmatrix_cell, dmatrix_spec); }

Ref wrap_dmatrix(DMatrix matrix) {
  PyTypeObject* type = dmatrix_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::move(matrix));
}

const DMatrix& dmatrix_of(PyObject* object) {
  PyTypeObject* type = dmatrix_type();
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type))
    throw type_error("expected DMatrix, got " + type_name(Py_TYPE(object)));
  return value_of<DMatrix>(object);
}

const DMatrix& data_argument(PyObject* object, std::string_view name) {
  // The explicit return type matters: without it the lambda would return by value instead of a
  // reference to the matrix inside `object`.
  return argument(name, [&]() -> const DMatrix& { return dmatrix_of(object); });
}

}  // namespace lorvane::py
