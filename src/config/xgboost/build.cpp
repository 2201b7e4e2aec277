// From the decoded dictionary to the parameter set: the only place where
// defaults are applied. The steps run in a fixed order and the first failure is
// the one reported.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "check.h"
#include "config/params.h"
#include "config/xgboost/metric_name.h"
#include "config/xgboost/parse.h"
#include "text.h"

namespace lorvane::config::xgboost {

namespace {

using objective::Objective;

constexpr std::uint64_t kMinQuantBins = 2;
constexpr std::uint64_t kMaxQuantBins = 127;
// Used when the tolerance key is absent; being finite, it cannot trip the check in
// `build_booster`.
constexpr double kDefaultEbmTolerance = 1e-5;
constexpr std::uint64_t kDefaultExtraSeed = 6;
// Applied only when Langevin boosting is on, posterior sampling is off and `model_shrink_rate` is
// not given at all.
constexpr double kLangevinShrinkRate = 0.001;

[[noreturn]] void fail(std::string_view key, std::string message) {
  throw LorvaneError::invalid_parameter(key, std::move(message));
}

// The metric that also reads an objective parameter key, if any: such a key is
// accepted without its objective while that metric is configured.
std::string_view metric_reading(std::string_view key) {
  if (key == "huber_slope") return "mphe";
  if (key == "quantile_alpha") return "quantile";
  if (key == "expectile_alpha") return "expectile";
  if (key == "aft_loss_distribution" || key == "aft_loss_distribution_scale") return "aft-nloglik";
  return {};
}

// Fills every field, whether or not the chosen objective reads it; `objective_and_metrics` refuses
// unread keys afterwards. `dist_split_direction` stays optional, because `validate` must tell an
// unset direction from a chosen one.
objective::ObjectiveParts objective_parts(const Flat& flat) {
  objective::ObjectiveParts parts;
  parts.quantile_alpha = flat.quantile_alpha.value_or(std::vector<double>{});
  parts.expectile_alpha = flat.expectile_alpha.value_or(std::vector<double>{});
  parts.num_class = flat.num_class.value_or(0);
  parts.scale_pos_weight = flat.scale_pos_weight.value_or(1.0);
  parts.tweedie_variance_power = flat.tweedie_variance_power.value_or(1.5);
  parts.huber_slope = flat.huber_slope.value_or(1.0);
  parts.lambdarank_num_pair_per_sample = flat.lambdarank_num_pair_per_sample.value_or(32);
  parts.aft_loss_distribution_scale = flat.aft_loss_distribution_scale.value_or(1.0);
  parts.aft_loss_distribution = flat.aft_loss_distribution.value_or(objective::AftDistribution::Normal);
  parts.dist_gradient = flat.dist_gradient.value_or(objective::DistGradient::Fisher);
  parts.dist_split_direction = flat.dist_split_direction;
  return parts;
}

// Keys that mean something only under another setting.
void refuse_orphan_keys(const Flat& flat) {
  const FlatBooster booster = flat.booster.value_or(FlatBooster::gbtree);
  struct Rule {
    std::string_view key;
    bool holds;
    std::string_view requirement;
  };
  // Zero rounds mean no early stopping, so a tolerance given beside `ebm_early_stopping_rounds =
  // 0` is refused as having no effect.
  const bool early_stopping = flat.ebm_early_stopping_rounds.value_or(0) > 0;
  // The key may be present without holding a value, which means no shrinkage; a
  // `model_shrink_mode` would then have nothing to act on.
  const bool shrinking = flat.model_shrink_rate && flat.model_shrink_rate->value;
  // Each `holds` is worked out from the defaults that apply when a key is absent, so `rate_drop`
  // without any `booster` is refused, as the booster is then gbtree. The first offending row in
  // table order is reported.
  const Rule rules[] = {
      {"rate_drop", booster == FlatBooster::dart, "`booster=dart`"},
      {"skip_drop", booster == FlatBooster::dart, "`booster=dart`"},
      {"one_drop", booster == FlatBooster::dart, "`booster=dart`"},
      {"boulevard_dropout", booster == FlatBooster::boulevard, "`booster=boulevard`"},
      {"boulevard_truncation", booster == FlatBooster::boulevard, "`booster=boulevard`"},
      {"ebm_interactions", booster == FlatBooster::ebm, "`booster=ebm`"},
      {"ebm_outer_bags", booster == FlatBooster::ebm, "`booster=ebm`"},
      {"ebm_bag_fraction", booster == FlatBooster::ebm, "`booster=ebm`"},
      {"ebm_boulevard", booster == FlatBooster::ebm, "`booster=ebm`"},
      {"ebm_early_stopping_rounds", booster == FlatBooster::ebm, "`booster=ebm`"},
      {"ebm_early_stopping_tolerance", early_stopping, "`ebm_early_stopping_rounds > 0`"},
      {"refresh_leaf", flat.process_type == FlatProcess::update, "`process_type=update`"},
      {"extra_seed", flat.extra_trees.value_or(false), "`extra_trees=true`"},
      {"linear_lambda", flat.linear_tree.value_or(false), "`linear_tree=true`"},
      {"num_grad_quant_bins", flat.use_quantized_grad.value_or(false), "`use_quantized_grad=true`"},
      {"stochastic_rounding", flat.use_quantized_grad.value_or(false), "`use_quantized_grad=true`"},
      {"quant_train_renew_leaf", flat.use_quantized_grad.value_or(false), "`use_quantized_grad=true`"},
      {"diffusion_temperature", flat.langevin.value_or(false), "`langevin=true`"},
      {"model_shrink_mode", shrinking, "a `model_shrink_rate` other than 0"},
  };
  for (const Rule& rule : rules)
    if (!rule.holds && flat.is_set(rule.key)) fail(rule.key, format("applies only with {}", rule.requirement));
}

BoosterKind build_booster(const Flat& flat) {
  switch (flat.booster.value_or(FlatBooster::gbtree)) {
    case FlatBooster::gbtree:
      return BoosterKind{BoosterKind::Gbtree{}};
    case FlatBooster::gblinear:
      return BoosterKind{BoosterKind::Gblinear{}};
    case FlatBooster::dart:
      return BoosterKind{DartBuilder::build(flat.rate_drop.value_or(0.0), flat.skip_drop.value_or(0.0),
                                            flat.one_drop.value_or(false))};
    case FlatBooster::boulevard: {
      // Two levels of absence end in the same result: a missing key and a key without a value both
      // pass an empty truncation on.
      std::optional<double> truncation;
      if (flat.boulevard_truncation) truncation = flat.boulevard_truncation->value;
      return BoosterKind{BoulevardBuilder::build(truncation, flat.boulevard_dropout.value_or(0.0))};
    }
    case FlatBooster::ebm: {
      const double tolerance = flat.ebm_early_stopping_tolerance.value_or(kDefaultEbmTolerance);
      // The tolerance is tested only when the rounds key is given; without that key,
      // `refuse_orphan_keys` has already refused a tolerance set by hand.
      if (flat.ebm_early_stopping_rounds && !std::isfinite(tolerance))
        fail("ebm_early_stopping_tolerance", format("must be finite, got {}", tolerance));
      return BoosterKind{EbmBuilder::build(flat.ebm_interactions.value_or(0), flat.ebm_outer_bags.value_or(1),
                                           flat.ebm_bag_fraction.value_or(1.0),
                                           flat.ebm_early_stopping_rounds.value_or(0), tolerance,
                                           flat.ebm_boulevard.value_or(false))};
    }
  }
  // Reached only if the booster value matches no case above; the return after it gives every path
  // a result.
  LORVANE_ENSURE(false, "unhandled booster");
  return {};
}

// Langevin boosting, posterior sampling and model shrinkage, which settle each
// other's defaults.
void build_sglb(const Flat& flat, TrainingParams& params) {
  const bool posterior = flat.posterior_sampling.value_or(false);
  const bool langevin = flat.langevin.value_or(false);
  if (posterior) {
    // Comparing the optional with false matches only an explicit false. An unset `langevin`
    // differs from it and passes.
    if (flat.langevin == false)
      fail("langevin", "`posterior_sampling` requires Langevin boosting; leave `langevin` unset or true");
    if (flat.model_shrink_rate)
      fail("model_shrink_rate", "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset");
  }
  if (langevin) {
    // The temperature stays optional in the result instead of being filled with a default, so that
    // `validate_sglb` can refuse one given together with posterior sampling.
    if (flat.diffusion_temperature) {
      const double temperature = *flat.diffusion_temperature;
      if (!(std::isfinite(temperature) && temperature > 0.0))
        fail("diffusion_temperature", format("must be > 0, got {}", temperature));
    }
    params.langevin = Langevin{flat.diffusion_temperature};
  }
  // A given key without a value leaves shrinkage off and also blocks the Langevin default below,
  // which is how a user turns that default off. An absent `model_shrink_mode` selects the constant
  // mode, since only `Decreasing` passes true.
  if (flat.model_shrink_rate) {
    if (flat.model_shrink_rate->value)
      params.model_shrink_rate = ModelShrink::create(
          *flat.model_shrink_rate->value, flat.model_shrink_mode == ModelShrinkMode::Decreasing);
  } else if (langevin && !posterior) {
    params.model_shrink_rate = ModelShrink{kLangevinShrinkRate, ModelShrinkMode::Constant};
  }
  params.posterior_sampling = posterior;
}

}  // namespace

// Builds the objective first, because the check for unread keys has to ask it what it reads;
// metrics are parsed last, using the same parameter values.
ObjectiveAndMetrics objective_and_metrics(const Flat& flat) {
  const objective::ObjectiveParts parts = objective_parts(flat);
  const std::string name = flat.objective.value_or("reg:squarederror");
  std::optional<Objective> built = Objective::from_parts(name, parts);
  if (!built) throw LorvaneError::unknown_name("objective", name);
  Objective objective = std::move(*built);

  // A named empty list, so that the reference below binds to an existing vector in both cases and
  // the configured names are not copied.
  const std::vector<std::string> no_metrics;
  const std::vector<std::string>& metric_names = flat.eval_metric ? *flat.eval_metric : no_metrics;
  // A key survives if the objective reads it or the matching metric is configured. For example,
  // `huber_slope` with an objective that does not read it passes when `eval_metric` holds "mphe"
  // and is refused otherwise.
  for (const objective::ObjectiveParam& row : objective::OBJECTIVE_PARAMS) {
    if (row.reads(objective)) continue;
    const std::string_view metric = metric_reading(row.key);
    if (!metric.empty() && std::find(metric_names.begin(), metric_names.end(), metric) != metric_names.end())
      continue;
    if (flat.is_set(row.key))
      fail(row.key,
           format("applies only to {}; nothing reads it with objective `{}`", row.applies_to, objective.name()));
  }

  // The two alpha lists are passed on only when given, while slope and AFT settings come from
  // `parts` with defaults filled in, so objective and metrics agree on them.
  MetricContext context;
  if (flat.quantile_alpha) context.quantile_alpha = *flat.quantile_alpha;
  if (flat.expectile_alpha) context.expectile_alpha = *flat.expectile_alpha;
  context.huber_slope = parts.huber_slope;
  context.aft_loss_distribution_scale = parts.aft_loss_distribution_scale;
  context.aft_loss_distribution = parts.aft_loss_distribution;
  if (objective.kind() == Objective::Kind::Dist) context.family = objective.dist().family;
  std::vector<metric::EvalMetric> metrics;
  metrics.reserve(metric_names.size());
  for (const std::string& metric : metric_names) metrics.push_back(parse_metric_name(metric, context));
  return ObjectiveAndMetrics{std::move(objective), std::move(metrics)};
}

// Consumes the object: the constraint lists are moved out near the end, so it should not be read
// afterwards. Range rules are mostly left to `TrainingParams::validate`; the tests here cover what
// the finished set could no longer show.
TrainingParams Flat::into_params() && {
  const Flat& flat = *this;
  TrainingParams params;
  ObjectiveAndMetrics objective = objective_and_metrics(flat);
  params.objective = std::move(objective.objective);
  params.eval_metric = std::move(objective.eval_metric);

  // Runs after the objective is built, so an unknown objective is reported before a misplaced key,
  // and before the booster is built, so keys of another booster are refused rather than dropped.
  refuse_orphan_keys(flat);
  params.booster = build_booster(flat);

  if (flat.process_type == FlatProcess::update)
    params.process_type = ProcessType::update(flat.refresh_leaf.value_or(true));
  // The switch and its seed merge into one optional: unset means off, and any seed, 0 included,
  // means on.
  if (flat.extra_trees.value_or(false)) params.extra_trees = flat.extra_seed.value_or(kDefaultExtraSeed);
  if (flat.linear_tree.value_or(false)) {
    // A penalty of 0 still switches linear leaves on, because it is the presence of the value that
    // counts.
    const double linear_lambda = flat.linear_lambda.value_or(0.0);
    check::non_negative("linear_lambda", linear_lambda);
    params.linear_tree = linear_lambda;
  }
  if (flat.use_quantized_grad.value_or(false)) {
    const std::uint64_t bins = flat.num_grad_quant_bins.value_or(4);
    if (bins < kMinQuantBins || bins > kMaxQuantBins)
      fail("num_grad_quant_bins", format("must be in [{}, {}], got {}", kMinQuantBins, kMaxQuantBins, bins));
    params.use_quantized_grad =
        QuantizedGrad{bins, flat.stochastic_rounding.value_or(true), flat.quant_train_renew_leaf.value_or(false)};
  }
  // Either key alone is enough and the other then counts as 1: a positive fraction of 0.5 gives
  // the pair (0.5, 1). If both end up as 1, nothing would be left out and the mode stays off.
  if (flat.pos_bagging_fraction || flat.neg_bagging_fraction) {
    const double pos = flat.pos_bagging_fraction.value_or(1.0);
    const double neg = flat.neg_bagging_fraction.value_or(1.0);
    if (!(pos == 1.0 && neg == 1.0)) params.balanced_bagging = BalancedBagging::create(pos, neg);
  }
  params.subsample = flat.subsample.value_or(1.0);
  // Turns `subsample` into the query fraction: 0.8 becomes `bagging_by_query = 0.8` with
  // `subsample = 1`, the value `validate_bagging_by_query` demands. An absent `subsample` counts
  // as 1 and is refused here.
  if (flat.bagging_by_query.value_or(false)) {
    const double fraction = params.subsample;
    if (fraction >= 1.0)
      fail("bagging_by_query",
           format("needs `subsample` < 1, the fraction of queries kept each round, got {}", fraction));
    // Values of 1 and above are gone by now, so this catches zero, negative values and NaN, which
    // passes the comparison above.
    if (!(fraction > 0.0 && fraction < 1.0))
      fail("bagging_by_query", format("the fraction of queries kept must be in (0, 1), got {}", fraction));
    params.bagging_by_query = fraction;
    params.subsample = 1.0;
  }
  build_sglb(flat, params);

  params.nthread = flat.nthread.value_or(0);
  params.seed = flat.seed.value_or(0);
  params.device = flat.device.value_or(Device::Cpu);
  if (flat.base_score) params.base_score = flat.base_score->value;
  params.eta = flat.eta.value_or(0.3);
  params.gamma = flat.gamma.value_or(0.0);
  params.max_depth = flat.max_depth.value_or(6);
  params.max_leaves = flat.max_leaves.value_or(0);
  params.min_child_weight = flat.min_child_weight.value_or(1.0);
  // Three outcomes: no value leaves the step unset, 0 becomes an explicit `Unbounded`, and any
  // other number becomes a bound, checked later by `validate`. Unset and `Unbounded` must stay
  // apart, as `validate_linear_smoother` treats them differently for Poisson.
  if (flat.max_delta_step && flat.max_delta_step->value) {
    const double step = *flat.max_delta_step->value;
    params.max_delta_step = step == 0.0 ? MaxDeltaStep{MaxDeltaStep::Unbounded, 0.0}
                                        : MaxDeltaStep{MaxDeltaStep::Bound, step};
  }
  params.colsample_bytree = flat.colsample_bytree.value_or(1.0);
  params.colsample_bylevel = flat.colsample_bylevel.value_or(1.0);
  params.colsample_bynode = flat.colsample_bynode.value_or(1.0);
  params.lambda = flat.lambda.value_or(1.0);
  params.alpha = flat.alpha.value_or(0.0);
  params.tree_method = flat.tree_method.value_or(TreeMethod::Auto);
  params.grow_policy = flat.grow_policy.value_or(GrowPolicy::Depthwise);
  params.max_bin = flat.max_bin.value_or(256);
  // Moves from the member itself, not through `flat`: that alias is const, and moving from it
  // would quietly copy the list.
  if (flat.monotone_constraints) params.monotone_constraints = std::move(*monotone_constraints);
  if (flat.interaction_constraints) params.interaction_constraints = std::move(*interaction_constraints);
  params.num_parallel_tree = flat.num_parallel_tree.value_or(1);
  params.sampling_method = flat.sampling_method.value_or(SamplingMethod::Uniform);
  params.multi_strategy = flat.multi_strategy.value_or(MultiStrategy::OneOutputPerTree);
  params.path_smooth = flat.path_smooth.value_or(0.0);
  params.toad_penalty_feature = flat.toad_penalty_feature.value_or(0.0);
  params.toad_penalty_threshold = flat.toad_penalty_threshold.value_or(0.0);
  return params;
}

}  // namespace lorvane::config::xgboost
