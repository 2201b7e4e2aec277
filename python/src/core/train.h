// Training from Python: `train(request)` and the interruptible worker it runs on.
//
// Life cycle of an interruptible call (`train`, and the online model's calls):
//   1. The calling thread reads its arguments and makes the call's `Hooks`: a
//      stop flag, the failure slot of the Python callbacks and the commit gate.
//      It builds the callback adapters over them and keeps every strong Python
//      reference on its own frame.
//   2. `run_hooked` starts the work on a new worker thread (8 MiB stack) and
//      waits on the calling thread: it parks detached from the interpreter for
//      at most 50 ms at a time, checks for signals in between (a raising
//      handler, typically Ctrl-C, sets the stop flag and is recorded as the
//      call's failure), lets the call's threads make their Python thread
//      states (core/thread_states.h) and answers the worker's request for a
//      verdict, if any. When the call has Python callbacks, the worker makes
//      its thread state first and deletes it last.
//   3. The worker is joined with the interpreter detached, on every path.
//   4. Outcome, in this order: a panic of the work (anything it did not turn
//      into its result) raises the panic exception "the training thread
//      panicked"; a recorded failure is raised; otherwise the work's result is
//      returned.
// Should the interpreter finalize during the call (the process exits with the
// calling thread still waiting), the calling thread sets the stop flag and
// parks for good at its next wake-up, keeping the state it shares with the
// worker alive; the worker stops at its next check, or parks where it would
// call Python (core/py.h).
// A call begun while the interpreter finalizes (from a `__del__` run by its
// last collections) runs on the calling thread instead, attached, with every
// loop on that thread: no other thread can call Python any more then, and its
// callbacks must run. It cannot be interrupted.
// A long core call without Python callbacks (the generative models' fits and
// samplers) runs the same way through `run_cancellable`: the core sees the
// stop flag as its `Cancellation` and abandons the call between steps.
#pragma once

#include <cxxabi.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "cancellation.h"
#include "core/callbacks.h"
#include "core/errors.h"
#include "core/py.h"
#include "core/thread_states.h"

namespace lorvane::py {

// How the calling thread is woken from its park.
class Parker {
 public:
  // Ends the current park, or the next one when none is in progress.
  void unpark();
  // Waits until unparked or `milliseconds` pass; consumes a pending unpark.
  void park(int milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool token_ = false;
};

// The commit gate of a worker that must not make its work visible until the
// calling thread agrees. A `train` worker never asks, so its phase stays
// `Running`.
struct GateState {
  enum class Phase : std::uint8_t { Abort = 0, Commit = 1, Running = 2, AwaitingVerdict = 3 };

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Running;
  Parker caller;
  // Set when the work runs on the calling thread itself (see `interruptible`),
  // which then gives the verdict where it is asked.
  std::function<bool()> verdict_here;

  // On the worker: asks the calling thread for a verdict and waits for it;
  // true to commit. Touches no Python object.
  bool await_verdict();
};

struct Hooks {
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>(false);
  std::shared_ptr<Failure> failure = std::make_shared<Failure>();
  std::shared_ptr<GateState> gate = std::make_shared<GateState>();
  // The Python thread states of the call's threads, made while the calling
  // thread holds the interpreter, which the asking thread wakes.
  std::shared_ptr<ThreadStates> states =
      std::make_shared<ThreadStates>([gate = gate] { gate->caller.unpark(); });
};

// Runs `work` on a new worker thread while the calling thread (attached)
// waits as described above. Throws `std::system_error` when the system refuses
// the thread (the entry point's `guard` raises `OSError` "failed to spawn
// thread ..."), and `Raised` with the panic exception set when `work` throws
// ("the training thread panicked"). Does not look at the failure slot.
void interruptible(const Hooks& hooks, const std::function<void()>& work);

// `interruptible` over a work returning a value, then the outcome rule: a
// recorded failure is raised (`Raised`), else the value is returned.
template <class Work>
auto run_hooked(const Hooks& hooks, Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> result;
  interruptible(hooks, [&] { result.emplace(work()); });
  if (hooks.failure->restore()) throw Raised{};
  return std::move(*result);
}

// What a worker hands back: its value, or the error a caller may see.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs `body` on the worker, turning the errors a caller may see (the core's
// `LorvaneError`, a binding refusal, a failed allocation or thread start) into the outcome's
// error, to be rethrown on the calling thread after the join; anything else
// escapes as the worker's panic.
template <class T, class Body>
Outcome<T> capture(Body&& body) {
  Outcome<T> outcome;
  try {
    outcome.value.emplace(body());
  } catch (const LorvaneError&) {
    outcome.error = std::current_exception();
  } catch (const PendingError&) {
    outcome.error = std::current_exception();
  } catch (const Cancelled&) {
    // Only a signal (or the interpreter's exit) sets the stop flag: the
    // recorded failure is raised in place of this outcome.
    outcome.error = std::current_exception();
  } catch (const std::exception& error) {
    if (!is_resource_failure(error)) throw;
    outcome.error = std::current_exception();
  }
  return outcome;
}

// Runs the core call `work(cancel)` on the interruptible worker, with `cancel`
// over the stop flag of the call's own `Hooks`. Ctrl-C meanwhile makes the
// core abandon the call at its next check and raises `KeyboardInterrupt`;
// otherwise whatever `work` threw is rethrown here, on the calling thread
// (and translated as if it had run here), or its value is returned.
template <class Work>
auto run_cancellable(Work&& work) -> decltype(work(std::declval<const Cancellation&>())) {
  using Value = decltype(work(std::declval<const Cancellation&>()));
  const Hooks hooks;
  const Cancellation cancel(*hooks.stop);
  Outcome<Value> outcome = run_hooked(hooks, [&] {
    Outcome<Value> done;
    try {
      done.value.emplace(work(cancel));
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended (core/py.h), not the call failing
    } catch (...) {
      done.error = std::current_exception();
    }
    return done;
  });
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(*outcome.value);
}

// The definition of the module function `train`.
PyMethodDef* train_definition();

// The keys of the `train` request (those of its `custom_metric` apart), for
// other readers that refuse one of them given in the wrong place.
std::span<const char* const> train_request_keys();

}  // namespace lorvane::py
