/*
 * Decides whether an existing model may be trained further and prepares the copy that the new run
 * extends. `continue_model` first validates the model's own structure, then compares it with the
 * parameters, the loss and the training matrix, and clones it only after every rule has passed.
 * For update runs it also calls `check_update`, which limits the request to what a refresh of
 * existing leaves can honour. The order of the checks matters, since later ones index by feature
 * and rely on sizes that earlier ones compared.
 */
#include "training/continuation.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "text.h"
#include "training/train.h"

namespace lorvane::training {

namespace {

// Linear boosters are excluded because they build no trees, whatever `multi_strategy` says.
bool builds_vector_leaves(const config::TrainingParams& params, const objective::Loss& loss) {
  return loss.n_outputs() > 1 && !params.booster.is(config::BoosterType::Gblinear) &&
         params.multi_strategy == config::MultiStrategy::MultiOutputTree;
}

// Judges the whole model by its first tree; a model without trees answers false.
bool first_tree_has_vector_leaves(const model::BoostedModel& model) {
  return model.num_trees() > 0 && model.trees().front().size_leaf_vector > 1;
}

// Refuses a training matrix that marks a feature otherwise than the model's
// splits do: further trees would split it both ways. The model keeps no feature
// types of its own, so a feature it never split on may take either marking.
void check_categorical_columns(const model::BoostedModel& model, const data::DMatrix& dtrain) {
  constexpr std::uint8_t kNumericSplit = 1;
  constexpr std::uint8_t kCategoricalSplit = 2;
  // One set of bits per feature, combined over all trees. A feature that was never split on stays
  // 0 and passes both tests below. Indexing by a node's feature relies on the structure check that
  // `continue_model` runs first.
  std::vector<std::uint8_t> splits(model.n_features, 0);
  for (const tree::RegTree& tree : model.trees())
    for (const tree::Node& node : tree.nodes)
      if (!node.is_leaf()) splits[node.split_feature] |= node.is_categorical ? kCategoricalSplit : kNumericSplit;
  // Read by the model's feature index, so the matrix must have as many columns as the model has
  // features; `continue_model` compares the two before calling this.
  const std::span<const std::uint8_t> types = dtrain.feature_types();
  for (std::size_t feature = 0; feature < splits.size(); ++feature) {
    const bool marked = types[feature] != 0;
    if (!marked && (splits[feature] & kCategoricalSplit))
      throw LorvaneError::incompatible_model(
          "init_model", format("feature {} is categorical in the model (it has categorical splits) but not in the "
                               "training matrix; mark the same categorical columns as in training",
                               feature));
    if (marked && (splits[feature] & kNumericSplit))
      throw LorvaneError::incompatible_model(
          "init_model", format("feature {} is categorical in the training matrix but not in the model (it has "
                               "numeric splits); mark the same categorical columns as in training",
                               feature));
  }
}

}  // namespace

double stored_max_delta_step(const config::TrainingParams& params) { return params.step_bound(); }

std::size_t objective_num_class(const config::TrainingParams& params) {
  // The class count is read from the multiclass settings only for the two multiclass kinds; any
  // other objective reports 0.
  const auto kind = params.objective.kind();
  if (kind == objective::Objective::Kind::MultiSoftmax || kind == objective::Objective::Kind::MultiSoftprob) {
    return params.objective.multiclass().num_class();
  }
  return 0;
}

model::BoostedModel continue_model(const model::BoostedModel& init_model, const config::TrainingParams& params,
                                   const objective::Loss& loss, const data::DMatrix& dtrain,
                                   std::size_t num_boost_round) {
  // Runs before any other rule because the later checks walk trees and nodes. A failure of any
  // kind is thrown again as a model-format error that names the init model.
  try {
    init_model.validate_structure();
  } catch (const LorvaneError& error) {
    const std::string& inner = error.kind() == ErrorKind::BadModelFormat ? error.message() : error.display();
    throw LorvaneError::model_format(format("invalid init model: {}", inner));
  }
  if (init_model.shrinkage) {
    throw LorvaneError::incompatible_model("init_model",
                                           "a model trained with model shrinkage cannot be trained further");
  }
  // Tests the request, where the check above tests the model: shrinkage is refused whichever side
  // asks for it.
  if (params.posterior_sampling || params.model_shrink_rate) {
    throw LorvaneError::invalid_parameter("model_shrink_rate",
                                          "model shrinkage is not supported with continued training");
  }
  if (params.booster.is(config::BoosterType::Boulevard) || init_model.boulevard) {
    throw LorvaneError::incompatible_model(
        "init_model",
        "Boulevard models average every round of one run and cannot be trained further, and `booster = boulevard` "
        "cannot continue another model");
  }
  if (params.booster.is(config::BoosterType::Ebm) || init_model.ebm) {
    throw LorvaneError::incompatible_model(
        "init_model",
        "EBMs are boosted term by term in one run and cannot be trained further, and `booster = ebm` cannot continue "
        "another model");
  }
  // The booster must agree with the model in both directions, since a model holds either linear
  // weights or trees here and the run extends what is there.
  const bool gblinear = params.booster.is(config::BoosterType::Gblinear);
  if (gblinear && !init_model.linear) {
    throw LorvaneError::incompatible_model("booster", "a tree model cannot be trained further with booster=gblinear");
  }
  if (!gblinear && init_model.linear) {
    throw LorvaneError::incompatible_model("booster",
                                           "a gblinear model can only be trained further with booster=gblinear");
  }
  // Only the names are compared. Other objective settings may differ, and the request's version
  // replaces the model's in the copy below.
  const std::string requested = params.objective.name();
  if (requested != init_model.objective.name()) {
    throw LorvaneError::incompatible_model(
        "objective", format("`{}` does not match the model's objective `{}`", requested, init_model.objective.name()));
  }
  if (loss.n_outputs() != init_model.n_outputs) {
    throw LorvaneError::incompatible_model(
        "num_class", format("the objective's {} outputs do not match the model's {} (num_class {})", loss.n_outputs(),
                            init_model.n_outputs, init_model.num_class));
  }
  if (dtrain.n_cols() != init_model.n_features) {
    throw LorvaneError::dimension_mismatch("continued-training feature count", init_model.n_features, dtrain.n_cols());
  }
  if (dtrain.n_targets() != init_model.n_targets) {
    throw LorvaneError::dimension_mismatch("continued-training label targets", init_model.n_targets,
                                           dtrain.n_targets());
  }
  // Has to follow the feature-count check, because it reads the matrix's feature types by the
  // model's feature indices.
  check_categorical_columns(init_model, dtrain);
  // These two rules concern the layout of existing trees, so a linear model or one with no trees
  // yet skips them.
  if (!init_model.linear && init_model.num_trees() > 0) {
    if (params.num_parallel_tree != init_model.num_parallel_tree) {
      throw LorvaneError::incompatible_model(
          "num_parallel_tree", format("{} does not match the model's num_parallel_tree {}", params.num_parallel_tree,
                                      init_model.num_parallel_tree));
    }
    // Existing and new trees must have the same leaf shape, so a difference in either direction is
    // refused and the message depends on which side has vector leaves.
    const bool model_vector = first_tree_has_vector_leaves(init_model);
    if (builds_vector_leaves(params, loss) != model_vector) {
      throw LorvaneError::incompatible_model(
          "multi_strategy", model_vector
                                ? "a vector-leaf model can only be trained further with `multi_strategy=multi_output_tree`"
                                : "a one-output-per-tree model cannot be trained further with "
                                  "`multi_strategy=multi_output_tree`");
    }
  }
  if (params.process_type.is_update()) check_update(init_model, params, num_boost_round);

  // From here on only the copy is changed. Its best iteration described the earlier run and is
  // cleared, and the objective, step bound and parallel tree count are taken from the request.
  model::BoostedModel model = init_model.clone();
  model.best_iteration.reset();
  model.objective = model::ModelObjective::trained_with(params.objective);
  model.max_delta_step = stored_max_delta_step(params);
  model.num_parallel_tree = static_cast<std::size_t>(params.num_parallel_tree);
  model.tree_weights.materialize(model.num_trees());
  // Without an explicit `base_score` the model keeps its own intercepts, which its trees were
  // fitted on top of. An explicit one is recomputed for all outputs, which shifts the starting
  // margins under the existing trees.
  if (params.base_score) {
    model.base_score = initial_intercepts(params, loss, dtrain.info(), loss.n_outputs());
  }
  return model;
}

void check_update(const model::BoostedModel& model, const config::TrainingParams& params,
                  std::size_t num_boost_round) {
  if (!params.booster.is(config::BoosterType::Gbtree)) {
    throw LorvaneError::invalid_parameter("process_type", "`update` refreshes gbtree models only (booster=gbtree)");
  }
  if (model.num_trees() > 0) {
    if (first_tree_has_vector_leaves(model)) {
      throw LorvaneError::incompatible_model("process_type",
                                             "`update` cannot refresh vector-leaf trees (`multi_output_tree`)");
    }
    // Absent weights pass, and so do stored weights that are all exactly 1; a single different
    // value is enough to refuse the model.
    if (const auto& weights = model.tree_weights.values) {
      if (std::any_of(weights->begin(), weights->end(), [](float w) { return w != 1.0f; })) {
        throw LorvaneError::incompatible_model("process_type", "`update` cannot refresh a model with DART tree weights");
      }
    }
  }
  if (params.any_monotone()) {
    throw LorvaneError::invalid_parameter("monotone_constraints",
                                          "are not supported by the refresh updater (`process_type=update`)");
  }
  // Looks at every tree, unlike the vector-leaf test above, which reads only the first.
  if (std::any_of(model.trees().begin(), model.trees().end(),
                  [](const tree::RegTree& tree) { return tree.linear.has_value(); })) {
    throw LorvaneError::incompatible_model("process_type", "`update` cannot refresh linear-leaf trees (`linear_tree`)");
  }

  // The baseline is the request itself with the options a refresh cannot apply put back to neutral
  // values. A `subsample` of 0.8 then differs from the baseline's 1.0 and is refused, while a
  // setting not reset here is equal on both sides and passes.
  config::TrainingParams baseline = params;
  baseline.subsample = 1.0;
  baseline.colsample_bytree = 1.0;
  baseline.colsample_bylevel = 1.0;
  baseline.colsample_bynode = 1.0;
  baseline.sampling_method = config::SamplingMethod::Uniform;
  baseline.balanced_bagging.reset();
  baseline.bagging_by_query.reset();
  baseline.extra_trees.reset();
  baseline.path_smooth = 0.0;
  baseline.linear_tree.reset();
  baseline.use_quantized_grad.reset();
  baseline.toad_penalty_feature = 0.0;
  baseline.toad_penalty_threshold = 0.0;
  baseline.langevin.reset();
  // `continue_model` has already refused these shrinkage settings, but this function can also be
  // called directly, so they are reset here as well.
  baseline.model_shrink_rate.reset();
  baseline.posterior_sampling = false;
  // Only the symmetric policy is replaced and therefore refused; any other growth policy matches
  // the baseline.
  if (baseline.grow_policy == config::GrowPolicy::Symmetric) baseline.grow_policy = config::GrowPolicy::Depthwise;
  params.refuse_changes_from(baseline, "process_type",
                             "`update` keeps the existing splits and refreshes them from every row, so it applies no "
                             "sampling, growth, or split-search options");

  // One iteration holds a tree per output and per parallel slot, which is valid because
  // vector-leaf trees were refused above. With 2 parallel trees and 3 outputs, 60 trees make 10
  // iterations, so a request for 11 rounds fails. A model without trees has 0 iterations and
  // cannot serve even one round.
  const std::size_t per_iteration = model.num_parallel_tree * model.n_outputs;
  const std::size_t rounds = per_iteration == 0 ? 0 : model.num_trees() / per_iteration;
  if (rounds < num_boost_round) {
    throw LorvaneError::incompatible_model(
        "num_boost_round",
        format("{} exceeds the {} iterations `process_type=update` can refresh", num_boost_round, rounds));
  }
}

}  // namespace lorvane::training
