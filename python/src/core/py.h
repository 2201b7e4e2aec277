// A small RAII layer over the CPython C API.
//
// Conventions of the binding code built on it:
//   - A C API call that fails leaves a Python exception set; the binding then
//     throws `Raised` and the entry point's guard (errors.h) returns nullptr.
//   - Everything that owns a Python reference is a `Ref`, touched only while
//     the thread is attached to the interpreter.
//   - Core work runs inside a `Detached` scope, which touches no Python object.
//
// Leaving the interpreter at exit: once the interpreter finalizes, it ends any
// other thread that takes it back (3.11 to 3.13 unwind the thread from inside
// the interpreter with a forced unwind, `abi::__forced_unwind`, as
// `pthread_exit` does; 3.14 hangs it). That unwind must not cross our frames: a
// catch-all that ends without rethrowing it, or a `noexcept` frame on its way,
// aborts the process, and a calling thread's frame owns the state of a worker
// that may still run. So a thread that finds the interpreter finalizing never
// takes it back: it parks for the rest of the process, touching nothing, and
// the process's exit ends it. An unwind that starts anyway (finalization began
// just after the check, or while Python code we called ran) is caught where our
// code called in, and that thread parks there; a `Ref` it releases on the way
// leaves its object alone, the thread being no longer attached.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/exit.h"

namespace lorvane::py {

// Thrown after a C API call failed and left its exception set.
struct Raised {};

// Whether the interpreter has begun to finalize. Any thread, attached or not.
bool finalizing() noexcept;

// Parks the calling thread until the process ends, with its signals blocked so
// that the process's signals reach other threads. It leaves its in-flight scope
// first (core/exit.h): a parked thread runs nothing more.
[[noreturn]] void park_forever() noexcept;

// Whether the calling thread is attached to the interpreter. While the
// interpreter finalizes, only the finalizing thread is.
bool attached() noexcept;

// Attaches a thread that may have no thread state (a worker or pool thread),
// as `PyGILState_Ensure` does; parks it for good instead when the interpreter
// finalizes (see the top of this file).
PyGILState_STATE ensure_attached() noexcept;

// Attaches the calling thread with `state`, its own and not current, as
// `PyEval_RestoreThread` does; parks it for good instead when the interpreter
// finalizes.
void attach_state(PyThreadState* state) noexcept;

// Drops a reference. A thread the finalizing interpreter ended, whose frames
// unwind, is no longer attached: it leaves the object alone.
inline void drop_reference(PyObject* object) noexcept {
  if (finalizing() && !attached()) return;
  Py_DECREF(object);
}

// An owned (strong) reference; releases it on destruction. Touch only with the
// interpreter attached.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  // Takes a new reference returned by a C API call; throws `Raised` when the
  // call failed (returned nullptr).
  static Ref checked(PyObject* object) {
    if (object == nullptr) throw Raised{};
    return Ref(object);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) drop_reference(object_);
  }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Releases the interpreter for the scope (core work, joins, waits), which is
// in flight for the exit handler (core/exit.h). At the end the thread takes it
// back, or parks for good when the interpreter began to finalize meanwhile (see
// the top of this file), after setting the stop flag it was given so that the
// work it waited for winds down.
class Detached {
 public:
  Detached() : Detached(nullptr) {}
  explicit Detached(std::atomic<bool>& stop_at_exit) : Detached(&stop_at_exit) {}
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  ~Detached() { reattach(); }

 private:
  explicit Detached(std::atomic<bool>* stop_at_exit)
      : stop_at_exit_(stop_at_exit), finalizing_thread_(finalizing()), state_(PyEval_SaveThread()) {
    enter_in_flight();
  }
  void reattach() noexcept;

  std::atomic<bool>* stop_at_exit_;
  // Attached while the interpreter finalizes, this thread is the finalizing
  // one, which keeps the interpreter to the end.
  bool finalizing_thread_;
  PyThreadState* state_;
};

// Throws `Raised` when a C API status is negative.
inline void check(int status) {
  if (status < 0) throw Raised{};
}

// A new list of `convert(value)` (a new reference, or null with an exception
// set) for every value of `values`, in order.
template <class Values, class Convert>
Ref list_of(const Values& values, Convert&& convert) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
  Py_ssize_t at = 0;
  for (const auto& value : values) PyList_SET_ITEM(list.get(), at++, Ref::checked(convert(value)).release());
  return list;
}

// A new list of Python ints from unsigned integers.
template <class Values>
Ref int_list(const Values& values) {
  return list_of(values, [](auto value) { return PyLong_FromUnsignedLongLong(value); });
}

// Whether the current exception is an instance of one of `kinds`.
bool error_is(std::initializer_list<PyObject*> kinds);

// Clears the current exception when it is one of `expected`, the failures the
// caller answers itself; any other (MemoryError, KeyboardInterrupt,
// RecursionError, ...) stays set and leaves as `Raised`. A C API call may fail
// for want of memory where it usually fails for its input.
void clear_expected(std::initializer_list<PyObject*> expected);

// The `__name__` of `type`, or "object" when it has no UTF-8 form; throws
// `Raised` when it cannot be had otherwise (memory).
std::string type_name(PyTypeObject* type);

// An object created once per process on first use and never released, such as
// a heap type or an imported class. Concurrent first uses may each build one;
// the first stored wins and the others are dropped, so no thread ever waits on
// another while attached to the interpreter.
class Once {
 public:
  // The object, building it with `make` (a new reference, or nullptr with an
  // exception set) when none is stored yet. Returns a borrowed reference, or
  // nullptr with the exception of `make`; a failed build stores nothing.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* stored = object_.load(std::memory_order_acquire)) return stored;
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!object_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      Py_DECREF(made);
      return expected;
    }
    return made;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
};

// The process-wide heap type of `spec` (see `Once`); nullptr with an exception
// set when it cannot be built.
PyTypeObject* heap_type(Once& cell, PyType_Spec& spec);

// Python objects of the library's classes: the head, then one C++ value held
// inline and fixed at creation. The type must have been built for `Object<T>`.
template <class T>
struct Object {
  PyObject_HEAD
  T value;
};

// Allocates an instance of `type` holding `value`; throws `Raised` on failure.
template <class T>
Ref make_object(PyTypeObject* type, T&& value) {
  using Held = std::remove_cvref_t<T>;
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw Raised{};
  try {
    new (&reinterpret_cast<Object<Held>*>(self)->value) Held(std::forward<T>(value));
  } catch (...) {
    type->tp_free(self);
    Py_DECREF(type);
    throw;
  }
  return Ref::steal(self);
}

// The `tp_dealloc` of a type built for `Object<T>`.
template <class T>
void destroy_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Object<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

template <class T>
const T& value_of(PyObject* self) {
  return reinterpret_cast<const Object<T>*>(self)->value;
}

}  // namespace lorvane::py
