#include "core/callbacks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/codec.h"
#include "core/errors.h"
#include "text.h"

namespace lorvane::py {

namespace {

// Attaches the current thread to the interpreter for the scope; a thread that
// is attached already stays as it is, and one that finds the interpreter
// finalizing parks for good (core/py.h). A thread with no thread state (a pool
// thread) gets one from the call's `states` for the scope. Declare it before
// every `Ref` of the scope, so that they are released while still attached.
class Attached {
 public:
  Attached() : state_(ensure_attached()) {}
  explicit Attached(ThreadStates& states) {
    if (PyGILState_GetThisThreadState() == nullptr) {
      if (PyThreadState* made = states.make_here()) {
        attach_state(made);
        made_ = true;
        return;
      }
    }
    state_ = ensure_attached();
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (made_) {
      ThreadStates::drop_current();
    } else {
      PyGILState_Release(state_);
    }
  }

 private:
  PyGILState_STATE state_{};
  bool made_ = false;
};

// The exit status of a process forked inside a callback that left it.
constexpr int kForkedChildStatus = 1;

// Ends a process that the Python code of a callback forked, once that code is
// back in the adapter. Only the forking thread, our worker (or a pool thread),
// exists in it: the thread that waits for the call's result, and whose frames
// own the call's state, is gone, so the call can never return to the caller's
// code there; going on would train to the end and let the process exit as if
// it had finished (or abort, 3.11 refusing to attach this thread again). So it
// ends as `os._exit` ends a process, its Python output kept: the exception the
// callback raised, if any, is shown, sys.stdout and sys.stderr are flushed,
// and a message on the standard error says why. Attached only; returns at once
// in the process that began the call.
void end_if_forked(pid_t process) noexcept {
  if (getpid() == process) return;
  if (PyErr_Occurred() != nullptr) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Display(type, value, traceback);
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  for (const char* stream : {"stdout", "stderr"}) {
    PyObject* file = PySys_GetObject(stream);  // borrowed
    if (file == nullptr || file == Py_None) continue;
    PyObject* done = PyObject_CallMethod(file, "flush", nullptr);
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
  }
  char message[256];
  const int length = std::snprintf(message, sizeof message,
                                   "lorvane: a process forked inside a training callback must finish inside it, ending "
                                   "with os._exit(); process %ld left the callback and ends here with status %d\n",
                                   static_cast<long>(getpid()), kForkedChildStatus);
  for (int written = 0; written < length;) {
    const ssize_t count = write(STDERR_FILENO, message + written, static_cast<std::size_t>(length - written));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<int>(count);
  }
  _exit(kForkedChildStatus);
}

// Runs `body`, attached, and returns its answer; an exception it throws
// becomes the current Python exception, is recorded in `failure`, and
// `fallback()` answers instead. A thread that the finalizing interpreter ended
// inside Python code parks here, before anything of this call is released
// without the interpreter. A process forked by the Python code ends here, on
// either way out of `body` (see `end_if_forked`).
template <class Body, class Fallback>
auto calling_python(Failure& failure, Body&& body, Fallback&& fallback) -> decltype(body()) {
  const pid_t process = getpid();
  return at_boundary(
      [&]() -> decltype(body()) {
        if constexpr (std::is_void_v<decltype(body())>) {
          body();
          end_if_forked(process);
        } else {
          auto answer = body();
          end_if_forked(process);
          return answer;
        }
      },
      [&] {
        translate_current_exception();
        end_if_forked(process);
        failure.record_current();
        return fallback();
      });
}

Ref text_of(const std::string& text) {
  return Ref::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// (set name, metric name, score) for each score of the round, set-major.
Ref round_report(const training::RoundEval& round) {
  Ref report = Ref::checked(PyList_New(0));
  if (round.names == nullptr) return report;
  std::size_t next = 0;
  for (const std::string& dataset : round.names->datasets) {
    for (const std::string& metric : round.names->metrics) {
      if (next == round.scores.size()) return report;
      Ref entry = Ref::checked(PyTuple_New(3));
      PyTuple_SET_ITEM(entry.get(), 0, text_of(dataset).release());
      PyTuple_SET_ITEM(entry.get(), 1, text_of(metric).release());
      PyTuple_SET_ITEM(entry.get(), 2, Ref::checked(PyFloat_FromDouble(round.scores[next++])).release());
      check(PyList_Append(report.get(), entry.get()));
    }
  }
  return report;
}

// 1-D float32 arrays, borrowed in place from the objective's result.
std::span<const float> gradient_array(PyObject* object, const char* name) {
  return row_major<float>(as_array<float>(object, 1), name);
}

}  // namespace

// --- Failure ---------------------------------------------------------------------

Failure::~Failure() {
  if (!held_) return;
  Attached attached;
  Py_XDECREF(error_.type);
  Py_XDECREF(error_.value);
  Py_XDECREF(error_.traceback);
}

void Failure::record_current() {
  Error error;
  PyErr_Fetch(&error.type, &error.value, &error.traceback);
  if (error.type == nullptr) return;
  PyErr_NormalizeException(&error.type, &error.value, &error.traceback);
  if (error.traceback != nullptr && error.value != nullptr) PyException_SetTraceback(error.value, error.traceback);
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      error_ = error;
      held_ = true;
      return;
    }
  }
  // A later error is dropped, outside the lock: releasing it may run Python code.
  Py_XDECREF(error.type);
  Py_XDECREF(error.value);
  Py_XDECREF(error.traceback);
}

