/*
 * Exposes the core's ordered target encoder and its fitted result to Python as two heap types.
 * Python settings become an immutable encoder object, whose fit yields a tuple of an encoded
 * matrix and a second object, and that object later encodes other matrices or single codes. Entry
 * points run inside `guard`, which turns C++ exceptions into Python ones. The matrix work follows
 * one order: convert arguments while attached, compute inside a `Detached` scope, then build the
 * Python results once attached again.
 */
#include "core/target_stats.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/codec.h"
#include "core/data.h"
#include "data/target_stats.h"
#include "core/errors.h"
#include "json/messages.h"

namespace lorvane::py {

namespace {

using data::FittedTargetEncoder;
using data::OrderedTargetEncoder;

Once ordered_cell;
Once fitted_cell;

// The match is exact and case-sensitive, so "Binary" is refused just as an unknown word is.
data::TargetKind target_kind(std::string_view target) {
  if (target == "regression") return data::TargetKind::Regression;
  if (target == "binary") return data::TargetKind::Binary;
  throw refuse("target must be \"regression\" or \"binary\", got " + json::quoted(target));
}

PyObject* ordered_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    // No setting may be given by position and all five are required, matching the `*` and the
    // missing defaults in the type's doc signature.
    static const Parameters<5> parameters{
        "OrderedTargetEncoder", {"prior_weight", "prior", "permutations", "seed", "target"}, 0, 5};
    const auto [prior_weight, prior, permutations, seed, target] = parameters.bind(args, kwargs);
    data::OrderedTargetEncoderBuilder builder;
    builder.prior_weight = argument("prior_weight", [&] { return to_f64(prior_weight); });
    // None becomes an empty optional, which keeps "no prior given" distinct from a prior of 0.0.
    // The lambda spells out its return type because its two returns differ in type.
    builder.prior = argument("prior", [&]() -> std::optional<double> {
      if (prior == Py_None) return std::nullopt;
      return to_f64(prior);
    });
    builder.permutations = argument("permutations", [&] { return to_u64(permutations); });
    builder.seed = argument("seed", [&] { return to_u64(seed); });
    builder.target = target_kind(argument("target", [&] { return to_text(target); }));
    // `build()` runs before `make_object` allocates, so settings it rejects by throwing leave no
    // half-made Python object behind.
    return make_object(type, builder.build()).release();
  });
}

PyObject* ordered_fit_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("encoding targets", [&] {
    static const Parameters<3> parameters{"fit_transform", {"data", "columns", "label"}, 3, 2};
    const auto [data_arg, columns_arg, label_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& matrix = data_argument(data_arg);
    const std::vector<std::size_t> columns = argument("columns", [&] { return index_list(columns_arg); });
    std::optional<std::span<const float>> labels;
    // A label left out arrives as nullptr and an explicit None as `Py_None`; both leave `labels`
    // empty, which selects the fit on the matrix's own labels.
    if (label_arg != nullptr && label_arg != Py_None) {
      PyArrayObject* array = argument("label", [&] { return as_array<float>(label_arg, kAnyDimensions); });
      labels = row_major<float>(array, "label");
    }
    const OrderedTargetEncoder& encoder = value_of<OrderedTargetEncoder>(self);
    // Declared outside the detached block and filled inside it, so the result outlives the scope
    // that computes it.
    std::optional<data::TargetStatsFit> fit;
    {
      // An exception thrown in this block passes through the destructor of `detached`, which takes
      // the interpreter back before `guard` has to set a Python error. The matrix and the encoder
      // live inside Python objects that the caller keeps referenced during the call.
      Detached detached;
      if (labels) {
        // Only the element count is compared: for a matrix of 100 rows, 100 labels pass and 99
        // throw.
        if (labels->size() != matrix.n_rows())
          throw LorvaneError::dimension_mismatch("target statistics labels", matrix.n_rows(), labels->size());
        // Checked and fitted from one copy: the caller's array may change meanwhile.
        const std::vector<float> kept(labels->begin(), labels->end());
        // One NaN or infinity rejects the whole call before any fitting starts.
        for (const float label : kept)
          if (!std::isfinite(label))
            throw LorvaneError::invalid_data("labels", "ordered target statistics need finite labels");
        fit.emplace(encoder.fit_labels(matrix, columns, kept));
      } else {
        fit.emplace(encoder.fit_transform(matrix, columns));
      }
    }
    Ref encoded = wrap_dmatrix(std::move(fit->encoded));
    PyTypeObject* fitted_type = fitted_target_encoder_type();
    // A null type means its creation failed with the Python exception already set, which `Raised`
    // carries out to `guard`.
    if (fitted_type == nullptr) throw Raised{};
    Ref fitted = make_object(fitted_type, std::move(fit->fitted));
    // The tuple takes references of its own, so both `Ref`s still drop theirs on return. If
    // packing fails, its nullptr is returned with the exception set.
    return PyTuple_Pack(2, encoded.get(), fitted.get());
  });
}

