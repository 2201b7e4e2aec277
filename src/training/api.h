// `Trainer`: the one entry through which every training request reaches the
// boosting engine.
//
// Use:
//   1. The caller fills the record as a literal: the parameter set, the
//      training set and the round count, optionally early stopping, a custom
//      metric and a model to continue (`init_model`).
//   2. `eval` appends evaluation sets (scored in that order) and `on_round`
//      installs the per-round hook; both consume and return the builder.
//   3. `train` consumes the builder: it builds the objective's loss, runs the
//      training body in a pool of `nthread` threads (the caller's pool for 0),
//      validates the trained model and returns the `TrainResult`, or throws
//      the first `LorvaneError`. No partial model ever escapes.
// The hook runs on the thread of the training body, after every round's
// evaluation and early-stopping check; answering `Stop` ends training after
// that round. A `Cancellation` installed with `cancel_on` is checked before
// the first round, between the chunks of the sketch and the binning, and
// after every round: once requested, training ends and `train` throws
// `Cancelled` instead of returning the shortened model. Runs
// share nothing but their immutable inputs, so `train` may be called from
// several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "metric/metric.h"
#include "model/model.h"
#include "training/eval_set.h"
#include "training/result.h"

namespace lorvane::training {

struct Trainer {
  std::vector<EvalSet> evals = {};
  const config::TrainingParams& params;
  const data::DMatrix& dtrain;
  std::size_t num_boost_round = 0;
  std::size_t early_stopping_rounds = 0;  // 0: off
  std::unique_ptr<metric::Metric> custom_metric = nullptr;
  const model::BoostedModel* init_model = nullptr;
  RoundHook round_hook = {};
  Cancellation cancellation = {};

  Trainer eval(const data::DMatrix& dataset, std::string name) && {
    evals.push_back(EvalSet{&dataset, std::move(name)});
    return std::move(*this);
  }

  template <class Hook>
  Trainer on_round(Hook&& hook) && {
    round_hook = RoundHook(std::forward<Hook>(hook));
    return std::move(*this);
  }

  Trainer cancel_on(Cancellation cancel) && {
    cancellation = cancel;
    return std::move(*this);
  }

  TrainResult train() &&;
};

// A run without evaluation sets, early stopping, custom metric, init model or
// hook; only the model is returned.
model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::size_t num_boost_round);

}  // namespace lorvane::training