bool Failure::failed() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool Failure::restore() {
  Error error;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    error = std::exchange(error_, Error{});
    held_ = false;
  }
  PyErr_Restore(error.type, error.value, error.traceback);
  return true;
}

// --- Arrays ------------------------------------------------------------------------

Ref rows_array(std::span<const float> values, std::size_t width) {
  npy_intp dims[2] = {0, 0};
  int n_dims = 1;
  std::size_t length = values.size();
  if (width <= 1) {
    dims[0] = static_cast<npy_intp>(length);
  } else {
    const std::size_t rows = values.size() / width;
    if (__builtin_mul_overflow(rows, width, &length) || length > static_cast<std::size_t>(NPY_MAX_INTP))
      throw refuse(format("unexpected prediction layout: {} rows of width {} overflow", rows, width));
    dims[0] = static_cast<npy_intp>(rows);
    dims[1] = static_cast<npy_intp>(width);
    n_dims = 2;
  }
  Ref array = Ref::checked(PyArray_SimpleNew(n_dims, dims, NPY_FLOAT32));
  if (length > 0)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(), length * sizeof(float));
  return array;
}

// --- Adapters ----------------------------------------------------------------------

training::RoundHook round_hook(std::shared_ptr<const StopFlag> stop, std::shared_ptr<Failure> failure,
                               std::shared_ptr<ThreadStates> states, PyObject* on_round) {
  using training::RoundControl;
  if (on_round != nullptr) states->use();
  return [stop = std::move(stop), failure = std::move(failure), states = std::move(states),
          on_round](const training::RoundEval& round) {
    if (stop->load() || failure->failed()) return RoundControl::Stop;
    if (on_round == nullptr) return RoundControl::Continue;
    Attached attached(*states);
    const RoundControl answer = calling_python(
        *failure,
        [&] {
          Ref report = round_report(round);
          Ref iteration = Ref::checked(PyLong_FromSize_t(round.iteration));
          Ref result = Ref::checked(PyObject_CallFunctionObjArgs(on_round, iteration.get(), report.get(), nullptr));
          const int truth = PyObject_IsTrue(result.get());
          if (truth < 0) throw Raised{};
          return truth == 1 ? RoundControl::Stop : RoundControl::Continue;
        },
        [] { return RoundControl::Stop; });
    if (answer == RoundControl::Stop) return answer;
    // A signal may have been recorded while `on_round` ran.
    return stop->load() || failure->failed() ? RoundControl::Stop : RoundControl::Continue;
  };
}

objective::CustomLoss::GradientFunction custom_objective(std::shared_ptr<Failure> failure,
                                                         std::shared_ptr<ThreadStates> states, PyObject* obj,
                                                         std::size_t outputs) {
  states->use();
  return [failure = std::move(failure), states = std::move(states), obj, outputs](
             std::span<const float> margins, std::span<const float>, objective::Weights,
             std::span<objective::GradPair> out) {
    std::fill(out.begin(), out.end(), objective::GradPair{});
    if (failure->failed()) return;
    Attached attached(*states);
    calling_python(
        *failure,
        [&] {
          Ref shaped = rows_array(margins, outputs);
          Ref result = Ref::checked(PyObject_CallOneArg(obj, shaped.get()));
          if (!PyTuple_Check(result.get()))
            throw type_error("the custom objective must return a tuple (grad, hess), got " +
                             type_name(Py_TYPE(result.get())));
          if (PyTuple_GET_SIZE(result.get()) != 2)
            throw value_error("expected tuple of length 2, but got tuple of length " +
                              std::to_string(PyTuple_GET_SIZE(result.get())));
          const std::span<const float> grad = gradient_array(PyTuple_GET_ITEM(result.get(), 0), "grad");
          const std::span<const float> hess = gradient_array(PyTuple_GET_ITEM(result.get(), 1), "hess");
          if (grad.size() != out.size() || hess.size() != out.size())
            throw refuse(format("the custom objective returned {} gradients and {} hessians for {} predictions",
                                grad.size(), hess.size(), out.size()));
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = objective::GradPair{grad[i], hess[i]};
        },
        [&] { std::fill(out.begin(), out.end(), objective::GradPair{}); });
  };
}

metric::CustomMetric::Function custom_metric(std::shared_ptr<Failure> failure, std::shared_ptr<ThreadStates> states,
                                             PyObject* function, std::size_t label_columns) {
  states->use();
  return [failure = std::move(failure), states = std::move(states), function, label_columns](
             std::span<const float> predictions, std::span<const float> labels, metric::Weights weights) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (failure->failed()) return kNaN;
    Attached attached(*states);
    return calling_python(
        *failure,
        [&] {
          const std::size_t rows = labels.size() / std::max<std::size_t>(label_columns, 1);
          Ref shaped_predictions = rows_array(predictions, predictions.size() / std::max<std::size_t>(rows, 1));
          Ref shaped_labels = rows_array(labels, label_columns);
          Ref shaped_weights = weights ? rows_array(*weights, 1) : Ref::borrow(Py_None);
          Ref result = Ref::checked(PyObject_CallFunctionObjArgs(function, shaped_predictions.get(),
                                                                 shaped_labels.get(), shaped_weights.get(), nullptr));
          if (PyFloat_CheckExact(result.get())) return PyFloat_AS_DOUBLE(result.get());
          const double value = PyFloat_AsDouble(result.get());
          if (value == -1.0 && PyErr_Occurred()) throw Raised{};
          return value;
        },
        [] { return kNaN; });
  };
}

}  // namespace lorvane::py
