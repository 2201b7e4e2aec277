/*
 * Checks NumPy arrays before the core reads their memory in place, and turns finished core vectors
 * into arrays that own them. On the way in, as_array settles type and dimensions and
 * check_row_major then settles the memory layout, before a slice is taken. On the way out,
 * to_numpy_raw compares the shape with the length, then passes ownership of the vector to a
 * capsule and the capsule to the array. Diffusion methods cross as JSON text.
 */
#include "core/codec.h"

#include <string>

#include "core/errors.h"
#include "text.h"

namespace lorvane::py {

namespace {

std::string shape_text(std::span<const std::size_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// Runs when the last reference to the capsule goes, normally with the array built on it. The
// capsule's context holds the function that frees the vector, and the null name must match the one
// given to PyCapsule_New, or PyCapsule_GetPointer returns null.
void release_capsule(PyObject* capsule) {
  auto release = reinterpret_cast<void (*)(void*)>(PyCapsule_GetContext(capsule));
  release(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace

std::string describe_array(PyArrayObject* array) {
  Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  // The text belongs to `dtype`, which must therefore outlive the message built below.
  const char* name = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
  // A structured type's field name may hold a lone surrogate.
  if (name == nullptr) clear_expected({PyExc_UnicodeEncodeError});
  return "an array of " + std::string(name != nullptr ? name : "another type") + " with " +
         std::to_string(PyArray_NDIM(array)) + " dimension" + (PyArray_NDIM(array) == 1 ? "" : "s");
}

PyArrayObject* as_array(PyObject* object, int element_type, const char* element_name, int dimensions) {
  std::string wanted = std::string("a numpy.ndarray of ") + element_name;
  if (dimensions != kAnyDimensions)
    wanted += " with " + std::to_string(dimensions) + " dimension" + (dimensions == 1 ? "" : "s");
  if (!PyArray_Check(object)) throw type_error("expected " + wanted + ", got " + type_name(Py_TYPE(object)));
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // Equivalent element types only: a byte-swapped or differently sized array is
  // refused rather than converted.
  const bool element_ok = PyArray_EquivTypenums(PyArray_TYPE(array), element_type) && PyArray_ISNOTSWAPPED(array);
  // The dimensions count only when asked for: a float32 array of shape (2, 3) passes for 2 or
  // kAnyDimensions and is refused for 1.
  if (!element_ok || (dimensions != kAnyDimensions && PyArray_NDIM(array) != dimensions))
    throw type_error("expected " + wanted + ", got " + describe_array(array));
  return array;
}

void check_row_major(PyArrayObject* array, std::string_view name) {
  if (!PyArray_IS_C_CONTIGUOUS(array)) throw type_error(std::string(name) + " must be a C-contiguous array");
  // An empty array has no element to read, so its alignment does not matter.
  if (PyArray_SIZE(array) != 0 && !PyArray_ISALIGNED(array))
    throw type_error("The given array is not contiguous or is misaligned.");
}

std::vector<std::size_t> dimensions_of(PyArrayObject* array) {
  const int n = PyArray_NDIM(array);
  std::vector<std::size_t> shape(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) shape[static_cast<std::size_t>(i)] = static_cast<std::size_t>(PyArray_DIM(array, i));
  return shape;
}

std::string shape_text(PyArrayObject* array) { return shape_text(dimensions_of(array)); }

VectorOrMatrix row_major_vector_or_matrix(PyArrayObject* array, std::string_view name) {
  const int n = PyArray_NDIM(array);
  if (n != 1 && n != 2) throw refuse(std::string(name) + " must be 1-D or 2-D, got shape " + shape_text(array));
  VectorOrMatrix result;
  result.values = row_major<float>(array, name);
  // Shape (3, 4) gives 12 values with width 4, and shape (12) gives the same values with width 1.
  result.width = n == 1 ? 1 : static_cast<std::size_t>(PyArray_DIM(array, 1));
  return result;
}

Ref to_numpy_raw(void* vector, void (*release)(void*), void* data, std::size_t length, int element_type,
                 std::span<const std::size_t> shape) {
  std::size_t product = 1;
  bool overflow = shape.size() > NPY_MAXDIMS;
  npy_intp dims[NPY_MAXDIMS] = {};
  for (std::size_t i = 0; i < shape.size() && !overflow; ++i) {
    // The product grows left to right, so a late 0 does not undo an earlier overflow: with a
    // 64-bit size_t, (2^40, 2^40, 0) is refused, while (0, 2^40, 2^40) has product 0. A dimension
    // beyond npy_intp is refused too, as the cast below would change it.
    overflow = __builtin_mul_overflow(product, shape[i], &product) ||
               shape[i] > static_cast<std::size_t>(NPY_MAX_INTP);
    dims[i] = static_cast<npy_intp>(shape[i]);
  }
  if (overflow || product != length) {
    release(vector);
    if (overflow) throw refuse("unexpected result shape: arithmetic overflow in the size of shape " + shape_text(shape));
    throw refuse("unexpected result shape: incompatible shapes, " + std::to_string(length) +
                 " values for shape " + shape_text(shape));
  }
  const int n = static_cast<int>(shape.size());
  if (length == 0) {
    // Nothing to own: a fresh empty array of the shape.
    release(vector);
    return Ref::checked(PyArray_ZEROS(n, dims, element_type, 0));
  }
  Ref capsule = Ref::steal(PyCapsule_New(vector, nullptr, release_capsule));
  if (!capsule || PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(release)) < 0) {
    // Without a capsule nothing else owns the vector, so it is freed here.
    if (!capsule) release(vector);
    throw Raised{};
  }
  // The array only points at `data` so far; if making it fails, the capsule's destructor frees the
  // vector as the stack unwinds.
  Ref array = Ref::checked(PyArray_New(&PyArray_Type, n, dims, element_type, nullptr, data, 0, NPY_ARRAY_CARRAY,
                                       nullptr));
  // Steals the capsule, also when it fails.
  check(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()));
  return array;
}

diffusion::Method method_from_text(std::string_view text) {
  try {
    return diffusion::method_from_json(text);
  } catch (const LorvaneError& error) {
    throw refuse(format("invalid {} {}: {}", "diffusion method", text, error.display()));
  }
}

Ref method_text(const diffusion::Method& method) {
  const std::string text = diffusion::method_to_json(method);
  return Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace lorvane::py
