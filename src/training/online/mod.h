// `OnlineModel`: a trained gbtree model kept together with what it takes to
// bring it up to date after rows of its training data are added or deleted.
//
// Life cycle:
//   1. `from_model` checks that in-place updates are sound for the parameters,
//      the data and the model (`check_supported`, then the model's fit), copies
//      the parameters and the data and, in the approximate mode, builds the
//      update cache (cache.h).
//   2. Each `update_with_commit` checks the change, composes the new training
//      data (kept rows in order, then added rows), brings the model up to date
//      (exact mode: a full retrain; approximate mode: the incremental regrowth
//      of update.h, which corrects the cache in place and journals how to undo
//      it), asks its caller's verdict, and only then swaps in the new model and
//      data. Any failure, stop or abandon leaves the object exactly as it was:
//      the cache is rolled back from the journal.
// The object is not shared between threads here; its owner serialises its use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cancellation.h"
#include "config/params.h"
#include "data/dmatrix.h"
#include "error.h"
#include "model/model.h"
#include "training/online/cache.h"
#include "training/result.h"

namespace lorvane::training::online {

struct UpdateReport {
  std::size_t kept = 0;       // nodes carried over
  std::size_t regrown = 0;    // exact: rounds retrained; approximate: subtrees regrown
  std::size_t refreshed = 0;  // exact: rows of the new data; approximate: rows whose gradients were recomputed
};

// Called once the update has run to its end; true commits, false abandons.
using Verdict = std::function<bool()>;

// The preconditions of in-place updates, in order; throws the first failure.
void check_supported(const config::TrainingParams& params, const data::DMatrix& data, bool approximate);
// The data preconditions, `what` naming the matrix ("data", "additions").
void check_data(const data::DMatrix& data, std::string_view what);
// The error of a stopped or abandoned update.
LorvaneError interrupted();
// The error of a training that its hook stopped.
LorvaneError training_interrupted();
// Nodes whose left child, split feature, threshold (32-bit equality) and
// default direction agree, over the tree and node positions both models have.
std::size_t kept_nodes(const model::BoostedModel& old_model, const model::BoostedModel& new_model);
// The kept rows of `current` (mask byte 0) in order, then the added rows.
data::DMatrix compose(const data::DMatrix& current, std::span<const std::uint8_t> deleted,
                      const data::DMatrix* additions);

class OnlineModel {
 public:
  // `cancel` stops the cache build between its steps (`Cancelled` is thrown,
  // nothing is built); the exact mode builds nothing long to stop.
  static OnlineModel from_model(model::BoostedModel model, const config::TrainingParams& params,
                                const data::DMatrix& data, bool approximate, double tolerance,
                                const Cancellation& cancel = {});
  // `check_supported`, then `num_boost_round` rounds of training with `hook`
  // after each and `cancel` watched throughout, then `from_model` of the
  // trained model with `cancel`. When `hook` stops the training, nothing is
  // built (the approximate mode's replay of a shortened model would only be
  // thrown away): it ends with `training_interrupted()`.
  static OnlineModel train(const config::TrainingParams& params, const data::DMatrix& data,
                           std::size_t num_boost_round, bool approximate, double tolerance, const RoundHook& hook,
                           const Cancellation& cancel = {});

  OnlineModel(OnlineModel&&) noexcept = default;
  OnlineModel& operator=(OnlineModel&&) noexcept = default;

  UpdateReport update_with_commit(const data::DMatrix* additions, std::span<const std::size_t> deletions,
                                  const RoundHook& hook, const Verdict& verdict);

  // The deletion mask of the change, after checking it.
  std::vector<std::uint8_t> check_change(const data::DMatrix* additions, std::span<const std::size_t> deletions) const;

  const config::TrainingParams& params() const { return params_; }
  bool approximate() const { return approximate_; }
  double tolerance() const { return tolerance_; }
  const model::BoostedModel& model() const { return model_; }
  const data::DMatrix& data() const { return data_; }
  const std::optional<Cache>& cache() const { return cache_; }

 private:
  // `update_with_commit` inside the pool of the model's `nthread`.
  UpdateReport update_in_pool(const data::DMatrix* additions, std::span<const std::size_t> deletions,
                              const RoundHook& hook, const Verdict& verdict);

  OnlineModel(config::TrainingParams params, bool approximate, double tolerance, model::BoostedModel model,
              data::DMatrix data, std::optional<Cache> cache)
      : params_(std::move(params)),
        approximate_(approximate),
        tolerance_(tolerance),
        model_(std::move(model)),
        data_(std::move(data)),
        cache_(std::move(cache)) {}

  config::TrainingParams params_;
  bool approximate_ = false;
  double tolerance_ = 0.0;
  model::BoostedModel model_;
  data::DMatrix data_;
  std::optional<Cache> cache_;
};

// Fails when a present cell of an added row is at or beyond its feature's
// last cut (the approximate mode keeps the training data's bins).
void check_within_cuts(const Cache& cache, const data::DMatrix& additions);

}  // namespace lorvane::training::online
