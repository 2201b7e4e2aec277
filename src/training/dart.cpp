/*
 * Computes each round's gradients and, for DART, decides which earlier trees are left out and how
 * weights are rebalanced afterwards. The drop record made at the start of a round links the steps:
 * it sets the weight of the new trees and then tells the final step which old ones to shrink. The
 * random draws happen in a fixed order on the round's generator, which is handed back for further
 * use.
 */
#include "training/dart.h"

#include "error.h"
#include "model/predict.h"
#include "training/train.h"

namespace lorvane::training {

namespace {

constexpr std::uint64_t kDartTag = 0xDA27;
constexpr std::uint64_t kRoundMultiplier = 0x9E3779B9ULL;

}  // namespace

bool dart_active(const config::TrainingParams& params) {
  const config::DartParams* dart = params.booster.dart();
  return dart != nullptr && (dart->rate_drop != 0.0 || dart->skip_drop != 0.0 || dart->one_drop);
}

Rng round_rng(const config::TrainingParams& params, std::size_t t) {
  const std::uint64_t tag = dart_active(params) ? kDartTag : 0;
  return Rng((static_cast<std::uint64_t>(t) * kRoundMultiplier) ^ params.seed ^ tag);
}

RoundStart round_gradients(const Run& run, const model::BoostedModel& model, std::size_t t,
                           std::span<const float> train_margins, std::span<objective::GradPair> gradients) {
  RoundStart start{round_rng(run.params, t), std::nullopt};
  // Leaves `drop` empty, which marks the round as a plain one. It moves `start` out, so it may run
  // only once per call.
  auto from_cache = [&] {
    run.loss->gradient_info_at(train_margins, run.info, gradients, t);
    return std::move(start);
  };
  const std::size_t n_trees = model.num_trees();
  if (!dart_active(run.params) || n_trees == 0) return from_cache();

  const config::DartParams& dart = *run.params.booster.dart();
  Rng& rng = start.rng;
  if (dart.skip_drop > 0.0) {
    const double u = rng.next_f64();
    if (dart.skip_drop > u) return from_cache();
  }
  DartDrop drop;
  drop.dropped.assign(n_trees, 0);
  // One draw is taken per tree whatever the rate, so the generator's position after the loop does
  // not depend on how many trees were dropped.
  for (std::size_t i = 0; i < n_trees; ++i) {
    const double u = rng.next_f64();
    if (dart.rate_drop > u) {
      drop.dropped[i] = 1;
      ++drop.n_dropped;
    }
  }
  if (drop.n_dropped == 0) {
    if (!dart.one_drop) return from_cache();
    drop.dropped[rng.below(n_trees)] = 1;
    drop.n_dropped = 1;
  }

  // Margins without the dropped trees, from scratch as the model predicts them.
  std::vector<float> margins = model::initial_margins(model.base_score, run.dtrain);
  model::accumulate_forest(model, run.dtrain, margins, model::IndexRange{0, n_trees}, tree::TreeWeighting::Model,
                           drop.dropped);
  run.loss->gradient_info_at(margins, run.info, gradients, t);
  start.drop = std::move(drop);
  return start;
}

// With eta 0.5 and 2 dropped trees the new trees weigh 1 / 2.5 = 0.4, and `finish_dart` multiplies
// the dropped ones by 2 / 2.5 = 0.8.
float new_tree_weight(const std::optional<DartDrop>& drop, double eta) {
  if (!drop) return 1.0f;
  return 1.0f / (static_cast<float>(eta) + static_cast<float>(drop->n_dropped));
}

void finish_dart(model::BoostedModel& model, const DartDrop& drop, MarginCaches& caches, double eta) {
  const float dropped = static_cast<float>(drop.n_dropped);
  const float factor = dropped / (static_cast<float>(eta) + dropped);
  if (model.tree_weights.values) {
    std::vector<float>& weights = *model.tree_weights.values;
    // `dropped` covers the trees present when the round began, so trees appended since then keep
    // their weight.
    for (std::size_t i = 0; i < drop.dropped.size() && i < weights.size(); ++i) {
      if (drop.dropped[i] == 1) weights[i] = weights[i] * factor;
    }
  }
  // Cached margins still hold the dropped trees at their old weights, so adding the new trees
  // alone would not correct them.
  caches.recompute(model);
}

}  // namespace lorvane::training
