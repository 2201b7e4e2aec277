// Binding call arguments to named parameters, for the fast-call convention
// (`METH_FASTCALL | METH_KEYWORDS`) and for `tp_new` (a tuple and a dict).
//
// A parameter list names every parameter in order; the first `max_positional`
// may come by position, every one by keyword (the rest are keyword-only), and
// the first `required` must be given. Mistakes raise `TypeError` in CPython's
// own words ("f() missing required argument 'x'").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/py.h"

namespace lorvane::py {

struct ParameterList {
  const char* function;  // as messages show it, without parentheses
  const char* const* names;
  std::size_t count;
  std::size_t max_positional;
  std::size_t required;
};

// Fills `out[0..count)` with borrowed references, nullptr for an optional
// parameter not given; throws `Raised` on a mismatch.
void bind_fastcall(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);
void bind_tuple(const ParameterList& parameters, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
struct Parameters {
  const char* function;
  std::array<const char*, N> names;
  std::size_t max_positional = N;
  std::size_t required = N;

  ParameterList list() const { return {function, names.data(), N, max_positional, required}; }

  std::array<PyObject*, N> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, N> out{};
    bind_fastcall(list(), args, nargs, kwnames, out.data());
    return out;
  }
  std::array<PyObject*, N> bind(PyObject* args, PyObject* kwargs) const {
    std::array<PyObject*, N> out{};
    bind_tuple(list(), args, kwargs, out.data());
    return out;
  }
};

// A fast-call method (`METH_FASTCALL | METH_KEYWORDS`) as a method table entry.
inline PyCFunction fastcall(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// `mapping[key]`, for the request and info mappings. A `KeyError` for an
// optional key gives an empty `Ref` (the key is absent); every other failure,
// and a required key's `KeyError`, raises: an interrupt or a broken
// `__getitem__` must not pass for a key that is simply not there.
Ref mapping_item(PyObject* mapping, PyObject* key, bool required);

// A name that a mapping does not take but that its reader knows as another
// name of one of its keys (a DMatrix attribute that an info key sets).
struct KeyAlias {
  const char* name;
  const char* key;
};

// Refuses a key of `mapping` outside `keys`, before any value is read: a typo
// would otherwise leave its setting at the default with no word. Raises
// `TypeError` (the class of every request and info mapping's wrong values)
// "unknown {record} field `{key}` (did you mean `{nearest}`?)", with the
// nearest key by the rule of the training parameters' refusal (nearest_name.h);
// a key that is not a `str` is named by its repr. The names of `aliases` are
// candidates too, and when one of them is the nearest its key is suggested.
// Only a mapping that can list its keys is checked: a dict, or an object with a
// callable `keys()`. An object with item lookup alone is left to be read key by
// key.
void refuse_unknown_keys(PyObject* mapping, std::span<const char* const> keys, std::string_view record,
                         std::span<const KeyAlias> aliases = {});

// Scalar and list conversions of single arguments; a failure raises the
// conversion's own exception (`TypeError`, `OverflowError` for a negative
// count), to be wrapped by `argument` (errors.h).
double to_f64(PyObject* object);         // float, or anything with __float__ or __index__
std::uint64_t to_u64(PyObject* object);  // int, or anything with __index__
std::string to_text(PyObject* object);   // str, as UTF-8
bool to_bool(PyObject* object);          // bool only (no truthiness)
// The buffer of a `bytes` object (a subclass too), borrowed while it is held.
std::span<const std::uint8_t> bytes_view(PyObject* object);
// A sequence of non-negative integers; a `str` is refused, and so is a NumPy
// array that is not 1-D or holds neither integers nor objects.
std::vector<std::size_t> index_list(PyObject* object);

// The items of a list, a tuple or any other iterable (anything else raises
// `TypeError` with `message`), as a tuple the caller owns. Converting an item
// may run Python code (`__float__`, `__index__`, `tolist`) that changes the
// list it came from, and on the free-threaded build another thread may change
// it meanwhile: reading from a snapshot keeps every item alive and in place.
Ref items_of(PyObject* object, const char* message);

// `read(item)` for every item of `items_of(object, message)`, in order.
template <class Read>
auto read_each(PyObject* object, const char* message, Read&& read) {
  Ref items = items_of(object, message);
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  std::vector<std::remove_cvref_t<std::invoke_result_t<Read&, PyObject*>>> values;
  values.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) values.push_back(read(PyTuple_GET_ITEM(items.get(), i)));
  return values;
}

}  // namespace lorvane::py
