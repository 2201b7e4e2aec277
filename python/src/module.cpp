// Entry point of the extension module `lorvane._lorvane`.
//
// CPython calls `PyInit__lorvane` for the module definition, then the execution
// step, which imports the NumPy C API and adds every class and function in the
// order of `kRegistry` (also the order of `__all__`). Type objects are built
// once per process on first use, so importing the module again reuses them.
#define LORVANE_IMPORT_NUMPY
#include "core/codec.h"

#include "core/booster.h"
#include "drivers/budget.h"
#include "models/compact.h"
#include "uncertainty/conformal.h"
#include "drivers/cv.h"
#include "core/data.h"
#include "generative/diffusion.h"
#include "uncertainty/dist.h"
#include "uncertainty/ebm.h"
#include "core/errors.h"
#include "generative/forest.h"
#include "models/gpu.h"
#include "uncertainty/inference.h"
#include "drivers/online.h"
#include "core/params.h"
#include "core/py.h"
#include "core/target_stats.h"
#include "core/thread_states.h"
#include "core/train.h"

namespace lorvane::py {

namespace {

// One public name: a class (registered under `name`) or a function
// (registered under its own `__name__`).
struct Registration {
  const char* name;
  PyTypeObject* (*type)();
  PyMethodDef* function;
};

const Registration kRegistry[] = {
    {"DMatrix", dmatrix_type, nullptr},
    {"Params", params_type, nullptr},
    {"Booster", booster_type, nullptr},
    {"CompactModel", compact_model_type, nullptr},
    {"Distributions", distributions_type, nullptr},
    {"GpuModel", gpu_model_type, nullptr},
    {"SplitConformal", split_conformal_type, nullptr},
    {"ConformalizedQuantile", conformalized_quantile_type, nullptr},
    {"OnlineModel", online_model_type, nullptr},
    {"OnlineParams", online_params_type, nullptr},
    {"BoulevardInference", boulevard_inference_type, nullptr},
    {"honest_refit", nullptr, honest_refit_definition()},
    {"TermShape", term_shape_type, nullptr},
    {"EbmInference", ebm_inference_type, nullptr},
    {"shape_functions", nullptr, shape_functions_definition()},
    {"DiffusionParams", diffusion_params_type, nullptr},
    {"DiffusionModel", diffusion_model_type, nullptr},
    {"ForestParams", forest_params_type, nullptr},
    {"ForestModel", forest_model_type, nullptr},
    {"OrderedTargetEncoder", ordered_target_encoder_type, nullptr},
    {"FittedTargetEncoder", fitted_target_encoder_type, nullptr},
    {"train", nullptr, train_definition()},
    {"train_with_budget", nullptr, train_with_budget_definition()},
    {"cv", nullptr, cv_definition()},
    {"k_fold", nullptr, k_fold_definition()},
    {"forward_chaining", nullptr, forward_chaining_definition()},
    {"purged_forward", nullptr, purged_forward_definition()},
    {"samples_mean", nullptr, samples_mean_definition()},
    {"samples_quantiles", nullptr, samples_quantiles_definition()},
    {"samples_crps", nullptr, samples_crps_definition()},
};

// Appends `name` to the module's `__all__` (created when missing), then sets
// the attribute.
void add(PyObject* module, PyObject* name, PyObject* object) {
  PyObject* dict = PyModule_GetDict(module);
  Ref all = Ref::borrow(PyDict_GetItemString(dict, "__all__"));
  if (!all) {
    if (PyErr_Occurred()) throw Raised{};
    all = Ref::checked(PyList_New(0));
    check(PyDict_SetItemString(dict, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) throw type_error("__all__ must be a list, got " + type_name(Py_TYPE(all.get())));
  check(PyList_Append(all.get(), name));
  check(PyObject_SetAttr(module, name, object));
}

void register_entry(PyObject* module, const Registration& entry) {
  if (entry.type != nullptr) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) throw Raised{};
    Ref name = Ref::checked(PyUnicode_FromString(entry.name));
    add(module, name.get(), reinterpret_cast<PyObject*>(type));
    return;
  }
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  Ref function = Ref::checked(PyCFunction_NewEx(entry.function, module, module_name.get()));
  Ref name = Ref::checked(PyObject_GetAttrString(function.get(), "__name__"));
  add(module, name.get(), function.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module, got %s", Py_TYPE(module)->tp_name);
    return -1;
  }
#if PY_VERSION_HEX < 0x030C0000
  // Without the multiple-interpreters slot, refuse a sub-interpreter ourselves:
  // the core keeps process-wide state that is not per interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "lorvane._lorvane cannot be imported in a sub-interpreter");
    return -1;
  }
#endif
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", "0.2.3") < 0) return -1;
  // Registration stops at the first failure; the import machinery discards the
  // half-filled module.
  PyObject* done = guard([&] {
    for (const Registration& entry : kRegistry) register_entry(module, entry);
    // Looked up now, with the interpreter at hand: the GPU context that loads
    // the client may be created later on any thread.
    locate_webgpu_client();
    look_up_tracemalloc();
    return Py_NewRef(Py_None);
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  // Calls still running when the process exits are stopped before the
  // libraries' finalizers run.
  install_exit_handler();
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
    "_lorvane",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace lorvane::py

PyMODINIT_FUNC PyInit__lorvane() { return PyModuleDef_Init(&lorvane::py::module_def); }
