#include "core/errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace lorvane::py {

namespace {

constexpr const char* kExceptionsModule = "lorvane._exceptions";

const char* own_class_name(OwnClass own) {
  switch (own) {
    case OwnClass::LorvaneError:
      return "LorvaneError";
    case OwnClass::InvalidDataError:
      return "InvalidDataError";
    case OwnClass::ModelFormatError:
      return "ModelFormatError";
    case OwnClass::IncompatibleModelError:
      return "IncompatibleModelError";
  }
  return "LorvaneError";
}

Once own_class_cells[4];

// The type and text of the current Python exception, clearing it.
std::string fetch_text() {
  const std::string text = current_error_text();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown error";
  const Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_traceback = Ref::steal(traceback);
  std::string result = type_name(reinterpret_cast<PyTypeObject*>(type));
  if (!text.empty()) result += ": " + text;
  return result;
}

// The class `name` of `lorvane._exceptions`, or nullptr with an exception set.
// A module or class that is missing, or no class, is a broken installation:
// the panic exception. Any other failure of the import (memory, an interrupt)
// is left as it was raised.
PyObject* import_own_class(const char* name) {
  Ref module = Ref::steal(PyImport_ImportModule(kExceptionsModule));
  Ref cls = module ? Ref::steal(PyObject_GetAttrString(module.get(), name)) : Ref();
  if (cls && !PyType_Check(cls.get())) {
    PyErr_Format(PyExc_TypeError, "expected a class, got %s", type_name(Py_TYPE(cls.get())).c_str());
    cls = Ref();
  }
  if (cls) return cls.release();
  if (!error_is({PyExc_ImportError, PyExc_AttributeError, PyExc_TypeError})) return nullptr;
  const std::string reason = fetch_text();
  raise_panic(std::string("failed to import exception ") + kExceptionsModule + "." + name + ": " + reason);
  return nullptr;
}

// The class `own` of `lorvane._exceptions`, imported on first use; a failed
// import stores nothing, so the next error tries again.
PyObject* own_class(OwnClass own) {
  const char* name = own_class_name(own);
  return own_class_cells[static_cast<int>(own)].get([name]() -> PyObject* {
    try {
      return import_own_class(name);
    } catch (const Raised&) {
      return nullptr;  // naming a type ran out of memory
    }
  });
}

// Built-in OSError subclasses by errno, as Python itself picks them.
PyObject* os_error_class(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM:
      return PyExc_PermissionError;
    case ECONNREFUSED:
      return PyExc_ConnectionRefusedError;
    case ECONNRESET:
      return PyExc_ConnectionResetError;
    case ECONNABORTED:
      return PyExc_ConnectionAbortedError;
    case EPIPE:
    case ESHUTDOWN:
      return PyExc_BrokenPipeError;
    case EEXIST:
      return PyExc_FileExistsError;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EALREADY:
    case EINPROGRESS:
      return PyExc_BlockingIOError;
    case ENOTDIR:
      return PyExc_NotADirectoryError;
    case EISDIR:
      return PyExc_IsADirectoryError;
    case ETIMEDOUT:
      return PyExc_TimeoutError;
    case EINTR:
      return PyExc_InterruptedError;
    case ENOMEM:
      return PyExc_MemoryError;
    default:
      return PyExc_OSError;
  }
}

}  // namespace

void PendingError::restore() const {
  PyObject* cls = builtin_ != nullptr ? builtin_ : own_class(own_);
  if (cls == nullptr) return;  // the panic exception, or the import's own failure, is set
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

PendingError map_err(const LorvaneError& error) {
  switch (error.kind()) {
    case ErrorKind::InvalidData:
      return PendingError(OwnClass::InvalidDataError, error.display());
    case ErrorKind::IncompatibleModel:
      return PendingError(OwnClass::IncompatibleModelError, error.display());
    case ErrorKind::BadModelFormat:
    case ErrorKind::Json:
      return PendingError(OwnClass::ModelFormatError, error.display());
    case ErrorKind::Io:
      return PendingError(os_error_class(error.errno_value()), error.display());
    case ErrorKind::DimensionMismatch:
    case ErrorKind::InvalidParameter:
    case ErrorKind::EmptyDataset:
    case ErrorKind::FeatureIndexOutOfBounds:
    case ErrorKind::UnknownName:
    case ErrorKind::ParseError:
    case ErrorKind::GpuBackend:
      break;
  }
  return PendingError(OwnClass::LorvaneError, error.display());
}

PendingError refuse(std::string message) { return PendingError(OwnClass::LorvaneError, std::move(message)); }
PendingError type_error(std::string message) { return PendingError(PyExc_TypeError, std::move(message)); }
PendingError value_error(std::string message) { return PendingError(PyExc_ValueError, std::move(message)); }

PyObject* panic_exception_type() {
  static Once cell;
  return cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "lorvane._lorvane.PanicException",
        "A broken internal invariant of lorvane: a bug in the library, not an error in the input.",
        PyExc_BaseException, nullptr);
  });
}

