// How failures leave the extension module as Python exceptions.
//
// Life cycle of an error:
//   1. Core code throws `LorvaneError` (or `InternalError` for a broken
//      invariant); binding code throws a `PendingError` for refusals of its own,
//      or `Raised` after a C API call left its exception set.
//   2. The entry point of every function, method and getter runs its body
//      inside `guard`, which catches everything and sets the Python exception:
//      `map_err` picks the class by the core error's kind, `InternalError`
//      becomes the panic exception (derived from `BaseException`, so it passes
//      `except Exception`). A resource the system refused is no bug:
//      running out of memory becomes `MemoryError`, a thread the system would
//      not start `OSError`, each saying what the call was doing when the entry
//      point names it ("out of memory while training").
//   3. The classes of `lorvane._exceptions` are imported when an error of that
//      class is first raised, and kept for the life of the process.
//
// A `PendingError` holds no Python object: it can be built on any thread, with
// the interpreter detached, and carried out of a `Detached` scope as a C++
// exception.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "error.h"
#include "core/py.h"

namespace lorvane::py {

// The exception classes defined by `lorvane._exceptions`.
enum class OwnClass : std::uint8_t { LorvaneError, InvalidDataError, ModelFormatError, IncompatibleModelError };

// A Python exception not raised yet: its class and its message.
class PendingError {
 public:
  // An exception of `lorvane._exceptions`.
  PendingError(OwnClass own, std::string message) : own_(own), message_(std::move(message)) {}
  // A built-in exception class (`PyExc_TypeError`, ...): immortal for the life
  // of the interpreter, so it is held without a reference.
  PendingError(PyObject* builtin, std::string message) : builtin_(builtin), message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Sets it as the current Python exception; attached only. When the class of
  // `lorvane._exceptions` is missing, the panic exception is set instead; when
  // importing it failed otherwise (memory, an interrupt), that failure.
  void restore() const;

 private:
  PyObject* builtin_ = nullptr;
  OwnClass own_ = OwnClass::LorvaneError;
  std::string message_;
};

// The Python exception of a core error; the message is its display text.
PendingError map_err(const LorvaneError& error);

// A `LorvaneError` raised by the bindings themselves.
PendingError refuse(std::string message);

// Shorthands for built-in exception classes.
PendingError type_error(std::string message);
PendingError value_error(std::string message);

// The panic exception class (`lorvane._lorvane.PanicException`, derived from
// `BaseException`): a borrowed reference, or nullptr with an exception set.
PyObject* panic_exception_type();
// Sets the panic exception with `message`.
void raise_panic(std::string_view message);

// Whether `error` reports a resource the system refused rather than a broken
// invariant: memory (`std::bad_alloc`, `std::length_error`), a system call
// (`std::system_error`), or a thread oneTBB could not start. Workers hand such
// a failure back to the calling thread like a core error.
bool is_resource_failure(const std::exception& error) noexcept;

// Sets the Python exception for the C++ exception being handled; call it only
// inside a `catch` block. `doing` (a phrase such as "training") names what the
// call was doing in the message of a resource failure, also of a `MemoryError`
// that a C API call raised (see `name_memory_error`).
void translate_current_exception(const char* doing = nullptr) noexcept;

// Runs `body` and returns its answer; a C++ exception it throws is handed to
// `on_error`, called inside the catch block (so `translate_current_exception`
// sees it), whose answer is returned instead. Every place where Python calls
// into this module, or this module into Python, goes through here: a thread
// that the finalizing interpreter ended inside Python code (a forced unwind,
// see core/py.h) parks here, where a catch-all would have swallowed the unwind
// and aborted the process.
template <class Body, class OnError>
auto at_boundary(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_forever();
  } catch (...) {
    return on_error();
  }
}

// Readies the message of running out of memory while `doing` (see
// `name_memory_error`), so that raising it later needs no memory of its own.
// Cheap once done; a failure to ready it is no error, the message is then made
// when it is raised.
void ready_memory_message(const char* doing) noexcept;

// Gives the current exception, when it is a `MemoryError` that says nothing
// (the C API's and `PyErr_NoMemory`'s are bare, and a translation that itself
// ran out of memory says only "out of memory"), the message "out of memory
// while {doing}" (without `doing`, "out of memory"). Its traceback and chain
// stay; any other exception is left as it is.
void name_memory_error(const char* doing) noexcept;

// Runs `body` (which returns a new reference) and turns any C++ exception into
// the Python exception, returning nullptr then. A `MemoryError` of a C API call
// that the body returned as nullptr, without throwing, is named as a thrown
// one is.
template <class Body>
PyObject* guard(Body&& body) noexcept {
  PyObject* result = at_boundary(body, []() -> PyObject* {
    translate_current_exception();
    return nullptr;
  });
  if (result == nullptr) name_memory_error(nullptr);
  return result;
}

// `guard` for an entry point that does heavy work: a failure to get memory or
// a thread says what it was doing ("out of memory while {doing}").
template <class Body>
PyObject* guard(const char* doing, Body&& body) noexcept {
  ready_memory_message(doing);
  PyObject* result = at_boundary(body, [doing]() -> PyObject* {
    translate_current_exception(doing);
    return nullptr;
  });
  if (result == nullptr) name_memory_error(doing);
  return result;
}

// Raises `OSError` for a thread the system refused to start while `doing`
// (may be null); `reason` is the system's text.
void raise_spawn_failure(const char* doing, std::string_view reason);

// Adds the note (PEP 678) to the current Python exception, which stays set.
void add_note(std::string_view note);

// The text (`str`) of the current Python exception, which stays set; empty
// when there is none or it cannot be had.
std::string current_error_text();

// Replaces the current Python exception by `cls`(message) whose `__cause__` is
// the replaced exception.
void raise_from_current(PyObject* cls, std::string_view message);

// Whether the current exception is one that converting a value of the wrong
// type or range raises: TypeError, ValueError, OverflowError, or KeyError for
// a key missing from a nested record. A failure of the interpreter itself
// (MemoryError, RecursionError) or an interrupt is none: a reader that
// re-raises refusals as its own error leaves those as they are.
bool is_conversion_refusal();

// Converts argument `name` with `convert`; a failure gets the note
// "while processing '{name}'" and leaves as `Raised`.
template <class Convert>
decltype(auto) argument(std::string_view name, Convert&& convert) {
  try {
    return convert();
  } catch (const PendingError& error) {
    error.restore();
  } catch (const Raised&) {
  }
  add_note(std::string("while processing '") + std::string(name) + "'");
  throw Raised{};
}

}  // namespace lorvane::py
