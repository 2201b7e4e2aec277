#include "core/train.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <new>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/booster.h"
#include "core/data.h"
#include "metric/custom.h"
#include "objective/custom.h"
#include "core/params.h"
#include "parallel.h"
#include "training/api.h"

namespace lorvane::py {

// --- Parking and the gate ----------------------------------------------------------

namespace {

constexpr int kParkMilliseconds = 50;

}  // namespace

void Parker::unpark() {
  {
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  woken_.notify_one();
}

void Parker::park(int milliseconds) {
  std::unique_lock lock(mutex_);
  woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return token_; });
  token_ = false;
}

bool GateState::await_verdict() {
  if (verdict_here) return verdict_here();
  std::unique_lock lock(mutex);
  phase = Phase::AwaitingVerdict;
  caller.unpark();
  // A caller that parked for good at the process's exit never answers: the
  // work is abandoned then, and aborts.
  while (!changed.wait_for(lock, std::chrono::milliseconds(kParkMilliseconds),
                           [this] { return phase != Phase::AwaitingVerdict; })) {
    if (all_abandoned()) return false;
  }
  return phase == Phase::Commit;
}

// --- The worker thread ---------------------------------------------------------------

namespace {

constexpr std::size_t kWorkerStack = std::size_t{8} << 20;

// What the worker shares with the calling thread for one call.
struct WorkerState {
  const std::function<void()>* work = nullptr;
  GateState* gate = nullptr;
  Worker* worker = nullptr;
  // Set when the call's callbacks call Python.
  ThreadStates* states = nullptr;
  std::exception_ptr panic;
  std::atomic<bool> done{false};
};

void* worker_main(void* argument) {
  auto* state = static_cast<WorkerState*>(argument);
  const Worker::Running running(*state->worker);
  // One thread state for all the callbacks this thread runs, as a Python
  // thread has, made where no fork can run (core/thread_states.h).
  PyThreadState* own = state->states != nullptr ? state->states->make_here() : nullptr;
  // Nothing may escape a thread's entry: whatever the work did not turn into
  // its own result is its panic.
  try {
    (*state->work)();
  } catch (abi::__forced_unwind&) {
    // Only the finalizing interpreter ends a thread so, and the calling thread
    // then parks for good instead of waiting for `done`.
    throw;
  } catch (...) {
    state->panic = std::current_exception();
  }
  if (own != nullptr) ThreadStates::drop(own);
  state->done.store(true, std::memory_order_release);
  state->gate->caller.unpark();
  return nullptr;
}

// Gives the worker's verdict request an answer; returns false once no further
// answer can be needed. The gate's lock is held only here, never while parked.
bool answer_gate(const Hooks& hooks) {
  using Phase = GateState::Phase;
  GateState& gate = *hooks.gate;
  std::lock_guard lock(gate.mutex);
  switch (gate.phase) {
    case Phase::Running:
      return true;
    case Phase::AwaitingVerdict:
      gate.phase = hooks.stop->load() || hooks.failure->failed() ? Phase::Abort : Phase::Commit;
      gate.changed.notify_all();
      return false;
    case Phase::Abort:
    case Phase::Commit:
      return false;
  }
  return false;
}

// The calling thread's side: park detached, then check signals and the gate,
// until the worker is done.
void wait_for(const WorkerState& state, const Hooks& hooks) {
  bool watching = true;
  while (!state.done.load(std::memory_order_acquire)) {
    {
      // Should the interpreter finalize meanwhile, this thread parks for good
      // and stays the owner of `state`, with the worker told to stop.
      Detached detached(*hooks.stop);
      hooks.gate->caller.park(kParkMilliseconds);
    }
    hooks.states->serve();
    if (!watching) continue;
    if (PyErr_CheckSignals() < 0) {
      hooks.stop->store(true);
      hooks.failure->record_current();
    }
    watching = answer_gate(hooks);
  }
}

}  // namespace

