/*
 * Translates parameter values from Python to JSON and back, each direction by recursion over
 * nested containers. On the way in, `to_value` picks a branch by the object's Python type, hands
 * integers and sequences to helpers, and retries an object of another type on the result of its
 * `tolist`. On the way out, `to_python` switches on the JSON kind and builds new containers from
 * the bottom up. A Python error already set travels as `Raised`, while values refused here get a
 * message that names the parameter.
 */
#include "core/value.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.h"
#include "core/errors.h"
#include "json/release.h"
#include "text.h"

namespace lorvane::py {

namespace {

// Bounds the recursion of nested lists (and of `tolist` results), which a
// self-containing list would otherwise make endless: RecursionError instead.
class RecursionGuard {
 public:
  RecursionGuard() {
    // Throwing from the constructor means the destructor never runs, so a refused entry is not
    // matched by a leave.
    if (Py_EnterRecursiveCall(" while converting a parameter value") != 0) throw Raised{};
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Nonnegative integers are stored unsigned and negative ones signed, so the range runs from -2^63
// to 2^64 - 1. For example, 2^63 overflows the signed read but fits the unsigned one, while 2^64
// fails both and is refused.
json::Json integer_value(std::string_view name, PyObject* object) {
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is also a legitimate value, and an overflow returns it without setting an exception, so
  // only a pending error tells a failure.
  if (signed_value == -1 && PyErr_Occurred()) throw Raised{};
  if (overflow == 0) {
    if (signed_value < 0) return json::Json(static_cast<std::int64_t>(signed_value));
    return json::Json(static_cast<std::uint64_t>(signed_value));
  }
  if (overflow > 0) {
    const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
    if (!(unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
      return json::Json(static_cast<std::uint64_t>(unsigned_value));
    // The failed unsigned read left an `OverflowError` set, and `PyObject_Str` must not be called
    // with an exception pending.
    PyErr_Clear();
  }
  Ref digits = Ref::checked(PyObject_Str(object));
  const char* text = PyUnicode_AsUTF8(digits.get());
  if (text == nullptr) throw Raised{};
  throw refuse("parameter `" + std::string(name) + "`: " + text + " does not fit in 64 bits");
}

// A list or a tuple, read from a snapshot (a `tolist` met on the way may
// change the list).
// Each item gets its room before it is converted, so that a failed growth
// never drops a converted item whole (see json/release.h).
json::Json array_value(std::string_view name, PyObject* sequence) {
  Ref items = items_of(sequence, "expected a list");
  json::Json array = json::Json::array();
  const json::OnUnwind released([&] { json::release(array); });
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(items.get()); i < n; ++i) {
    json::Json& slot = array.emplace_back();
    // `slot` stays valid during the recursion because this array grows again only on the next
    // pass.
    slot = to_value(name, PyTuple_GET_ITEM(items.get(), i));
  }
  return array;
}

}  // namespace

json::Json to_value(std::string_view name, PyObject* object) {
  RecursionGuard guard;
  if (object == Py_None) return json::Json(nullptr);
  // Must come before the integer test: `bool` is a subclass of `int`, so True would otherwise
  // become 1.
  if (PyBool_Check(object)) return json::Json(object == Py_True);
  if (PyLong_Check(object)) return integer_value(name, object);
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw Raised{};
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(value))
      throw refuse("parameter `" + std::string(name) + "` must be finite, got " + format_f64(value));
    return json::Json(value);
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) throw Raised{};
    return json::Json(std::string(text, static_cast<std::size_t>(size)));
  }
  if (PyList_Check(object) || PyTuple_Check(object)) return array_value(name, object);
  Ref tolist = Ref::steal(PyObject_GetAttrString(object, "tolist"));
  if (!tolist) {
    // Only a missing `tolist` means an unsupported type; any other error from the lookup reaches
    // the user unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
    PyErr_Clear();
  } else {
    Ref plain = Ref::checked(PyObject_CallNoArgs(tolist.get()));
    // An object whose `tolist` returns itself would make no progress, so it falls through to the
    // type error.
    if (plain.get() != object) return to_value(name, plain.get());
  }
  throw type_error("parameter `" + std::string(name) + "` has unsupported type " + type_name(Py_TYPE(object)));
}

Ref to_python(json::Json&& value) {
  const json::Owned owned(std::move(value));
  return to_python(*owned);
}

Ref to_python(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null:
      return Ref::borrow(Py_None);
    case json::Json::value_t::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case json::Json::value_t::number_unsigned:
      return Ref::checked(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case json::Json::value_t::number_integer:
      return Ref::checked(PyLong_FromLongLong(value.get<std::int64_t>()));
    case json::Json::value_t::number_float:
      return Ref::checked(PyFloat_FromDouble(value.get<double>()));
    case json::Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      return Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case json::Json::value_t::array: {
      Ref list = Ref::checked(PyList_New(0));
      // `PyList_Append` takes its own reference, so the temporary may release its own afterwards.
      for (const json::Json& item : value) check(PyList_Append(list.get(), to_python(item).get()));
      return list;
    }
    case json::Json::value_t::object: {
      // The value model orders object keys by their bytes, whatever order they
      // were inserted in.
      std::vector<std::pair<const std::string*, const json::Json*>> entries;
      entries.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
      // Python dicts keep insertion order, so sorting first fixes the order the user sees: "Z"
      // (0x5A) comes before "a" (0x61).
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      Ref dict = Ref::checked(PyDict_New());
      for (const auto& [key, item] : entries) {
        Ref python_key =
            Ref::checked(PyUnicode_DecodeUTF8(key->data(), static_cast<Py_ssize_t>(key->size()), nullptr));
        check(PyDict_SetItem(dict.get(), python_key.get(), to_python(*item).get()));
      }
      return dict;
    }
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      break;
  }
  throw InternalError("a JSON value of a kind outside the value model");
}

}  // namespace lorvane::py
