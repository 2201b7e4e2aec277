/*
 * Turns one number, the budget, into a complete boosting run. `train_with_budget` opens the thread
 * pool and calls `train_body`, which refuses unsuitable input, bins the data and then loops over
 * trees. The margins, the per-row losses and their mean carry state from round to round: each tree
 * is grown against the current margins, applied to them, and the losses are recomputed before any
 * stopping test reads them. The learning rate, patience and round limit come from `BudgetConfig`
 * and stay fixed for the run, while the loss target is recomputed for each tree that gets one.
 */
#include "training/budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "data/ghist.h"
#include "data/quantile.h"
#include "error.h"
#include "model/predict.h"
#include "parallel.h"
#include "text.h"
#include "training/train.h"
#include "training/validate.h"

namespace lorvane::training::budget {

namespace {

namespace grower = tree::builder::budget;

// Keeps the loss target above zero once the loss reaches zero, and is also the spread at or below
// which fold weights count as having no variation to judge.
constexpr double kFloor = 0x1p-23;  // 2^-23

// A non-negative 64-bit value to an unsigned count, saturating.
std::size_t saturate(double value) {
  // Written as a negated comparison so that NaN also yields 0.
  if (!(value > 0.0)) return 0;
  // The literal rounds to 2^64 as a double. Converting a value that large to a 64-bit integer is
  // undefined, so it has to be caught before the cast.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

// Zero up to a budget of 1, so patience and the round limit only start to grow above that point.
double excess(double budget) { return std::max(0.0, budget - 1.0); }

// The per-tree loss-reduction target from the initial and the current mean loss.
double loss_target(double budget, double initial, double current) {
  // The lower bound holds q at 100 or less. Since a valid budget is below 5, q stays above 2 and
  // the fraction stays positive; at 5 it would reach zero.
  const double b = std::max(budget, 0.1);
  const double q = 10.0 / b;
  const double fraction = (q - 2.0) / ((q - 1.0) * q);
  const double scale = std::pow(10.0, -std::min(b, 3.0));
  if (budget <= 0.2) return std::max(initial, kFloor) * scale * fraction;
  const double w = std::min(std::max(1.0 - 0.1 * budget, 0.85), 0.995);
  const double blended = (1.0 - w) * current + w * initial;
  // With budget 1, q is 10, the fraction 8/90, the scale 0.1 and w 0.9, so the target is about
  // 0.0107 times (0.1 × current + 0.9 × initial). The heavy share of the initial loss keeps the
  // target from shrinking as fast as the loss does.
  return 1.2 * std::max(blended, kFloor) * scale * fraction;
}

struct RowLosses {
  std::vector<double> values;  // w_i · ℓ(m_i, y_i)
  double mean = 0.0;
};

// Scores every row at the given margins. The mean divides by the number of rows, not by the sum of
// the weights, and an empty input divides by 1 instead of 0.
RowLosses row_losses(const objective::PointwiseLoss& loss, std::span<const float> margins,
                     std::span<const float> labels, const std::optional<std::vector<float>>& weights) {
  RowLosses out;
  out.values.resize(margins.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < margins.size(); ++i) {
    const double weight = weights ? static_cast<double>((*weights)[i]) : 1.0;
    out.values[i] = weight * loss(margins[i], labels[i]);
    sum += out.values[i];
  }
  out.mean = sum / static_cast<double>(std::max<std::size_t>(margins.size(), 1));
  return out;
}

BudgetResult train_body(const config::TrainingParams& params, const data::DMatrix& dtrain,
                        const BudgetConfig& config) {
  config.validate();
  params.validate();
  if (dtrain.feature_weights())
    throw LorvaneError::invalid_data("feature_weights", "budget mode does not sample columns");
  const objective::LossPtr loss = params.loss(dtrain.n_targets());
  const std::optional<objective::PointwiseLoss> pointwise = loss->pointwise_loss();
  if (loss->n_outputs() != 1 || !pointwise) {
    // An objective that budget mode serves on one label column is refused for
    // the label's shape, not for itself.
    if (dtrain.n_targets() > 1) {
      // Asks the same objective for a one-column loss, so that the error can blame the label shape
      // when only the shape stands in the way.
      const objective::LossPtr single = params.loss(1);
      if (single->n_outputs() == 1 && single->pointwise_loss())
        throw LorvaneError::invalid_data("labels",
                                         format("budget mode trains one output from a one-column label, got label "
                                                "shape [{}, {}]",
                                                dtrain.n_rows(), dtrain.n_targets()))
            .in_dataset("dtrain");
    }
    throw LorvaneError::invalid_parameter(
        "objective", format("`{}` is not supported by budget mode (it needs a single-output objective with a "
                            "pointwise loss)",
                            loss->name()));
  }
  reject_tuned_params(params);
  if (!dtrain.labels()) throw LorvaneError::empty_dataset("train_with_budget: dtrain has no labels");
  validate_datasets(*loss, dtrain);

  const data::MetaInfo info = dtrain.info();
  model::BoostedModel model =
      new_model(params, *loss, dtrain.n_targets(), dtrain.n_cols(), initial_intercepts(params, *loss, info, 1));
  data::HistCuts cuts = data::HistCuts::from_dmatrix(dtrain, static_cast<std::size_t>(params.max_bin));
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(dtrain, std::move(cuts));
  std::vector<float> margins = model::initial_margins(model.base_score, dtrain);
  const std::span<const float> labels = *dtrain.labels();
  const std::optional<std::vector<float>>& weights = dtrain.weights();

  RowLosses losses = row_losses(*pointwise, margins, labels, weights);
  const double initial_mean = losses.mean;
  double mean = initial_mean;
  double best = initial_mean;
  const double eta = config.learning_rate();
  const std::size_t patience = config.patience();
  const std::size_t limit = config.effective_iteration_limit();
  const double max_delta_step = params.step_bound();
  const objective::Objective::Kind kind = params.objective.kind();
  const bool weighted =
      kind == objective::Objective::Kind::SquaredError || kind == objective::Objective::Kind::PseudoHuberError;

  std::size_t untargeted = 0;  // trees in a row whose growth the target did not end
  std::size_t stale = 0;       // rounds without improvement
  std::size_t weak_trees = 0;
  std::vector<objective::GradPair> pairs(margins.size());
  // Has no condition because every exit is a return. The round limit is at least 1 after
  // validation, so the last check ends the loop at the latest.
  for (std::size_t t = 0;; ++t) {
    std::optional<double> target;
    // With patience 3, the fifth tree in a row that the target did not end raises the count to 5,
    // and the next tree is grown without a target. A tree that ends on its target sets the count
    // back to 0.
    if (untargeted <= patience + 1) target = loss_target(config.budget, initial_mean, mean);
    loss->gradient_info(margins, info, pairs);
    reject_split_gradient(*loss, t, pairs);
    // The exact change of a row's weighted loss when its margin moves by
    // `step`; read-only, so the builder may call it from its pool threads.
    const std::vector<double>& row_loss = losses.values;
    grower::NodeCtx ctx;
    ctx.limit_enabled = target.has_value();
    ctx.limit = target.value_or(0.0);
    // Positive when the step lowers the loss. The stored row loss already includes the weight, so
    // only the new loss is multiplied by it. Both `margins` and `losses` must stay unchanged until
    // `grow` returns, which is why the tree is applied afterwards.
    ctx.decrement = [&](std::uint32_t row, float step) {
      const double weight = weights ? static_cast<double>((*weights)[row]) : 1.0;
      return row_loss[row] - weight * (*pointwise)(margins[row] + step, labels[row]);
    };
    ctx.max_weight = max_delta_step;
    ctx.learning_rate = static_cast<float>(eta);
    grower::GrownTree grown = grower::grow(index, pairs, ctx);
    grown.apply(margins);
    const double generalization = tree_generalization(grown.children, weighted);
    const bool target_ended = grown.stop == grower::StopReason::LimitReached;
    untargeted = target_ended ? 0 : untargeted + 1;

    losses = row_losses(*pointwise, margins, labels, weights);
    mean = losses.mean;
    // Returns before the tree is appended, so the tree that made the loss non-finite is left out
    // of the model.
    if (!std::isfinite(mean)) return {std::move(model), eta, BudgetStop::NonFiniteLoss};
    // `best` still holds the earlier rounds' minimum here and is lowered only after the stopping
    // tests. An equal mean counts as no improvement.
    stale = mean < best ? 0 : stale + 1;
    // Must be read before the tree is moved into the model on the next line.
    const std::size_t nodes = grown.tree.num_nodes();
    model.push_tree_weighted(std::move(grown.tree), 1.0f);
    // Weak means a tree of fewer than five nodes that did not end on its target and whose splits
    // hold poorly across folds. A weak single leaf ends the run at once, though it has already
    // been appended. Other weak trees add to a total that is never reset, unlike `stale`.
    const bool weak = nodes < 5 && !target_ended && generalization < 0.99;
    if (weak && nodes == 1) return {std::move(model), eta, BudgetStop::NoSplit};
    if (weak) ++weak_trees;
    if (weak_trees >= patience) return {std::move(model), eta, BudgetStop::WeakTrees};
    if (stale >= patience) return {std::move(model), eta, BudgetStop::NoImprovement};
    best = std::min(best, mean);
    if (t + 1 == limit) return {std::move(model), eta, BudgetStop::RoundLimit};
  }
}

}  // namespace

void BudgetConfig::validate() const {
  // The negated range test also refuses NaN. The two optional counts below pass when unset,
  // because an empty optional does not equal 0.
  if (!(budget > 0.0 && budget < kBudgetLimit))
    throw LorvaneError::invalid_parameter("budget", format("must be in (0, {}), got {}", kBudgetLimit, budget));
  if (iteration_limit == std::size_t{0}) throw LorvaneError::invalid_parameter("iteration_limit", "must be at least 1");
  if (stopping_rounds == std::size_t{0}) throw LorvaneError::invalid_parameter("stopping_rounds", "must be at least 1");
}

double BudgetConfig::learning_rate() const {
  // The slope drops above 1 without a jump: budget 0.5 gives about 0.316, 1 gives 0.1 and 2 gives
  // 10^-1.65, about 0.022.
  const double exponent = budget <= 1.0 ? budget : 1.0 + 0.65 * (budget - 1.0);
  return std::pow(10.0, -exponent);
}

std::size_t BudgetConfig::patience() const {
  if (stopping_rounds) return *stopping_rounds;
  // Runs from 3 to 18: budget 1 gives 3, budget 2 gives ceil(9.49) = 10, and the cap takes over
  // near 2.56.
  return saturate(std::ceil(3.0 * std::min(6.0, std::max(1.0, std::pow(10.0, 0.5 * excess(budget))))));
}

std::size_t BudgetConfig::effective_iteration_limit() const {
  // std::round rounds halves away from zero.
  const std::size_t derived =
      saturate(std::round(1000.0 * std::min(4.0, std::max(1.0, std::pow(10.0, 0.35 * excess(budget))))));
  // The caller's limit can only lower the derived one, which is 1000 at budget 1, 2239 at budget 2
  // and at most 4000.
  return iteration_limit ? std::min(derived, *iteration_limit) : derived;
}

void reject_tuned_params(const config::TrainingParams& params) {
  // Starts from the defaults and copies over just the settings the caller may choose, so any other
  // difference from `params` is a refused setting.
  config::TrainingParams reference;
  reference.objective = params.objective;
  reference.base_score = params.base_score;
  reference.max_bin = params.max_bin;
  reference.nthread = params.nthread;
  if (params.objective.kind() == objective::Objective::Kind::CountPoisson)
    reference.max_delta_step = params.max_delta_step;
  params.refuse_changes_from(reference, "budget", "budget mode derives the learning rate, tree shape, and round count itself");
}

double tree_generalization(std::span<const grower::ChildRecord> records, bool weighted) {
  double largest = 0.0;
  double sum = 0.0;
  double total = 0.0;
  for (const grower::ChildRecord& record : records) {
    const auto& z = record.fold_weights;
    const double spread = (std::fabs(z[0]) + std::fabs(z[1]) + std::fabs(z[2]) + std::fabs(z[3]) + std::fabs(z[4])) / 5.0;
    double stability = 1.0;
    // Fold weights of 1, 1, 1, 1, 2 have spread 1.2, sigma 0.4 and full sign agreement, giving 1 /
    // (0.4 / 1.2 + 1) = 0.75. The result is held within 0.5 and 1; NaN weights enter this branch
    // and end at 0.5.
    if (!(spread <= kFloor)) {
      const double mu = (z[0] + z[1] + z[2] + z[3] + z[4]) / 5.0;
      double squares = 0.0;
      for (const double value : z) squares += (value - mu) * (value - mu);
      const double sigma = std::sqrt(squares / 5.0);
      double positive = 0.0;
      for (const double value : z) positive += value >= 0.0 ? 1.0 : 0.0;
      const double p = positive / 5.0;
      const double agreement = std::max(p, 1.0 - p);
      stability = std::min(1.0, std::max(0.5, agreement / (sigma / spread + 1.0)));
    }
    const double score = (0.99 + 0.01 * stability) * record.ratio;
    // A NaN score is skipped here, while the clamp below turns it into 0.95 because `std::max`
    // keeps its first argument when the comparison is false.
    if (!std::isnan(score)) largest = std::max(largest, score);
    const double weight = std::sqrt(std::max(static_cast<double>(record.rows), 1.0)) * stability;
    sum += std::min(1.05, std::max(0.95, score)) * weight;
    total += weight;
  }
  // Each record adds a weight of at least 0.5, so the total is zero only when there are no
  // records.
  if (weighted) return total > 0.0 ? sum / total : 0.0;
  return largest;
}

BudgetResult train_with_budget(const config::TrainingParams& params, const data::DMatrix& dtrain,
                               const BudgetConfig& config) {
  // The check of the finished model too runs in the call's pool.
  return parallel::with_threads(static_cast<int>(params.nthread), [&] {
    BudgetResult result = train_body(params, dtrain, config);
    validate_trained_model(result.model);
    return result;
  });
}

}  // namespace lorvane::training::budget
