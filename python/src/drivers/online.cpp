/*
 * Keeps a model together with its training data behind one Python object and updates it in place
 * by adding and deleting rows. Training or resuming builds an `OnlineState`; an update then holds
 * its state word alone through `with_state`, while the model and data getters share it through
 * `reading_state`. Training and updates run on a hooked worker whose errors return as an `Outcome`
 * and are rethrown on the calling thread. The row count sits in an atomic beside the word, so
 * reading it needs no hold.
 */
#include "drivers/online.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cancellation.h"
#include "core/args.h"
#include "core/booster.h"
#include "core/codec.h"
#include "core/data.h"
#include "core/errors.h"
#include "core/params.h"
#include "text.h"
#include "core/train.h"
#include "training/online/mod.h"
#include "training/online/state.h"

namespace lorvane::py {

namespace {

using training::online::OnlineModel;
using training::online::UpdateReport;

// One cell per Python type, passed to `heap_type` by the accessors at the end, so that each type
// is created once and then shared.
Once online_model_cell;
Once online_params_cell;

// The value stored in a Python `OnlineParams`. `train` and `from_model` copy it to a local before
// the long work starts.
struct OnlineMode {
  bool approximate = false;
  double tolerance = 0.0;  // meaningful in the approximate mode only
};

// The state behind one Python `OnlineModel`.
struct OnlineState {
  // Members are initialised in declaration order, so `core` must stay declared before `num_row`,
  // whose first value is read from it. It reads `core` and not `model`, which has been moved from
  // by then.
  explicit OnlineState(OnlineModel model) : core(std::move(model)), num_row(core.data().n_rows()) {}

