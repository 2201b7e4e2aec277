// NumPy array exchange: input arrays borrowed as flat row-major slices without
// a copy, result vectors handed to NumPy without a copy.
//
// Inputs: `as_array` is the argument conversion (exact element type, and the
// number of dimensions when one is asked for; nothing is ever converted); then
// `row_major` or `row_major_vector_or_matrix` borrow the memory. A slice is
// valid while the array object is held, and may be read with the interpreter
// detached; it is never written. `hold_row_major` holds the array itself: its
// slice carries a reference of its own and the shape read with the data.
//
// Results: `to_numpy` moves a vector into a capsule that becomes the array's
// base, so the array owns the core's buffer and frees it when it goes.
//
// The NumPy C API table is imported once by the module's execution step; every
// other file uses it through this header.
#pragma once

#include "core/py.h"

#define PY_ARRAY_UNIQUE_SYMBOL lorvane_numpy_api
#ifndef LORVANE_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::py {

// The NumPy element type of T.
template <class T>
struct ElementType;
template <>
struct ElementType<float> {
  static constexpr int number = NPY_FLOAT32;
  static constexpr const char* name = "float32";
};
template <>
struct ElementType<double> {
  static constexpr int number = NPY_FLOAT64;
  static constexpr const char* name = "float64";
};
template <>
struct ElementType<std::int32_t> {
  static constexpr int number = NPY_INT32;
  static constexpr const char* name = "int32";
};
template <>
struct ElementType<std::int64_t> {
  static constexpr int number = NPY_INT64;
  static constexpr const char* name = "int64";
};

inline constexpr int kAnyDimensions = -1;

// `object` as a NumPy array of element type `element_type` (native byte order)
// with `dimensions` dimensions (or any number); `TypeError` otherwise. Returns
// a borrowed reference: the caller holds `object`.
PyArrayObject* as_array(PyObject* object, int element_type, const char* element_name, int dimensions);

template <class T>
PyArrayObject* as_array(PyObject* object, int dimensions) {
  return as_array(object, ElementType<T>::number, ElementType<T>::name, dimensions);
}

// The array as refusals describe what was given: "an array of float64 with 2
// dimensions".
std::string describe_array(PyArrayObject* array);

// Checks that the array can be read in place as C-ordered memory: `TypeError`
// "{name} must be a C-contiguous array", or a misalignment error.
void check_row_major(PyArrayObject* array, std::string_view name);

// All elements in row-major order, borrowed; empty when any dimension is 0.
template <class T>
std::span<const T> row_major(PyArrayObject* array, std::string_view name) {
  check_row_major(array, name);
  const npy_intp size = PyArray_SIZE(array);
  if (size == 0) return {};
  return {static_cast<const T*>(PyArray_DATA(array)), static_cast<std::size_t>(size)};
}

// A caller's array read in place for the rest of a call: a strong reference
// of the call's own, taken before the data pointer and the shape are read, and
// both read once, together. The call reads no field of the array after that,
// so the values and the shape always describe one array, however long the
// read takes; and while the reference is held NumPy refuses to resize the
// array (`resize` with its default reference check). A resize whose check ran
// before the call began is not stopped by it: on a free-threaded build NumPy
// checks and then reallocates without a lock, so another thread's resize of
// an array that a call reads stays unsafe there, as it is for NumPy's own
// functions.
template <class T>
struct HeldArray {
  Ref array;
  std::span<const T> values;  // row-major, empty when any dimension is 0
  std::vector<std::size_t> shape;
};

// The array's dimensions.
std::vector<std::size_t> dimensions_of(PyArrayObject* array);

template <class T>
HeldArray<T> hold_row_major(PyArrayObject* array, std::string_view name) {
  HeldArray<T> held;
  held.array = Ref::borrow(reinterpret_cast<PyObject*>(array));
  held.values = row_major<T>(array, name);
  held.shape = dimensions_of(array);
  return held;
}

// A float32 vector (width 1) or matrix (width = columns); `LorvaneError`
// "{name} must be 1-D or 2-D, got shape [..]" for other shapes.
struct VectorOrMatrix {
  std::span<const float> values;
  std::size_t width = 1;
};
VectorOrMatrix row_major_vector_or_matrix(PyArrayObject* array, std::string_view name);

// The shape as it appears in messages: "[2, 3, 4]".
std::string shape_text(PyArrayObject* array);

// A new C-ordered, writable array of `shape` over `data` (`length` elements),
// whose base is a capsule owning `vector` (freed by `release`). Takes
// `vector` over on every path; `LorvaneError` "unexpected result shape: ..."
// when the shape's product overflows or differs from `length`.
Ref to_numpy_raw(void* vector, void (*release)(void*), void* data, std::size_t length, int element_type,
                 std::span<const std::size_t> shape);

template <class T>
Ref to_numpy(std::vector<T> values, std::span<const std::size_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  return to_numpy_raw(
      owned, [](void* vector) { delete static_cast<std::vector<T>*>(vector); }, owned->data(), owned->size(),
      ElementType<T>::number, shape);
}

template <class T>
Ref to_numpy(std::vector<T> values, std::initializer_list<std::size_t> shape) {
  return to_numpy(std::move(values), std::span<const std::size_t>(shape.begin(), shape.size()));
}

// (pairs, 2) array of lower and upper bounds, row by row.
template <class T>
Ref intervals_to_numpy(const std::vector<std::pair<T, T>>& intervals) {
  std::vector<T> flat;
  flat.reserve(intervals.size() * 2);
  for (const auto& [lower, upper] : intervals) {
    flat.push_back(lower);
    flat.push_back(upper);
  }
  return to_numpy(std::move(flat), {intervals.size(), 2});
}

}  // namespace lorvane::py

#include "diffusion/method.h"

namespace lorvane::py {

// The diffusion `Method` of a request's JSON text; `LorvaneError` "invalid
// diffusion method {text}: {reason}" when the text holds no single `Method`.
diffusion::Method method_from_text(std::string_view text);
// The compact JSON text of `method` as a new `str`.
Ref method_text(const diffusion::Method& method);

}  // namespace lorvane::py
