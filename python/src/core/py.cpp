#include "core/py.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace lorvane::py {

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  // `PyGILState_Check` alone answers yes on every thread once the interpreter
  // has dropped its thread-state key, late in finalization; by then no thread
  // has a state of its own.
  return PyGILState_GetThisThreadState() != nullptr && PyGILState_Check();
#endif
}

void park_forever() noexcept {
  leave_for_good();
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

void Detached::reattach() noexcept {
  if (!finalizing_thread_ && finalizing()) {
    if (stop_at_exit_ != nullptr) stop_at_exit_->store(true);
    park_forever();
  }
  // What follows is the interpreter's: the thread runs no more of our work.
  leave_in_flight();
  try {
    PyEval_RestoreThread(state_);
  } catch (abi::__forced_unwind&) {
    // Finalization began after the check: the interpreter ended this thread.
    if (stop_at_exit_ != nullptr) stop_at_exit_->store(true);
    park_forever();
  }
}

PyGILState_STATE ensure_attached() noexcept {
  // A thread attached already (the finalizing one included) keeps its state.
  if (finalizing() && !attached()) park_forever();
  try {
    return PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

void attach_state(PyThreadState* state) noexcept {
  if (finalizing()) park_forever();
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

bool error_is(std::initializer_list<PyObject*> kinds) {
  for (PyObject* kind : kinds)
    if (PyErr_ExceptionMatches(kind)) return true;
  return false;
}

void clear_expected(std::initializer_list<PyObject*> expected) {
  if (!error_is(expected)) throw Raised{};
  PyErr_Clear();
}

std::string type_name(PyTypeObject* type) {
  Ref name = Ref::steal(PyType_GetName(type));
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    // A static type's name that is no UTF-8, or a heap type's with a lone
    // surrogate.
    clear_expected({PyExc_UnicodeError});
    return "object";
  }
  return utf8;
}

PyTypeObject* heap_type(Once& cell, PyType_Spec& spec) {
  return reinterpret_cast<PyTypeObject*>(cell.get([&spec] { return PyType_FromSpec(&spec); }));
}

}  // namespace lorvane::py