namespace {

// The call's work on the finalizing thread (see train.h). Attached all along:
// the callbacks' attaching nests, and no thread else runs Python meanwhile.
void run_while_finalizing(const Hooks& hooks, const std::function<void()>& work) {
  const parallel::Serial on_this_thread;
  hooks.gate->verdict_here = [&hooks] { return !hooks.stop->load() && !hooks.failure->failed(); };
  std::exception_ptr panic;
  try {
    work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    panic = std::current_exception();
  }
  hooks.gate->verdict_here = nullptr;
  if (panic) {
    raise_panic("the training thread panicked");
    throw Raised{};
  }
}

}  // namespace

void interruptible(const Hooks& hooks, const std::function<void()>& work) {
  if (finalizing()) {
    run_while_finalizing(hooks, work);
    return;
  }
  Worker worker;
  WorkerState state;
  state.work = &work;
  state.gate = hooks.gate.get();
  state.worker = &worker;
  if (hooks.states->used()) state.states = hooks.states.get();

  const int status = worker.start(worker_main, &state, kWorkerStack);
  if (status == 0) {
    if (state.states != nullptr) state.states->serve_worker();
    wait_for(state, hooks);
    Detached detached;
    worker.join();
  }
  // A refused thread is a resource failure, not a bug: the caller's `guard`
  // raises it as `OSError` naming what the call was doing.
  if (status != 0) throw std::system_error(status, std::generic_category(), "failed to spawn thread");
  if (state.panic) {
    raise_panic("the training thread panicked");
    throw Raised{};
  }
}

// --- train(request) --------------------------------------------------------------------

