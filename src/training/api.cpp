#include "training/api.h"

#include "parallel.h"
#include "training/eval.h"
#include "training/train.h"
#include "training/validate.h"

namespace lorvane::training {

namespace {

// `hook`, answering `Stop` without asking it once `cancel` is requested.
RoundHook stop_on_cancel(RoundHook hook, Cancellation cancel) {
  if (!cancel.active()) return hook;
  return [hook = std::move(hook), cancel](const RoundEval& round) {
    if (cancel.requested()) return RoundControl::Stop;
    return hook ? hook(round) : RoundControl::Continue;
  };
}

}  // namespace

TrainResult Trainer::train() && {
  cancellation.check();
  const objective::LossPtr loss = params.loss(dtrain.n_targets());
  TrainRequest request{params,        dtrain, evals, num_boost_round, early_stopping_rounds, std::move(custom_metric),
                       init_model,    cancellation};
  RoundReporter reporter(stop_on_cancel(std::move(round_hook), cancellation));
  // Every parallel loop of the run, the hook and the check of the finished
  // model run in the run's own pool when `nthread` asks for one (validated to
  // at most 65,536 threads); with `nthread` 1, on this thread alone.
  return parallel::with_threads(static_cast<int>(params.nthread), [&] {
    TrainResult result = train_body(std::move(request), loss, std::move(reporter));
    // A run the cancellation shortened is no result.
    cancellation.check();
    validate_trained_model(result.model);
    return result;
  });
}

model::BoostedModel train(const config::TrainingParams& params, const data::DMatrix& dtrain,
                          std::size_t num_boost_round) {
  return Trainer{.params = params, .dtrain = dtrain, .num_boost_round = num_boost_round}.train().model;
}

}  // namespace lorvane::training
