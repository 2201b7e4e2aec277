/*
 * Trains a model that predicts the base score plus a scaled average of its trees.
 * `train_boulevard` steps a `Recursion` once per round; the recursion calls back into `fit_round`,
 * which computes gradients at the given offsets, grows a tree for each, appends the trees to the
 * model and returns their training outputs. Trees stay unscaled during the rounds, while
 * evaluation margins are rebuilt from separate sums. The leaves get the final factor after the
 * last round.
 */
#include "training/boulevard/train.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "training/boulevard/recursion.h"
#include "training/margins.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "training/train.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace lorvane::training {

namespace {

using boulevard::Recursion;
using boulevard::RecursionConfig;
using boulevard::tree_rows;
using objective::GradPair;

// The averaging factor's numerator F.
double boulevard_numerator(const config::TrainingParams& params, double dropout) {
  // Several slots together form one fit, so their sum is only averaged over the rounds. A single
  // slot fits what (1 - dropout) × eta of its own mean leaves over; under squared error an ideal
  // mean a settles at a = y - (1 - dropout) × eta × a, so F × a restores y. Eta 0.8 with dropout
  // 0.5 gives F = 1.4.
  if (params.num_parallel_tree > 1) return 1.0;
  return 1.0 + (1.0 - dropout) * params.eta;
}

// Holds references and pointers only, so what they name must outlive the recursion's calls.
// `reuse` is null without a reuse set.
struct RoundState {
  Run& run;
  const Prepared& prepared;
  model::BoostedModel& model;
  tree::ReuseSet* reuse;
  float base;
  std::vector<std::vector<double>>& eval_sums;
};

std::vector<std::vector<float>> fit_round(RoundState& state, std::span<const std::vector<double>> offsets, Rng& rng) {
  const Run& run = state.run;
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n = dtrain.n_rows();
  const std::size_t k = offsets.size();
  const double base = static_cast<double>(state.base);

  std::vector<std::vector<GradPair>> gpairs(k);
  std::vector<float> margins(n);
  for (std::size_t s = 0; s < k; ++s) {
    // Offsets exclude the base score; it is added in double and the result rounded to float once.
    for (std::size_t i = 0; i < n; ++i) margins[i] = static_cast<float>(offsets[s][i] + base);
    gpairs[s].assign(n, GradPair{});
    run.loss->gradient_info(margins, run.info, gpairs[s]);
  }
  std::vector<RowIds> rows(k);
  // The draws from `rng` all come before growing: rows for every slot, then one sampler seed per
  // slot. Reordering them changes the trees; growing slots in parallel does not disturb them.
  for (std::size_t s = 0; s < k; ++s) rows[s] = sample_rows(params, n, run.labels, run.n_positive, rng);
  std::vector<tree::ColumnSampler> samplers;
  samplers.reserve(k);
  for (std::size_t s = 0; s < k; ++s) {
    samplers.emplace_back(dtrain.n_cols(), dtrain.feature_weights(), rng.next_u64(), params.colsample_bytree,
                          params.colsample_bylevel, params.colsample_bynode);
  }
  if (const PreparedApprox* approx = state.prepared.approx(); approx != nullptr && approx->const_hess) {
    state.prepared.fill_approx_cache(params, dtrain, gpairs[0]);
  }

  std::vector<std::optional<tree::RegTree>> trees(k);
  auto grow = [&](std::size_t s, tree::ReuseSet* reuse) {
    const SlotGradients gradients{gpairs[s], rows[s], nullptr};
    tree::builder::GrownTree grown =
        state.prepared.build_tree(params, dtrain, gradients, samplers[s], TreeExtras{reuse, 0, false});
    trees[s].emplace(std::move(grown.first));
  };
  // One reuse set serves all slots, so its presence forces them to grow one after another.
  const bool parallel = k >= 2 && state.reuse == nullptr && params.device == config::Device::Cpu &&
                        parallel::max_threads() >= 2;
  if (parallel) {
    // A failure is rethrown here, before any tree of this call reaches the model or the evaluation
    // sums.
    parallel::for_each_index_to_first_failure(k, 1, true, [&](std::size_t s) { grow(s, nullptr); }).rethrow();
  } else {
    for (std::size_t s = 0; s < k; ++s) grow(s, state.reuse);
  }

  std::vector<std::vector<float>> outputs(k);
  const std::size_t n_evals = std::min(state.eval_sums.size(), run.evals.size());
  for (std::size_t s = 0; s < k; ++s) {
    outputs[s] = tree_rows(*trees[s], dtrain);
    for (std::size_t e = 0; e < n_evals; ++e) {
      const std::vector<float> values = tree_rows(*trees[s], *run.evals[e].data);
      std::vector<double>& sum = state.eval_sums[e];
      for (std::size_t i = 0; i < std::min(sum.size(), values.size()); ++i) sum[i] += static_cast<double>(values[i]);
    }
    // Comes after the evaluations because the tree is moved away; slot order holds whichever
    // thread finished first.
    state.model.push_tree_weighted(std::move(*trees[s]), 1.0f);
  }
  return outputs;
}

}  // namespace