void raise_panic(std::string_view message) {
  PyObject* cls = panic_exception_type();
  if (cls == nullptr) return;
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(cls, text.get());
}

namespace {

// oneTBB reports a worker thread it could not start as a plain
// `std::runtime_error` "pthread_create has failed: {reason}"; the text is the
// only mark it carries.
constexpr std::string_view kTbbThreadFailure = "pthread_create has failed";

bool is_tbb_thread_failure(const std::exception& error) {
  return dynamic_cast<const std::runtime_error*>(&error) != nullptr &&
         std::string_view(error.what()).starts_with(kTbbThreadFailure);
}

std::string while_doing(const char* doing) { return doing != nullptr ? std::string(" while ") + doing : ""; }

void raise_text(PyObject* cls, const std::string& message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(cls, text.get());
}

// Sets `MemoryError` or `OSError` for a resource failure; false for any
// other exception.
bool raise_resource_failure(const std::exception& error, const char* doing) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
      dynamic_cast<const std::length_error*>(&error) != nullptr) {
    // A container asking for more than it can ever hold is out of memory too.
    // Bare here: the caller names it with a readied message, which needs no
    // memory.
    PyErr_SetNone(PyExc_MemoryError);
    return true;
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // `std::thread` refuses a start with `resource_unavailable_try_again`.
    if (system->code() == std::errc::resource_unavailable_try_again) {
      raise_spawn_failure(doing, system->code().message());
    } else {
      raise_text(PyExc_OSError, "system error" + while_doing(doing) + ": " + system->what());
    }
    return true;
  }
  if (is_tbb_thread_failure(error)) {
    std::string_view reason = std::string_view(error.what()).substr(kTbbThreadFailure.size());
    if (reason.starts_with(": ")) reason.remove_prefix(2);
    raise_spawn_failure(doing, reason.empty() ? std::string_view("the system refused a thread") : reason);
    return true;
  }
  return false;
}

}  // namespace

bool is_resource_failure(const std::exception& error) noexcept {
  return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
         dynamic_cast<const std::length_error*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr || is_tbb_thread_failure(error);
}

void raise_spawn_failure(const char* doing, std::string_view reason) {
  raise_text(PyExc_OSError, "failed to spawn thread" + while_doing(doing) + ": " + std::string(reason));
}

void translate_current_exception(const char* doing) noexcept {
  try {
    try {
      throw;
    } catch (const Raised&) {
      if (!PyErr_Occurred()) raise_panic("a C API call failed without setting an exception");
    } catch (const PendingError& error) {
      error.restore();
    } catch (const LorvaneError& error) {
      map_err(error).restore();
    } catch (const InternalError& error) {
      raise_panic(error.what());
    } catch (const std::exception& error) {
      if (!raise_resource_failure(error, doing)) raise_panic(std::string("unexpected C++ exception: ") + error.what());
    } catch (...) {
      raise_panic("unexpected C++ exception of unknown type");
    }
  } catch (...) {
    // Forming the message itself ran out of memory.
    PyErr_NoMemory();
  }
  name_memory_error(doing);
}