PyObject* fitted_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("encoding targets", [&] {
    static const Parameters<1> parameters{"transform", {"data"}};
    const auto [data_arg] = parameters.bind(args, nargs, kwnames);
    const data::DMatrix& matrix = data_argument(data_arg);
    const FittedTargetEncoder& fitted = value_of<FittedTargetEncoder>(self);
    std::optional<data::DMatrix> encoded;
    {
      Detached detached;
      encoded.emplace(fitted.transform(matrix));
    }
    return wrap_dmatrix(std::move(*encoded)).release();
  });
}

PyObject* fitted_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Parameters<2> parameters{"encode", {"column", "code"}};
    const auto [column_arg, code_arg] = parameters.bind(args, nargs, kwnames);
    const std::uint64_t column = argument("column", [&] { return to_u64(column_arg); });
    const std::uint32_t code = argument("code", [&] {
      const std::uint64_t value = to_u64(code_arg);
      // Checked before narrowing: 4294967295 is accepted, while 4294967296 raises OverflowError
      // instead of wrapping round to code 0.
      if (value > UINT32_MAX)
        throw PendingError(PyExc_OverflowError, std::to_string(value) + " does not fit in 32 bits");
      return static_cast<std::uint32_t>(value);
    });
    const std::optional<float> encoding = value_of<FittedTargetEncoder>(self).encode(column, code);
    if (!encoding) Py_RETURN_NONE;
    return PyFloat_FromDouble(*encoding);
  });
}

PyObject* fitted_prior(PyObject* self, void*) {
  return guard([&] { return PyFloat_FromDouble(value_of<FittedTargetEncoder>(self).prior); });
}

PyObject* fitted_columns(PyObject* self, void*) {
  return guard("listing the encoded columns", [&] {
    Ref columns = Ref::checked(PyList_New(0));
    // `PyList_Append` adds its own reference, and the temporary `Ref` drops the one from creation
    // at the end of the statement. If an append fails, `columns` releases the partial list.
    for (const data::ColumnEncoding& encoding : value_of<FittedTargetEncoder>(self).columns)
      check(PyList_Append(columns.get(), Ref::checked(PyLong_FromSize_t(encoding.column)).get()));
    return columns.release();
  });
}

// The functions take four arguments where `PyCFunction` takes two, so the cast goes through `void
// (*)()` to avoid a compiler warning. The flags must stay in step with the real signature, since
// the interpreter picks its calling form from them.
PyMethodDef ordered_methods[] = {
    {"fit_transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ordered_fit_transform)),
     METH_FASTCALL | METH_KEYWORDS,
     "fit_transform($self, data, columns, label=None)\n--\n\nFits on `data`'s labels (or `label`, one per row) and "
     "encodes\n`columns`; returns the encoded matrix and the fitted statistics."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ordered_slots[] = {
    {Py_tp_doc, const_cast<char*>("OrderedTargetEncoder(*, prior_weight, prior, permutations, seed, target)\n--\n\n"
                                  "An unfitted ordered target-statistics encoder.")},
    {Py_tp_new, reinterpret_cast<void*>(ordered_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<OrderedTargetEncoder>)},
    {Py_tp_methods, ordered_methods},
    {0, nullptr},
};

// The size, the `destroy_object` slot and the value given to `make_object` must all name the same
// C++ type, or the held value would be misread or wrongly destroyed. Without
// `Py_TPFLAGS_BASETYPE`, Python code cannot subclass the type.
PyType_Spec ordered_spec = {
    "lorvane._lorvane.OrderedTargetEncoder",
    sizeof(Object<OrderedTargetEncoder>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ordered_slots,
};

PyMethodDef fitted_methods[] = {
    {"transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fitted_transform)),
     METH_FASTCALL | METH_KEYWORDS,
     "transform($self, data)\n--\n\n`data` with the encoded columns replaced by their statistics."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fitted_encode)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode($self, column, code)\n--\n\nThe encoding of category `code` in `column`, or `None` when `column`\n"
     "is not encoded."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef fitted_getset[] = {
    {"prior", fitted_prior, nullptr, "The statistic of codes the fit never saw.", nullptr},
    {"columns", fitted_columns, nullptr, "The encoded column indices, in the encoder's order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fitted_slots[] = {
    {Py_tp_doc, const_cast<char*>("Fitted ordered target statistics over a whole training matrix.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<FittedTargetEncoder>)},
    {Py_tp_methods, fitted_methods},
    {Py_tp_getset, fitted_getset},
    {0, nullptr},
};

// Calling this type from Python raises TypeError. `ordered_fit_transform` still creates instances,
// because `make_object` goes straight to `tp_alloc`.
PyType_Spec fitted_spec = {
    "lorvane._lorvane.FittedTargetEncoder",
    sizeof(Object<FittedTargetEncoder>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fitted_slots,
};

}  // namespace

// Both functions return a borrowed reference kept alive by its cell, or nullptr with an exception
// set, which callers have to check.
PyTypeObject* ordered_target_encoder_type() { return heap_type(ordered_cell, ordered_spec); }
PyTypeObject* fitted_target_encoder_type() { return heap_type(fitted_cell, fitted_spec); }

}  // namespace lorvane::py