  training::online::StateWord word;
  OnlineModel core;  // read or changed only by the holder of `word`
  std::atomic<std::uint64_t> num_row;
};

using SharedState = std::shared_ptr<OnlineState>;

const char* const kBusy =
    "the online model is being updated (from another thread or this update's callback); its model, data and "
    "updates are available once the update returns";
const char* const kPoisoned = "an earlier update of this online model panicked; its state is unknown";

// Runs `body` holding the state word alone, tried once: the busy or poisoned
// error when another holder (a writer or a reader) has it or an earlier holder
// panicked. A broken invariant escaping `body` (anything but the errors a
// caller expects, after which the state is unchanged) poisons the state for
// good. A hold that another thread had at a fork stays in the child, whose
// model may be half updated: there its reads and updates are refused as busy.
template <class Body>
decltype(auto) with_state(OnlineState& state, Body&& body) {
  using Try = training::online::StateWord::Try;
  // A refused caller throws before `releaser` exists. Creating the releaser first would give back
  // a hold that belongs to another thread.
  const Try tried = state.word.try_hold();
  if (tried != Try::Acquired) throw refuse(tried == Try::Poisoned ? kPoisoned : kBusy);
  // `releaser` keeps a reference to this flag, not a copy. A handler below sets it before the
  // exception leaves the function, and the destructor runs after that, so the word is released
  // with the final value.
  bool poison = false;
  struct Release {
    training::online::StateWord& word;
    const bool& poison;
    ~Release() { word.release(poison); }
  } releaser{state.word, poison};
  try {
    return body();
  } catch (const LorvaneError&) {
    throw;
  } catch (const PendingError&) {
    throw;
  } catch (const std::exception& error) {
    // A refused allocation or thread leaves the state as the update's own
    // errors do; anything else is a bug and poisons it.
    if (!is_resource_failure(error)) poison = true;
    throw;
  } catch (...) {
    poison = true;
    throw;
  }
}

// Runs `body`, which only reads the state, with a share of the state word,
// tried once: readers share it with each other; the busy or poisoned error
// when a writer holds it or an earlier holder panicked. `body` copies the
// model or the data with the interpreter released and never runs Python code
// or a callback, so the thread holding a share never forks: a share that a
// child of a fork finds in the word was another thread's, and counts as given
// back there (state.h).
template <class Body>
decltype(auto) reading_state(OnlineState& state, Body&& body) {
  using Try = training::online::StateWord::Try;
  // As in `with_state`, the releaser is created only after the share is acquired, so a refused
  // reader gives nothing back.
  const Try tried = state.word.try_share();
  if (tried != Try::Acquired) throw refuse(tried == Try::Poisoned ? kPoisoned : kBusy);
  // There is no poison flag here: `body` only reads, so an exception such as a failed allocation
  // during a copy leaves the state as it was and just returns the share.
  struct Release {
    training::online::StateWord& word;
    ~Release() { word.release_shared(); }
  } releaser{state.word};
  return body();
}

OnlineState& self_state(PyObject* self) { return *value_of<SharedState>(self); }

// `value_of` is told the stored type by its template argument, so the object's Python type has to
// be checked before it is used.
const OnlineMode& mode_of(PyObject* object) {
  PyTypeObject* type = online_params_type();
  if (type == nullptr) throw Raised{};
  if (!PyObject_TypeCheck(object, type)) throw type_error("expected OnlineParams, got " + type_name(Py_TYPE(object)));
  return value_of<OnlineMode>(object);
}

// The state is held by shared pointer so that a running update can keep its own share of it, apart
// from the Python object.
Ref wrap_online(OnlineModel model) {
  PyTypeObject* type = online_model_type();
  if (type == nullptr) throw Raised{};
  return make_object(type, std::make_shared<OnlineState>(std::move(model)));
}

PyCFunction fast(PyObject* (*function)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// --- OnlineModel ----------------------------------------------------------------

PyObject* online_train(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("training", [&] {
    static const Parameters<4> parameters{"train", {"params", "dtrain", "num_boost_round", "mode"}};
    const auto [params_arg, dtrain_arg, rounds_arg, mode_arg] = parameters.bind(args, nargs, kwnames);
    const config::TrainingParams& params =
        argument("params", [&]() -> const config::TrainingParams& { return params_of(params_arg); });
    const data::DMatrix& dtrain = argument("dtrain", [&]() -> const data::DMatrix& { return dmatrix_of(dtrain_arg); });
    const std::uint64_t rounds = argument("num_boost_round", [&] { return to_u64(rounds_arg); });
    const OnlineMode mode = argument("mode", [&] { return mode_of(mode_arg); });

    const Hooks hooks;
    // `train` has no callback parameter, so the hook is given null where `update` passes
    // `on_round`.
    training::RoundHook hook = round_hook(hooks.stop, hooks.failure, hooks.states, nullptr);
    // The rounds stop through the hook; the sketch, the binning and the update
    // cache's build through the same flag seen as a cancellation.
    const Cancellation cancel(*hooks.stop);
    // `capture` stores whatever training throws, and the error is rethrown below on the calling
    // thread, inside `guard`. The references to `params` and `dtrain` stay valid throughout, since
    // the caller holds the arguments until this function returns.
    Outcome<OnlineModel> outcome = run_hooked(hooks, [&] {
      return capture<OnlineModel>([&] {
        return OnlineModel::train(params, dtrain, static_cast<std::size_t>(rounds), mode.approximate,
                                  mode.tolerance, hook, cancel);
      });
    });
    if (outcome.error) std::rethrow_exception(outcome.error);
    return wrap_online(std::move(*outcome.value)).release();
  });
}

PyObject* online_from_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("building an online model", [&] {
    static const Parameters<4> parameters{"from_model", {"booster", "params", "dtrain", "mode"}};
    const auto [booster_arg, params_arg, dtrain_arg, mode_arg] = parameters.bind(args, nargs, kwnames);
    // The shared pointer keeps the booster's model alive while it is cloned on the way into
    // `from_model`.
    const SharedModel model = argument("booster", [&] { return booster_model(booster_arg); });
    const config::TrainingParams& params =
        argument("params", [&]() -> const config::TrainingParams& { return params_of(params_arg); });
    const data::DMatrix& dtrain = argument("dtrain", [&]() -> const data::DMatrix& { return dmatrix_of(dtrain_arg); });
    const OnlineMode mode = argument("mode", [&] { return mode_of(mode_arg); });
    // The online model is built on a clone, so later updates change that copy and leave the
    // booster passed in as it was.
    OnlineModel online = run_cancellable([&](const Cancellation& cancel) {
      return OnlineModel::from_model(model->clone(), params, dtrain, mode.approximate, mode.tolerance, cancel);
    });
    return wrap_online(std::move(online)).release();
  });
}

// Turns the arguments into C++ values, runs the update on a worker under the state word, and
// returns either `None` for a stop or a tuple of three counts. The word is not taken until the
// worker runs, so a bad argument fails without touching the state.
PyObject* online_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("updating an online model", [&] {
    static const Parameters<3> parameters{"update", {"additions", "deletions", "on_round"}, 3, 2};
    const auto [additions_arg, deletions_arg, on_round_arg] = parameters.bind(args, nargs, kwnames);
    // `None` means that no rows are added and reaches the core as a null pointer.
    const data::DMatrix* additions = argument("additions", [&]() -> const data::DMatrix* {
      if (additions_arg == Py_None) return nullptr;
      return &dmatrix_of(additions_arg);
    });
    PyArrayObject* array = argument("deletions", [&] { return as_array<std::int64_t>(deletions_arg, 1); });
    PyObject* on_round = on_round_arg == nullptr || on_round_arg == Py_None ? nullptr : on_round_arg;
    const auto given = row_major<std::int64_t>(array, "deletions");
    std::vector<std::size_t> deletions(given.size());
    // With `[3, -1]`, the first index is copied and the second raises the error for -1. The state
    // word is not held yet, so nothing has changed.
    for (std::size_t i = 0; i < given.size(); ++i) {
      const std::int64_t row = given[i];  // read once: the caller's array may change meanwhile
      if (row < 0) throw refuse(format("deletions: negative row index {}", row));
      deletions[i] = static_cast<std::size_t>(row);
    }

    // Strong references for the worker's lifetime: the array it reads and the
    // callable it calls.
    const Ref deletions_ref = Ref::borrow(deletions_arg);
    const Ref on_round_ref = Ref::borrow(on_round);
    // A copy of the shared pointer, not a reference to the one inside `self`, so this update has
    // its own share of the state.
    const SharedState state = value_of<SharedState>(self);
    const Hooks hooks;
    // Set on the worker and read on this thread after the run, hence atomic. It is shared because
    // the adapter may be copied as a `RoundHook`, and all copies must set the same flag.
    const auto hook_stopped = std::make_shared<std::atomic<bool>>(false);
    training::RoundHook base = round_hook(hooks.stop, hooks.failure, hooks.states, on_round);
    // Passes the base hook's answer on unchanged and only records that it was a stop. Without the
    // record, a stopped update could not be told apart from a failed one once the outcome is back.
    const training::RoundHook adapter = [base = std::move(base), hook_stopped](const training::RoundEval& round) {
      const training::RoundControl answer = base(round);
      if (answer == training::RoundControl::Stop) hook_stopped->store(true);
      return answer;
    };
    // Called on the worker once the last iteration is done and before the update is applied. It
    // waits at the gate until the calling thread has checked for signals, so a late Ctrl-C still
    // leaves the model unchanged.
    const training::online::Verdict verdict = [gate = hooks.gate] { return gate->await_verdict(); };

    Outcome<UpdateReport> outcome = run_hooked(hooks, [&] {
      return capture<UpdateReport>([&] {
        // The word is taken inside `capture`, so a busy or poisoned error travels back in the
        // outcome like any other. It stays held across the callbacks and the wait for the verdict,
        // which is why an `on_round` that reads `model` or `data` gets the busy error.
        return with_state(*state, [&] {
          const UpdateReport report = state->core.update_with_commit(additions, deletions, adapter, verdict);
          // Stored while the word is still held and only after the update has succeeded; a throw
          // above skips it. With 100 rows, 10 additions and 3 deletions, readers of `num_row` see
          // 100 until this line and 107 after it.
          state->num_row.store(state->core.data().n_rows());
          return report;
        });
      });
    });
    // Tested before the error, so that a stop asked for by the hook returns `None` even if the
    // core reported the stop as an exception.
    if (hook_stopped->load()) Py_RETURN_NONE;
    if (outcome.error) std::rethrow_exception(outcome.error);
    const UpdateReport& report = *outcome.value;
    // Each `n` makes `Py_BuildValue` read a `Py_ssize_t` from the variable arguments, so the casts
    // must match the format. The result is `(kept, regrown, refreshed)`.
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(report.kept), static_cast<Py_ssize_t>(report.regrown),
                         static_cast<Py_ssize_t>(report.refreshed));
  });
}

