#include "core/args.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/codec.h"
#include "core/errors.h"
#include "nearest_name.h"

namespace lorvane::py {

namespace {

[[noreturn]] void fail(std::string message) { throw type_error(std::move(message)); }

std::string call_name(const ParameterList& parameters) { return std::string(parameters.function) + "()"; }

void bind_positional(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  if (given > parameters.max_positional) {
    if (parameters.max_positional == 0) fail(call_name(parameters) + " takes no positional arguments");
    fail(call_name(parameters) + " takes " + std::to_string(parameters.max_positional) + " positional argument" +
         (parameters.max_positional == 1 ? "" : "s") + " but " + std::to_string(given) +
         (given == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
}

void bind_keyword(const ParameterList& parameters, PyObject* key, PyObject* value, PyObject** out) {
  for (std::size_t i = 0; i < parameters.count; ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, parameters.names[i]) == 0) {
      if (out[i] != nullptr)
        fail(call_name(parameters) + " got multiple values for argument '" + parameters.names[i] + "'");
      out[i] = value;
      return;
    }
  }
  const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
  if (text == nullptr) {
    // A str with a lone surrogate has no UTF-8 form.
    if (PyUnicode_Check(key)) clear_expected({PyExc_UnicodeEncodeError});
    fail(call_name(parameters) + " keywords must be strings");
  }
  fail(call_name(parameters) + " got an unexpected keyword argument '" + text + "'");
}

void check_required(const ParameterList& parameters, PyObject** out) {
  for (std::size_t i = 0; i < parameters.required; ++i) {
    if (out[i] != nullptr) continue;
    const char* kind = i < parameters.max_positional ? "argument" : "keyword-only argument";
    fail(call_name(parameters) + " missing required " + kind + " '" + parameters.names[i] + "'");
  }
}

}  // namespace

void bind_fastcall(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) {
  nargs = PyVectorcall_NARGS(nargs);
  bind_positional(parameters, args, nargs, out);
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k)
      bind_keyword(parameters, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
  }
  check_required(parameters, out);
}

void bind_tuple(const ParameterList& parameters, PyObject* args, PyObject* kwargs, PyObject** out) {
  bind_positional(parameters, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) bind_keyword(parameters, key, value, out);
  }
  check_required(parameters, out);
}

Ref mapping_item(PyObject* mapping, PyObject* key, bool required) {
  Ref value = Ref::steal(PyObject_GetItem(mapping, key));
  if (!value) {
    if (required || !PyErr_ExceptionMatches(PyExc_KeyError)) throw Raised{};
    PyErr_Clear();
  }
  return value;
}

namespace {

// The keys `mapping` lists, as a tuple this call owns: the caller's dict, or
// whatever `keys()` hands out, may change while they are checked (by `repr`
// of a key, or by another thread on the free-threaded build). An empty `Ref`
// when the mapping cannot list its keys.
Ref listed_keys(PyObject* mapping) {
  constexpr const char* kMessage = "keys() must return an iterable";
  // A dict (a subclass too) lists the keys it holds, copied under its lock,
  // with no Python code run; a subclass's own `keys()` is not called.
  if (PyDict_Check(mapping)) return items_of(Ref::checked(PyDict_Keys(mapping)).get(), kMessage);
  Ref method = Ref::steal(PyObject_GetAttrString(mapping, "keys"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
    PyErr_Clear();
    return Ref();
  }
  if (!PyCallable_Check(method.get())) return Ref();
  return items_of(Ref::checked(PyObject_CallNoArgs(method.get())).get(), kMessage);
}

std::string repr_text(PyObject* object) {
  Ref repr = Ref::checked(PyObject_Repr(object));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (text == nullptr) throw Raised{};
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

void refuse_unknown_keys(PyObject* mapping, std::span<const char* const> keys, std::string_view record,
                         std::span<const KeyAlias> aliases) {
  Ref listed = listed_keys(mapping);
  if (!listed) return;
  const std::string kind = std::string(record) + " field";
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(listed.get()); i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(listed.get(), i);
    const char* text = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(key)) {
      text = PyUnicode_AsUTF8AndSize(key, &size);
      // A str with a lone surrogate has no UTF-8 form: no key of the table.
      if (text == nullptr) clear_expected({PyExc_UnicodeEncodeError});
    }
    if (text == nullptr) {
      const char* why = PyUnicode_Check(key) ? "" : " (field names are str)";
      throw type_error("unknown " + kind + " " + repr_text(key) + why);
    }
    const std::string_view name(text, static_cast<std::size_t>(size));
    if (std::ranges::any_of(keys, [&](const char* candidate) { return name == candidate; })) continue;
    NearestName nearest(name);
    for (const char* candidate : keys) nearest.consider(candidate);
    for (const KeyAlias& alias : aliases) nearest.consider(alias.name);
    std::optional<std::string_view> suggestion = nearest.suggestion();
    for (const KeyAlias& alias : aliases) {
      if (suggestion != alias.name) continue;
      suggestion = alias.key;
      break;
    }
    throw type_error(LorvaneError::unknown_name(kind, std::string(name), suggestion).display());
  }
}

double to_f64(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw Raised{};
  return value;
}

std::uint64_t to_u64(PyObject* object) {
  Ref index = Ref::checked(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
  return value;
}

bool to_bool(PyObject* object) {
  if (!PyBool_Check(object)) throw type_error("expected bool, got " + type_name(Py_TYPE(object)));
  return object == Py_True;
}

std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) throw type_error("expected str, got " + type_name(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw Raised{};
  return std::string(text, static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> bytes_view(PyObject* object) {
  if (!PyBytes_Check(object)) throw type_error("expected bytes, got " + type_name(Py_TYPE(object)));
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
}

std::vector<std::size_t> index_list(PyObject* object) {
  if (PyUnicode_Check(object)) throw type_error("expected a sequence of integers, got str");
  // An array is read item by item like any sequence, so it must be 1-D with
  // integer items (or Python objects); anything else is refused by its element
  // type, not by the first item that fails to convert.
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int type = PyArray_TYPE(array);
    if (PyArray_NDIM(array) != 1 || !(PyTypeNum_ISINTEGER(type) || type == NPY_OBJECT))
      throw type_error("expected a sequence of integers, got " + describe_array(array));
  }
  if (!PySequence_Check(object))
    throw type_error("expected a sequence of integers, got " + type_name(Py_TYPE(object)));
  return read_each(object, "expected a sequence of integers", [&](PyObject* item) {
    // Python reads a bool as 0 or 1, so a mask would pass for indices: refused
    // as an array of bools is.
    if (PyBool_Check(item) || PyArray_IsScalar(item, Bool))
      throw type_error("expected a sequence of integers, got " + type_name(Py_TYPE(object)) + " holding " +
                       type_name(Py_TYPE(item)));
    return static_cast<std::size_t>(to_u64(item));
  });
}

Ref items_of(PyObject* object, const char* message) {
  // A list or tuple comes back as itself, anything else as a new list.
  Ref items = Ref::checked(PySequence_Fast(object, message));
  if (PyTuple_Check(items.get())) return items;
  // Copied at once: under the list's own lock on the free-threaded build.
  return Ref::checked(PyList_AsTuple(items.get()));
}

}  // namespace lorvane::py