namespace {

// The request's keys, interned once per process.
enum Key : std::size_t {
  kParams,
  kDtrain,
  kNumBoostRound,
  kEvals,
  kEarlyStoppingRounds,
  kInitModel,
  kObj,
  kOutputs,
  kCustomMetric,
  kOnRound,
  kFunction,
  kName,
  kMaximize,
  kKeyCount
};

constexpr const char* kKeyNames[kKeyCount] = {
    "params", "dtrain",  "num_boost_round", "evals",    "early_stopping_rounds", "init_model", "obj",
    "outputs", "custom_metric", "on_round", "function", "name", "maximize"};

// The request's own keys, then those of its `custom_metric`.
constexpr std::span<const char* const> kRequestKeys(kKeyNames, kFunction);
constexpr std::span<const char* const> kMetricKeys(kKeyNames + kFunction, kKeyCount - kFunction);

PyObject* key(Key which) {
  static Once cells[kKeyCount];
  PyObject* interned =
      cells[which].get([which] { return PyUnicode_InternFromString(kKeyNames[which]); });
  if (interned == nullptr) throw Raised{};
  return interned;
}

// A required key: a failed lookup raises the lookup's own exception.
Ref required(PyObject* mapping, Key which) { return mapping_item(mapping, key(which), true); }

// An optional key: a `KeyError` counts as absent, and so does None unless
// `none_is_value`; any other failure of the lookup raises.
Ref optional(PyObject* mapping, Key which, bool none_is_value = false) {
  Ref value = mapping_item(mapping, key(which), false);
  if (value.get() == Py_None && !none_is_value) return Ref();
  return value;
}

// Converts the value of field `record`.`which`; a refused value becomes
// `TypeError` "failed to extract field {record}.{key}" caused by the
// conversion's error (any other failure leaves as it is).
template <class Convert>
decltype(auto) field(const char* record, Key which, Convert&& convert) {
  try {
    return convert();
  } catch (const PendingError& error) {
    error.restore();
  } catch (const Raised&) {
  }
  if (!is_conversion_refusal()) throw Raised{};
  raise_from_current(PyExc_TypeError, std::string("failed to extract field ") + record + "." + kKeyNames[which]);
  throw Raised{};
}

struct EvalArgument {
  Ref dataset;
  std::string name;
};

std::vector<EvalArgument> read_evals(PyObject* object) {
  if (PyUnicode_Check(object)) throw type_error("expected a sequence of (DMatrix, str) pairs, got str");
  if (!PySequence_Check(object))
    throw type_error("expected a sequence of (DMatrix, str) pairs, got " + type_name(Py_TYPE(object)));
  return read_each(object, "expected a sequence of (DMatrix, str) pairs", [](PyObject* item) {
    if (!PyTuple_Check(item)) throw type_error("expected a (DMatrix, str) tuple, got " + type_name(Py_TYPE(item)));
    if (PyTuple_GET_SIZE(item) != 2)
      throw value_error("expected tuple of length 2, but got tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(item)));
    PyObject* dataset = PyTuple_GET_ITEM(item, 0);
    (void)dmatrix_of(dataset);
    return EvalArgument{Ref::borrow(dataset), to_text(PyTuple_GET_ITEM(item, 1))};
  });
}

struct MetricArgument {
  Ref function;
  std::string name;
  bool maximize = false;
};

MetricArgument read_metric(PyObject* mapping) {
  MetricArgument metric;
  metric.function = required(mapping, kFunction);
  Ref name = required(mapping, kName);
  metric.name = field("MetricRequest", kName, [&] { return to_text(name.get()); });
  Ref maximize = required(mapping, kMaximize);
  metric.maximize = field("MetricRequest", kMaximize, [&] { return to_bool(maximize.get()); });
  return metric;
}

// The request, read key by key in a fixed order. Holds a strong reference to
// every Python object the training borrows, until `train` returns.
struct Request {
  Ref params;
  Ref dtrain;
  std::uint64_t num_boost_round = 0;
  std::vector<EvalArgument> evals;
  std::optional<std::uint64_t> early_stopping_rounds;
  std::optional<SharedModel> init_model;
  Ref obj;
  std::optional<std::uint64_t> outputs;
  std::optional<MetricArgument> custom_metric;
  Ref on_round;
};

Request read_request(PyObject* mapping) {
  constexpr const char* kRecord = "TrainRequest";
  refuse_unknown_keys(mapping, kRequestKeys, kRecord);
  Request request;
  request.params = required(mapping, kParams);
  field(kRecord, kParams, [&] { (void)params_of(request.params.get()); });
  request.dtrain = required(mapping, kDtrain);
  field(kRecord, kDtrain, [&] { (void)dmatrix_of(request.dtrain.get()); });
  Ref rounds = required(mapping, kNumBoostRound);
  request.num_boost_round = field(kRecord, kNumBoostRound, [&] { return to_u64(rounds.get()); });
  if (Ref evals = optional(mapping, kEvals, /*none_is_value=*/true))
    request.evals = field(kRecord, kEvals, [&] { return read_evals(evals.get()); });
  if (Ref rounds_value = optional(mapping, kEarlyStoppingRounds))
    request.early_stopping_rounds = field(kRecord, kEarlyStoppingRounds, [&] { return to_u64(rounds_value.get()); });
  if (Ref model = optional(mapping, kInitModel))
    request.init_model = field(kRecord, kInitModel, [&] { return booster_model(model.get()); });
  request.obj = optional(mapping, kObj);
  if (Ref outputs = optional(mapping, kOutputs))
    request.outputs = field(kRecord, kOutputs, [&] { return to_u64(outputs.get()); });
  if (Ref metric = optional(mapping, kCustomMetric)) {
    // Outside the field's wrapper, so that the message itself names the key.
    refuse_unknown_keys(metric.get(), kMetricKeys, "MetricRequest");
    request.custom_metric = field(kRecord, kCustomMetric, [&] { return read_metric(metric.get()); });
  }
  request.on_round = optional(mapping, kOnRound);
  return request;
}

PyObject* train_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("training", [&] {
    static const Parameters<1> parameters{"train", {"request"}};
    const auto [request_arg] = parameters.bind(args, nargs, kwnames);
    const Request request = argument("request", [&] { return read_request(request_arg); });
    if (request.early_stopping_rounds == std::uint64_t{0})
      throw LorvaneError::invalid_parameter("early_stopping_rounds", "must be greater than zero");

    const config::TrainingParams& given = params_of(request.params.get());
    const data::DMatrix& dtrain = dmatrix_of(request.dtrain.get());
    std::vector<training::EvalSet> evals;
    evals.reserve(request.evals.size());
    for (const EvalArgument& eval : request.evals) evals.push_back({&dmatrix_of(eval.dataset.get()), eval.name});

    const Hooks hooks;
    // With `obj`, a copy of the parameters whose objective is the callable.
    std::optional<config::TrainingParams> with_objective;
    if (request.obj) {
      const std::size_t outputs = request.outputs ? static_cast<std::size_t>(*request.outputs) : dtrain.n_targets();
      with_objective.emplace(given);
      with_objective->objective = objective::Objective(std::make_shared<const objective::CustomLoss>(
          "custom", metric::EvalMetric(metric::EvalMetric::Kind::Rmse),
          custom_objective(hooks.failure, hooks.states, request.obj.get(), outputs), outputs, std::nullopt, std::nullopt,
          given.base_score ? static_cast<float>(*given.base_score) : 0.0f));
    }
    const config::TrainingParams& params = with_objective ? *with_objective : given;
    std::unique_ptr<metric::Metric> metric;
    if (request.custom_metric) {
      metric = std::make_unique<metric::CustomMetric>(
          request.custom_metric->name,
          std::make_shared<const metric::CustomMetric::Function>(
              custom_metric(hooks.failure, hooks.states, request.custom_metric->function.get(), dtrain.n_targets())),
          request.custom_metric->maximize);
    }
    training::RoundHook hook = round_hook(hooks.stop, hooks.failure, hooks.states, request.on_round.get());
    // The rounds stop through the hook; the sketch and the binning through the
    // same flag seen as a cancellation.
    const Cancellation cancel(*hooks.stop);

    Outcome<training::TrainResult> outcome = run_hooked(hooks, [&] {
      return capture<training::TrainResult>([&] {
        return training::Trainer{
            .evals = std::move(evals),
            .params = params,
            .dtrain = dtrain,
            .num_boost_round = static_cast<std::size_t>(request.num_boost_round),
            .early_stopping_rounds = static_cast<std::size_t>(request.early_stopping_rounds.value_or(0)),
            .custom_metric = std::move(metric),
            .init_model = request.init_model ? request.init_model->get() : nullptr,
            .round_hook = std::move(hook),
            .cancellation = cancel,
        }
            .train();
      });
    });
    if (outcome.error) std::rethrow_exception(outcome.error);

    Ref booster = wrap_booster(std::move(outcome.value->model));
    Ref best = outcome.value->best_score ? Ref::checked(PyFloat_FromDouble(*outcome.value->best_score))
                                         : Ref::borrow(Py_None);
    return Ref::checked(PyTuple_Pack(2, booster.get(), best.get())).release();
  });
}

PyMethodDef train_method = {
    "train", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "train(request)\n--\n\n"
    "Trains a model as the dict `request` asks; returns `(booster, best)`,\n"
    "`best` being the best round's score (last set, last metric) with early\n"
    "stopping, else None.\n"
    "\n"
    "Required keys: `params` (a `Params`), `dtrain` (a `DMatrix`) and\n"
    "`num_boost_round`. Optional: `evals` (a list of `(DMatrix, name)`),\n"
    "`early_stopping_rounds`, `init_model` (a `Booster` to continue), `obj`\n"
    "(a custom objective: a callable from the margins to float32\n"
    "`(grad, hess)` arrays), `outputs` (its output count), `on_round`\n"
    "(called as `on_round(iteration, [(set, metric, score), ...])` after\n"
    "every round; a true result stops training) and `custom_metric`.\n"
    "\n"
    "`custom_metric` is a dict `{\"function\": f, \"name\": str,\n"
    "\"maximize\": bool}`. After every round, `f(predictions, labels, weights)`\n"
    "is called for each set of `evals` and returns a real number (a float,\n"
    "an int, a NumPy scalar): the set's score, reported as metric `name`\n"
    "after the `eval_metric` scores, and the one early stopping watches\n"
    "(`maximize`: true when higher is better). `predictions` are float32,\n"
    "`(rows,)` or `(rows, outputs)`, as `Booster.predict(data, \"value\")`\n"
    "gives them, but probabilities for `binary:logitraw` and `multi:softmax`\n"
    "and log times for `survival:aft`; `labels` are the set's float32\n"
    "labels, `(rows,)` or `(rows, targets)`; `weights` are its float32\n"
    "weights, or None."};

}  // namespace

PyMethodDef* train_definition() { return &train_method; }

std::span<const char* const> train_request_keys() { return kRequestKeys; }

}  // namespace lorvane::py