PyObject* get_model(PyObject* self, void*) {
  return guard("copying a model", [&] {
    OnlineState& state = self_state(self);
    std::optional<model::BoostedModel> copy;
    {
      // The interpreter is released before the share is tried and taken back only after the share
      // is returned. No reader therefore waits for the interpreter while holding a share, which
      // would make updates fail as busy for longer than the copy takes.
      Detached detached;
      reading_state(state, [&] { copy.emplace(state.core.model().clone()); });
    }
    return wrap_booster(std::move(*copy)).release();
  });
}

PyObject* get_data(PyObject* self, void*) {
  return guard("copying a DMatrix", [&] {
    OnlineState& state = self_state(self);
    std::optional<data::DMatrix> copy;
    {
      Detached detached;
      // Copies under a share, as `get_model` does, so both getters can run at the same time. They
      // are separate reads, though: an update between them leaves the copied model and data from
      // different states.
      reading_state(state, [&] { copy.emplace(state.core.data().clone()); });
    }
    return wrap_dmatrix(std::move(*copy)).release();
  });
}

// Takes no hold, so it works during an update and from its callback. It needs no `guard` either:
// an atomic load cannot throw, and a null from `PyLong_FromUnsignedLongLong` already carries its
// Python error.
PyObject* get_num_row(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(self_state(self).num_row.load());
}