TrainResult train_boulevard(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const config::BoulevardParams* settings = params.booster.boulevard();
  LORVANE_ENSURE(settings != nullptr, "Boulevard training without Boulevard settings");
  LORVANE_ENSURE(!model.base_score.empty(), "a Boulevard model without a base score");

  const Prepared prepared = run.prepare();
  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(
      run.dtrain.n_cols(), model.trees(), params.toad_penalty_feature, params.toad_penalty_threshold);
  MarginCaches caches(model, run.dtrain, run.evals);
  reporter.watch(run.eval_plan(), run.early_stopping_rounds, 0);

  const double dropout = settings->boulevard_dropout;
  RecursionConfig config;
  config.truncation = settings->boulevard_truncation;
  config.dropout = dropout;
  config.learning_rate = params.eta;
  config.num_parallel_tree = static_cast<std::size_t>(params.num_parallel_tree);
  config.seed = params.seed;
  config.stream = boulevard::kTrainingStream;
  Recursion recursion(config, run.dtrain.n_rows());

  std::vector<std::vector<double>> eval_sums;
  // The cached margins give only the sizes here; each round overwrites them from these sums.
  for (const std::vector<float>& margins : caches.eval_margins) eval_sums.emplace_back(margins.size(), 0.0);

  const float base = model.base_score[0];
  RoundState state{run, prepared, model, reuse ? &*reuse : nullptr, base, eval_sums};
  const boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, Rng& rng, std::size_t,
                                      std::size_t) { return fit_round(state, offsets, rng); };
  const double numerator = boulevard_numerator(params, dropout);
  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    recursion.step(fit);
    // The factor changes every round and applies to old trees too, so margins are recomputed, not
    // incremented. With F = 1.8, a sum of 10 and base 0.5, the fourth round gives 10 × 0.45 + 0.5
    // = 5.
    const double g = numerator / static_cast<double>(std::max<std::size_t>(recursion.rounds(), 1));
    for (std::size_t e = 0; e < eval_sums.size(); ++e) {
      std::vector<float>& margins = caches.eval_margins[e];
      for (std::size_t i = 0; i < margins.size(); ++i) {
        margins[i] = static_cast<float>(eval_sums[e][i] * g + static_cast<double>(base));
      }
    }
    if (reporter.finish_round(r, caches.eval_margins)) break;
  }

  // Counts the rounds run, also after an early stop, and not the trees: 3 slots over 4 rounds give
  // 12 trees, each scaled by 1/4. The minimum of 1 avoids a division by zero when no round ran.
  const std::size_t rounds = std::max<std::size_t>(recursion.rounds(), 1);
  const float factor = static_cast<float>(numerator / static_cast<double>(rounds));
  for (tree::RegTree& tree : model.trees_mut()) tree.scale_leaves(factor);
  inference::BoulevardInfo info;
  info.truncation = settings->boulevard_truncation;
  info.dropout = dropout;
  info.learning_rate = params.eta;
  info.subsample = params.subsample;
  info.reg_lambda = params.lambda;
  info.seed = params.seed;
  info.intercept_from_labels = !params.base_score.has_value();
  model.boulevard = info;
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace lorvane::training