namespace {

// The argument tuples of the out-of-memory messages, ("out of memory while
// {doing}",), made when an entry point naming `doing` is entered and kept for
// the life of the process: raising one then takes only the exception object,
// which CPython keeps a reserve of for `MemoryError`. Slots are claimed
// without a lock (the GIL may be off); two threads entering with a new phrase
// at once may each claim one, and lookups take the first.
struct MemoryMessage {
  std::atomic<const char*> doing{nullptr};
  std::atomic<PyObject*> args{nullptr};
};

constexpr std::size_t kMemoryMessageSlots = 128;
MemoryMessage memory_messages[kMemoryMessageSlots];
// ("out of memory",), for a call that names nothing.
std::atomic<PyObject*> plain_memory_args{nullptr};

constexpr const char* kOutOfMemory = "out of memory";

bool same_phrase(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

// A new ("out of memory[ while {doing}]",), or nullptr with no exception set.
PyObject* make_memory_args(const char* doing) noexcept {
  PyObject* text = doing != nullptr ? PyUnicode_FromFormat("%s while %s", kOutOfMemory, doing)
                                    : PyUnicode_FromString(kOutOfMemory);
  PyObject* args = text != nullptr ? PyTuple_Pack(1, text) : nullptr;
  Py_XDECREF(text);
  if (args == nullptr) PyErr_Clear();
  return args;
}

// Stores `made` in `cell` unless another thread stored one first.
void keep(std::atomic<PyObject*>& cell, PyObject* made) noexcept {
  PyObject* expected = nullptr;
  if (made != nullptr && !cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) Py_DECREF(made);
}

// The readied arguments for `doing`, borrowed, or nullptr.
PyObject* readied_memory_args(const char* doing) noexcept {
  if (doing == nullptr) return plain_memory_args.load(std::memory_order_acquire);
  for (MemoryMessage& slot : memory_messages) {
    const char* phrase = slot.doing.load(std::memory_order_acquire);
    if (phrase == nullptr) return nullptr;
    if (same_phrase(phrase, doing)) {
      if (PyObject* args = slot.args.load(std::memory_order_acquire)) return args;
    }
  }
  return nullptr;
}

// Whether a `MemoryError`'s arguments say nothing about the call: none, or
// the plain message a translation without a phrase gave.
bool says_nothing(PyObject* args) {
  if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) == 0) return true;
  if (PyTuple_GET_SIZE(args) != 1) return false;
  PyObject* first = PyTuple_GET_ITEM(args, 0);
  return PyUnicode_Check(first) && PyUnicode_CompareWithASCIIString(first, kOutOfMemory) == 0;
}

}  // namespace

void ready_memory_message(const char* doing) noexcept {
  if (plain_memory_args.load(std::memory_order_acquire) == nullptr)
    keep(plain_memory_args, make_memory_args(nullptr));
  if (doing == nullptr || readied_memory_args(doing) != nullptr) return;
  for (MemoryMessage& slot : memory_messages) {
    const char* phrase = slot.doing.load(std::memory_order_acquire);
    if (phrase == nullptr) {
      if (!slot.doing.compare_exchange_strong(phrase, doing, std::memory_order_acq_rel) &&
          !same_phrase(phrase, doing))
        continue;  // another phrase took the slot first
    } else if (!same_phrase(phrase, doing)) {
      continue;
    }
    if (slot.args.load(std::memory_order_acquire) == nullptr) keep(slot.args, make_memory_args(doing));
    return;
  }
  // Every slot holds another phrase: the message is made when raised.
}

void name_memory_error(const char* doing) noexcept {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing takes a `MemoryError` from CPython's reserve; should even that
  // fail, the exception set instead is a bare `MemoryError` instance again.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyExceptionInstance_Check(value) && PyErr_GivenExceptionMatches(value, PyExc_MemoryError) &&
      says_nothing(reinterpret_cast<PyBaseExceptionObject*>(value)->args)) {
    PyObject* args = readied_memory_args(doing);
    PyObject* made = nullptr;
    if (args == nullptr) args = made = make_memory_args(doing);
    if (args == nullptr) args = plain_memory_args.load(std::memory_order_acquire);
    if (args != nullptr) {
#if PY_VERSION_HEX >= 0x030C0000
      PyException_SetArgs(value, args);
#else
      Py_XSETREF(reinterpret_cast<PyBaseExceptionObject*>(value)->args, Py_NewRef(args));
#endif
    }
    Py_XDECREF(made);
  }
  PyErr_Restore(type, value, traceback);
}

std::string current_error_text() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    Ref str = Ref::steal(PyObject_Str(value));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (utf8 != nullptr) text = utf8;
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  return text;
}

bool is_conversion_refusal() {
  return error_is({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError, PyExc_KeyError});
}

void add_note(std::string_view note) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
  Ref done = text ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get())) : Ref();
  // A note that cannot be attached is dropped; the original error matters more.
  if (!done) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

void raise_from_current(PyObject* cls, std::string_view message) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref cause = Ref::steal(value);
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref error = text ? Ref::steal(PyObject_CallOneArg(cls, text.get())) : Ref();
  if (!error) return;
  if (cause) {
    PyException_SetContext(error.get(), Ref::borrow(cause.get()).release());
    PyException_SetCause(error.get(), cause.release());
  }
  PyErr_SetObject(cls, error.get());
}

}  // namespace lorvane::py