PyMethodDef online_model_methods[] = {
    {"train", fast(online_train), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "train(params, dtrain, num_boost_round, mode)\n--\n\nTrains `num_boost_round` iterations on `dtrain`, keeping "
     "what updates\nneed."},
    {"from_model", fast(online_from_model), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_model(booster, params, dtrain, mode)\n--\n\nResumes from `booster`, trained with `params` on `dtrain`."},
    {"update", fast(online_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, additions, deletions, on_round=None)\n--\n\nAdds `additions`' rows and deletes the rows "
     "`deletions`, calling\n`on_round(iteration, scores) -> stop` after every updated iteration.\nReturns `None` when "
     "`on_round` stopped the update, which then changed\nnothing, as does an exception or `KeyboardInterrupt` "
     "(re-raised): the\nupdate is applied only once the caller has checked for signals after\nthe last iteration."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef online_model_getset[] = {
    {"model", get_model, nullptr, "The current model (a copy).", nullptr},
    {"data", get_data, nullptr, "The current training data (a copy).", nullptr},
    {"num_row", get_num_row, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `slots` is static because `spec` keeps a pointer to it after this function returns. Direct
// instantiation is disallowed, since an object without a `SharedState` would break every method;
// instances come from `train` and `from_model` through `make_object`.
PyType_Spec& online_model_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(
                      "A model with its training data and update state. The one class with\nmutable state: an update "
                      "changes it in place (copying the per-node\nhistograms would cost more than the update) under a "
                      "lock that is never\nwaited for: while an update holds it (its callback included), reading\nthe "
                      "model or data and starting another update fail fast instead of\ndeadlocking on it, as does an "
                      "update that meets a read. Reads share it\nwith each other. The row count is readable "
                      "throughout.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<SharedState>)},
      {Py_tp_methods, online_model_methods},
      {Py_tp_getset, online_model_getset},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "lorvane._lorvane.OnlineModel",
      sizeof(Object<SharedState>),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return spec;
}

// --- OnlineParams ---------------------------------------------------------------

PyObject* params_exact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // `exact` takes no arguments, but `bind` is still called so that any given ones are checked
    // against the empty parameter list.
    static const Parameters<0> parameters{"exact", {}};
    (void)parameters.bind(args, nargs, kwnames);
    PyTypeObject* type = online_params_type();
    if (type == nullptr) throw Raised{};
    return make_object(type, OnlineMode{false, 0.0}).release();
  });
}

PyObject* params_approximate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Parameters<1> parameters{"approximate", {"tolerance"}};
    const auto [tolerance_arg] = parameters.bind(args, nargs, kwnames);
    const double tolerance = argument("tolerance", [&] { return to_f64(tolerance_arg); });
    // Written as a negated range test so that NaN is refused too: both comparisons are false for
    // NaN and the negation raises. 1.0 is accepted and 0.0 is not.
    if (!(tolerance > 0.0 && tolerance <= 1.0))
      throw LorvaneError::invalid_parameter("tolerance", format("must be in (0, 1], got {}", tolerance));
    PyTypeObject* type = online_params_type();
    if (type == nullptr) throw Raised{};
    return make_object(type, OnlineMode{true, tolerance}).release();
  });
}

PyMethodDef online_params_methods[] = {
    {"exact", fast(params_exact), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "exact()\n--\n\n"
     "The exact update mode, for `OnlineModel.train` and `from_model`:\n"
     "every update retrains all rounds on the changed data, so the model\n"
     "equals one trained from scratch on it. It keeps nothing beyond the\n"
     "model and a copy of the training data."},
    {"approximate", fast(params_approximate), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "approximate(tolerance)\n--\n\n"
     "The approximate update mode, for `OnlineModel.train` and\n"
     "`from_model`: every update corrects each node's cached histogram by the\n"
     "changed rows, keeps the node's split while fewer than\n"
     "max(1, floor(`tolerance` × candidates)) of its candidate splits beat it,\n"
     "regrows the subtrees under the others and recomputes the leaves.\n"
     "`tolerance` is in (0, 1] (more keeps more; `LorvaneError` otherwise).\n"
     "The cache takes internal nodes × total bins × 16 bytes plus\n"
     "trees × training rows × 8 bytes, beside the data copy."},
    {nullptr, nullptr, 0, nullptr},
};

// Instances come only from `exact` and `approximate`, so an approximate mode reaching `train` or
// `from_model` has already passed the tolerance check.
PyType_Spec& online_params_spec() {
  static PyType_Slot slots[] = {
      {Py_tp_doc,
       const_cast<char*>("An update mode (`online::OnlineParams`): `exact()` or `approximate(tolerance)`.")},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_object<OnlineMode>)},
      {Py_tp_methods, online_params_methods},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "lorvane._lorvane.OnlineParams",
      sizeof(Object<OnlineMode>),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  return spec;
}

}  // namespace

// Both accessors can return null when the type cannot be created, so callers in this code test the
// result and throw `Raised` before using it.
PyTypeObject* online_model_type() { return heap_type(online_model_cell, online_model_spec()); }
PyTypeObject* online_params_type() { return heap_type(online_params_cell, online_params_spec()); }

}  // namespace lorvane::py
