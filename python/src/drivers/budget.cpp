/*
 * Converts the Python arguments into a `BudgetConfig`, trains with the interpreter released and
 * wraps the resulting model as a new Python booster. Every Python object is read before the
 * `Detached` scope and the booster is created after it, so the training itself works on C++
 * references only.
 */
#include "drivers/budget.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/args.h"
#include "core/booster.h"
#include "core/data.h"
#include "core/errors.h"
#include "core/params.h"
#include "training/budget.h"

namespace lorvane::py {

namespace {

// An omitted argument (null) and `None` both mean no value. A 0 is not folded into that case: it
// reaches the config as a count of zero.
std::optional<std::size_t> optional_count(PyObject* object) {
  if (object == nullptr || object == Py_None) return std::nullopt;
  return static_cast<std::size_t>(to_u64(object));
}

PyObject* train_with_budget_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("training", [&] {
    // The first three arguments are required; the last two may be missing, which `optional_count`
    // accepts as null.
    static const Parameters<5> parameters{
        "train_with_budget", {"params", "dtrain", "budget", "iteration_limit", "stopping_rounds"}, 5, 3};
    const auto [params_arg, dtrain_arg, budget_arg, limit_arg, stopping_arg] = parameters.bind(args, nargs, kwnames);
    const config::TrainingParams& params =
        argument("params", [&]() -> const config::TrainingParams& { return params_of(params_arg); });
    const data::DMatrix& dtrain = argument("dtrain", [&]() -> const data::DMatrix& { return dmatrix_of(dtrain_arg); });
    training::budget::BudgetConfig config;
    config.budget = argument("budget", [&] { return to_f64(budget_arg); });
    config.iteration_limit = argument("iteration_limit", [&] { return optional_count(limit_arg); });
    config.stopping_rounds = argument("stopping_rounds", [&] { return optional_count(stopping_arg); });
    // Declared outside the detached scope because the model has to outlive it: `wrap_booster`
    // creates a Python object and so needs the interpreter held again.
    std::optional<model::BoostedModel> model;
    {
      Detached detached;
      model.emplace(training::budget::train_with_budget(params, dtrain, config).model);
    }
    return wrap_booster(std::move(*model)).release();
  });
}

PyMethodDef train_with_budget_method = {
    "train_with_budget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(train_with_budget_function)),
    METH_FASTCALL | METH_KEYWORDS,
    "train_with_budget(params, dtrain, budget, iteration_limit=None, stopping_rounds=None)\n--\n\n"
    "Trains in budget mode (`lorvane::training::budget`). There is no\nround hook, so it is not interruptible."};

}  // namespace

PyMethodDef* train_with_budget_definition() { return &train_with_budget_method; }

}  // namespace lorvane::py
