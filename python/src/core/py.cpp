#include "core/py.h"

#include <string>

namespace lorvane::py {

std::string type_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetName(type));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return utf8;
}

PyTypeObject* heap_type(Once& cell, PyType_Spec& spec) {
  return reinterpret_cast<PyTypeObject*>(cell.get([&spec] { return PyType_FromSpec(&spec); }));
}

}  // namespace lorvane::py
