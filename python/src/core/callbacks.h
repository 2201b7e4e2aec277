// Python callbacks during training, and the failure slot they share.
//
// While a training call runs the engine on its worker thread, the engine calls
// back into Python three ways: the per-round hook, the custom objective and the
// custom metric. The adapters here stand between the core's callback types and
// the Python callables:
//   1. the calling thread builds them from borrowed callables whose strong
//      references it keeps on its own frame until the worker is joined (so an
//      adapter never owns, and never releases, a Python object);
//   2. the core calls them on the worker thread or a thread of the run's pool;
//      each attaches to the interpreter only around its Python work, with the
//      thread state of the worker, or one made for the call on a pool thread,
//      where no fork can run (core/thread_states.h);
//   3. a Python exception never unwinds into the core: the first one is
//      recorded in the shared `Failure`, the core gets a neutral answer (stop,
//      zero gradients, NaN), and the calling thread raises the recorded
//      exception after the join. Nor does the unwind by which the finalizing
//      interpreter ends a thread: an adapter's thread parks for good instead,
//      before attaching or where the Python code it called was ended
//      (core/py.h).
// From the moment an error is recorded the objective and metric stop calling
// Python and the hook answers stop, so the engine finishes quickly.
// A process that the Python code of a callback forks holds only the thread of
// that call, never the calling thread: it cannot go on with the call, so the
// adapter ends it (status 1, a message on stderr) as soon as that code is back,
// whether it returned or raised. A child must finish inside the callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "metric/custom.h"
#include "objective/custom.h"
#include "core/py.h"
#include "core/thread_states.h"
#include "training/result.h"

namespace lorvane::py {

// The first Python error of one call, shared by the calling thread's signal
// check and every adapter. Record and take only with the interpreter attached;
// the slot may be dropped on any thread.
class Failure {
 public:
  Failure() = default;
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;
  ~Failure();

  // Moves the current Python exception into the slot when it is empty, and
  // drops it otherwise: the first recorded error wins. Attached only.
  void record_current();
  bool failed() const;
  // Moves a recorded error out and sets it as the current Python exception;
  // false when none was recorded. Attached only.
  bool restore();

 private:
  struct Error {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
  };
  mutable std::mutex mutex_;
  Error error_;
  bool held_ = false;
};

using StopFlag = std::atomic<bool>;

// A new float32 NumPy array holding a copy of `values`: shape (len,) for a
// width of at most 1, otherwise (len / width, width) over the leading values.
// Attached only.
Ref rows_array(std::span<const float> values, std::size_t width);

// The per-round hook: answers stop once the stop flag is set or an error is
// recorded; otherwise calls `on_round(iteration, [(set, metric, score), ...])`
// when there is one, whose true result stops training.
training::RoundHook round_hook(std::shared_ptr<const StopFlag> stop, std::shared_ptr<Failure> failure,
                               std::shared_ptr<ThreadStates> states, PyObject* on_round);

// The gradient function of the custom objective: calls `obj(margins)` with the
// margins shaped (rows,) or (rows, outputs) and reads back a pair of 1-D
// float32 arrays (gradients, hessians), one value per margin.
objective::CustomLoss::GradientFunction custom_objective(std::shared_ptr<Failure> failure,
                                                         std::shared_ptr<ThreadStates> states, PyObject* obj,
                                                         std::size_t outputs);

// The function of the custom metric: calls `function(predictions, labels,
// weights or None)`, the labels shaped by `label_columns`, and converts the
// result to a float.
metric::CustomMetric::Function custom_metric(std::shared_ptr<Failure> failure, std::shared_ptr<ThreadStates> states,
                                             PyObject* function, std::size_t label_columns);

}  // namespace lorvane::py
