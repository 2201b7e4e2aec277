// Entry point of the extension module `lorvane._lorvane`.
#include "py.h"

namespace {

int exec_module(PyObject* module) {
#if PY_VERSION_HEX < 0x030C0000
  // Without the multiple-interpreters slot, refuse a sub-interpreter ourselves:
  // the core keeps process-wide state that is not per interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "lorvane._lorvane cannot be imported in a sub-interpreter");
    return -1;
  }
#endif
  if (PyModule_AddStringConstant(module, "__version__", "0.2.3") < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lorvane._lorvane",
    "Gradient-boosted decision trees: the compiled core of lorvane.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lorvane() { return PyModuleDef_Init(&module_def); }
