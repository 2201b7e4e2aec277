/*
 * Drives boosting from set-up to the finished model. A round takes one of three paths: refreshing
 * old trees, growing vector-leaf trees, or growing one tree per slot; the two growing paths share
 * the checked gradient step and the DART finish. The margin caches carry state between rounds:
 * gradients are computed from the training margins, which must hold the earlier trees by then. The
 * generator in `RoundStart` passes from gradients to row bags to tree growth, so the order of
 * those calls decides which random numbers each one gets. Shrinkage factors gather during the loop
 * and become tree weights and base scores after it.
 */
#include "training/round.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <vector>

#include "checked.h"
#include "error.h"
#include "model/predict.h"
#include "model/shrinkage.h"
#include "training/dart.h"
#include "training/grow.h"
#include "training/margins.h"
#include "training/prepare.h"
#include "training/refresh.h"
#include "training/row_sampling.h"
#include "training/sampling.h"
#include "training/train.h"
#include "training/validate.h"
#include "tree/reuse.h"

namespace lorvane::training {

namespace {

using objective::GradPair;

// Chooses between the two growing paths of `train_trees`. A loss with one output, or a tree method
// other than Hist and Auto, takes the slot path even when MultiOutputTree is set.
bool grows_vector_leaves(const Run& run) {
  const config::TrainingParams& params = run.params;
  return params.multi_strategy == config::MultiStrategy::MultiOutputTree && run.loss->n_outputs() >= 2 &&
         (params.tree_method == config::TreeMethod::Hist || params.tree_method == config::TreeMethod::Auto);
}

// The factor the ensemble is scaled by before round t's trees are added.
double shrink_factor(const ModelShrinkSettings& shrink, std::size_t t) {
  // The early return also keeps the Decreasing mode from dividing by zero.
  if (t == 0) return 1.0;
  // With rate 0.2, Decreasing gives 0.2 / 4 = 0.05 at t = 4, hence a factor of 0.95. The other
  // mode with eta 0.5 gives 0.2 × 0.5 = 0.1, hence 0.9 in each round after round 0.
  const double c = shrink.mode == config::ModelShrinkMode::Decreasing ? shrink.rate / static_cast<double>(t)
                                                                     : shrink.rate * shrink.eta;
  return 1.0 - c;
}

// Before the first round of a continued approximate-method run with constant
// hessians and gradient-based sampling, the run's approximate index is built
// from the continued model's gradients.
void warm_start_approx_index(const Run& run, const model::BoostedModel& model, const Prepared& prepared,
                             std::vector<GradPair>& gradients, std::vector<GradPair>& group_scratch) {
  const config::TrainingParams& params = run.params;
  std::vector<float> margins = model::margin_from_trees(model, run.dtrain, 0, model.num_trees());
  // This generator is local, so the sampling below does not advance the one a boosting round uses.
  Rng rng = round_rng(params, 0);
  run.loss->gradient_info(margins, run.info, gradients);
  check_gradients(*run.loss, gradients);
  const std::size_t k = run.loss->n_outputs();
  std::span<const GradPair> first = gradients;
  // The sampler is called with width 1, so with several outputs only output 0 of a row counts: for
  // k = 3, rows 0, 1 and 2 read pairs 0, 3 and 6.
  if (k > 1) {
    const std::size_t n = run.dtrain.n_rows();
    group_scratch.resize(n);
    for (std::size_t r = 0; r < n; ++r) group_scratch[r] = gradients[r * k];
    first = group_scratch;
  }
  // No sample means the target covers every row, and the unsampled pairs are used. `sample` must
  // stay alive through the next call, because the span points into it.
  const std::optional<GradientSample> sample = gradient_based_sample(first, 1, rng, params.subsample);
  prepared.fill_approx_cache(params, run.dtrain, sample ? std::span<const GradPair>(sample->gpairs) : first);
}

// The round's gradients (`round_gradients`), refused when a cell is not
// finite. Every round that grows trees, one tree per output or vector leaves,
// takes its gradients from here, so the check comes before any tree is grown,
// any split gradient is derived and any row is sampled.
RoundStart checked_round_gradients(const Run& run, const model::BoostedModel& model, std::size_t t,
                                   std::span<const float> train_margins, std::span<GradPair> gradients) {
  RoundStart round = round_gradients(run, model, t, train_margins, gradients);
  check_gradients(*run.loss, gradients);
  return round;
}

// The split pairs of a vector-leaf round, checked: their length and the
// monotone constraints they cannot serve.
void check_split_gradient(const objective::SplitGradient& split, std::size_t n, const config::TrainingParams& params) {
  // A width of 0 counts as 1 here, so the error reports a useful expected length; the width itself
  // is refused just below.
  const std::size_t expected = checked_product("split gradient pairs", {n, std::max<std::size_t>(split.width, 1)});
  if (split.width < 1 || split.pairs.size() != expected) {
    throw LorvaneError::dimension_mismatch("split gradient length (n_rows * split n_targets)", expected,
                                           split.pairs.size());
  }
  // The caller runs this check only when the loss supplies split pairs; without them, monotone
  // constraints pass this point.
  if (std::any_of(params.monotone_constraints.begin(), params.monotone_constraints.end(),
                  [](config::Monotone d) { return d != config::Monotone::None; })) {
    throw LorvaneError::invalid_parameter("monotone_constraints",
                                          "monotone constraints are not supported with reduced split gradients");
  }
}

// A round of P vector-leaf trees, each added to the caches and the model
// before the next is grown.
void vector_leaf_round(const Run& run, model::BoostedModel& model, const Prepared& prepared, std::size_t t,
                       MarginCaches& caches, std::vector<GradPair>& gradients, std::vector<GradPair>& noise,
                       std::span<const std::uint32_t> all_rows) {
  const config::TrainingParams& params = run.params;
  const std::size_t n = run.dtrain.n_rows();
  const std::size_t k = run.loss->n_outputs();
  RoundStart round = checked_round_gradients(run, model, t, caches.train_margins, gradients);
  std::optional<objective::SplitGradient> split = run.loss->split_gradient(t, gradients);
  if (split) check_split_gradient(*split, n, params);
  const float weight = new_tree_weight(round.drop, params.eta);
  // `structure` starts as the full gradients and may be replaced by reduced pairs, then by noisy
  // ones, in that order, so noise lands on the reduced pairs. `gradients` itself goes into
  // `context` unchanged.
  VectorLeafRound structure{gradients, k, false};
  if (split) structure = VectorLeafRound{split->pairs, split->width, true};
  if (run.langevin) structure.split_pairs = run.langevin->structure_gradients(structure.split_pairs, t, noise);

  // Passing `false` asks for one bag per parallel tree. The bags are drawn before the first tree
  // grows, so growth draws follow the bag draws.
  const RowSubsets subsets = iteration_row_subsets(params, false, run.labels, run.n_positive, run.groups, n, round.rng);
  const RoundContext context{run, prepared, structure.split_pairs, gradients, k, t};
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  for (std::size_t index = 0; index < p; ++index) {
    VectorLeafTree grown = grow_vector_leaf_tree(context, structure, subsets.rows_for(index, all_rows), round.rng);
    auto& [tree, leaf_rows] = grown.grown;
    // Under dropout the caches are left alone here; `finish_dart` handles them once the P trees
    // are in the model.
    if (!round.drop) {
      std::optional<std::span<const tree::builder::LeafRows>> rows;
      // The leaf row lists can stand in for routing only if the tree saw every training row. A bag
      // or a gradient sample leaves rows out, and those would miss their margin update.
      if (subsets.all_rows && !grown.sampled) rows = std::span<const tree::builder::LeafRows>(leaf_rows);
      caches.add_tree(tree, true, 0, rows);
    }
    // The move comes last, since `add_tree` still has to read the tree.
    model.push_tree_weighted(std::move(tree), weight);
  }
  if (round.drop) finish_dart(model, *round.drop, caches, params.eta);
}

}  // namespace

TrainResult train_trees(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n = dtrain.n_rows();
  const std::size_t k = run.loss->n_outputs();
  const bool update = params.process_type.is_update();

  // Stays empty in an update run; the code below dereferences it only on paths where `update` is
  // false.
  std::optional<Prepared> prepared;
  std::vector<tree::RegTree> old_trees;
  if (update) {
    model.tree_weights = model::TreeWeights{};
    const std::span<tree::RegTree> trees = model.trees_mut();
    old_trees.assign(std::make_move_iterator(trees.begin()), std::make_move_iterator(trees.end()));
    // The moves leave hollow trees behind, so the list is cleared before anything counts or reads
    // the model's trees.
    model.set_trees({});
  } else {
    prepared.emplace(run.prepare());
  }

  const std::size_t per_iteration = model.trees_per_iteration();
  LORVANE_ENSURE(per_iteration > 0, "a model whose iterations hold no trees");
  // For example, 12 trees at 3 per iteration start the run at round 4. An update run starts at 0,
  // as its trees were just moved out.
  const std::size_t start = model.num_trees() / per_iteration;

  std::optional<tree::ReuseSet> reuse = tree::ReuseSet::from_params(dtrain.n_cols(), model.trees(),
                                                                    params.toad_penalty_feature,
                                                                    params.toad_penalty_threshold);
  MarginCaches caches(model, dtrain, run.evals);
  reporter.watch(run.eval_plan(), run.early_stopping_rounds, start);

  // Allocated once and refilled by the rounds, with the k outputs of a row side by side.
  std::vector<GradPair> gradients(checked_product("gradient pairs (n_rows * outputs)", {n, k}));
  std::vector<GradPair> group_scratch;
  if (k > 1) group_scratch.reserve(n);
  std::vector<std::uint32_t> all_rows(n);
  std::iota(all_rows.begin(), all_rows.end(), 0u);
  std::vector<GradPair> noise;

  // Requires at least one full iteration of existing trees, so a fresh model skips the warm start.
  if (!update && model.num_trees() >= per_iteration) {
    const PreparedApprox* approx = prepared->approx();
    if (approx != nullptr && approx->const_hess && params.sampling_method == config::SamplingMethod::GradientBased &&
        params.subsample < 1.0) {
      warm_start_approx_index(run, model, *prepared, gradients, group_scratch);
    }
  }

  // Copied before the loop because completion overwrites `model.base_score`, while the shrinkage
  // record needs the starting values.
  const std::vector<float> initial_base_scores = model.base_score;
  std::vector<double> shrink_factors;

  for (std::size_t i = 0; i < run.num_boost_round; ++i) {
    const std::size_t t = start + i;
    if (run.model_shrink) {
      const double factor = shrink_factor(*run.model_shrink, t);
      // Scaling precedes the gradients, so the new trees are fitted to the shrunken ensemble. A
      // factor of 1 skips the work but is still recorded, keeping one entry per round run.
      if (factor != 1.0) caches.scale(factor);
      shrink_factors.push_back(factor);
    }

    if (update) {
      refresh_round(run, model, old_trees, t, caches, gradients, group_scratch);
    } else if (grows_vector_leaves(run)) {
      vector_leaf_round(run, model, *prepared, t, caches, gradients, noise, all_rows);
    } else {
      RoundStart round = checked_round_gradients(run, model, t, caches.train_margins, gradients);
      // Slot trees cannot use reduced split pairs, so a loss that offers them is refused before
      // any tree is grown.
      if (run.loss->split_gradient(t, gradients)) throw split_gradient_refused();
      const float weight = new_tree_weight(round.drop, params.eta);
      std::span<const GradPair> structure = gradients;
      if (run.langevin) structure = run.langevin->structure_gradients(gradients, t, noise);

      // With an approximate index, one bag is drawn and the parallel trees share it.
      const bool single = prepared->approx() != nullptr;
      const RowSubsets subsets =
          iteration_row_subsets(params, single, run.labels, run.n_positive, run.groups, n, round.rng);
      const std::vector<TreeSlot> slots = make_slots(run, *prepared, subsets, all_rows, round.drop.has_value());
      const RoundContext context{run, *prepared, structure, gradients, k, t};
      // `reuse` lives outside the loop, so the same record is handed to each growing round.
      std::vector<tree::builder::GrownTree> grown =
          grow_round(context, slots, round.rng, reuse ? &*reuse : nullptr, group_scratch);

      // `grown[s]` belongs to `slots[s]`; pushing in slot order fixes the order of trees inside an
      // iteration.
      for (std::size_t s = 0; s < slots.size(); ++s) {
        auto& [tree, leaf_rows] = grown[s];
        if (!round.drop) {
          std::optional<std::span<const tree::builder::LeafRows>> rows;
          // Decided per slot, for the same reason as in `vector_leaf_round`: the lists must cover
          // all training rows.
          if (slots[s].margins_from_leaf_rows) rows = std::span<const tree::builder::LeafRows>(leaf_rows);
          caches.add_tree(tree, false, slots[s].group, rows);
        }
        model.push_tree_weighted(std::move(tree), weight);
      }
      if (round.drop) finish_dart(model, *round.drop, caches, params.eta);
    }

    // The round's trees are already in the model when the reporter answers, so a stop ends the
    // loop after a complete round.
    if (reporter.finish_round(t, caches.eval_margins)) break;
  }

  if (run.model_shrink) {
    // Counted from the model, because a stopped run holds fewer iterations than `num_boost_round`
    // asked for.
    const std::size_t iterations = model.num_trees() / model.trees_per_iteration();
    model::Shrinkage record{std::move(shrink_factors), initial_base_scores};
    model::ShrinkageScaling scaling = record.scaling(iterations, model.trees_per_iteration());
    // These weights replace the ones given when the trees were pushed; an empty list is stored as
    // the default `TreeWeights`.
    model.tree_weights = scaling.weights.empty() ? model::TreeWeights{}
                                                 : model::TreeWeights{std::move(scaling.weights)};
    model.base_score = std::move(scaling.intercepts);
    model.shrinkage = std::move(record);
  }
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace lorvane::training
