// Whole-set validation of `TrainingParams`: ranges first, then the rules that
// tie settings together. The order of the rules is part of the contract: only
// the first failure is reported, so a user fixes faults one at a time in this
// order.
#include "config/validate.h"

#include <charconv>
#include <cmath>
#include <string>

#include "check.h"
#include "error.h"
#include "text.h"

namespace lorvane::config {

namespace {

using Kind = objective::Objective::Kind;

// Upper end of the depth range that `validate_tree_shape` accepts for symmetric growth; a binary
// tree with 16 levels of splits has at most 2^16 = 65536 leaves.
constexpr std::uint64_t kMaxSymmetricDepth = 16;

// The throw leaves the whole validation at once, so code after a rule may rely on that rule having
// passed.
[[noreturn]] void fail(std::string_view key, std::string message) {
  throw LorvaneError::invalid_parameter(key, std::move(message));
}

// For settings where zero is a legal value. `eta` and a bounded `max_delta_step` make the
// narrowing call themselves with `positive` true, because they must stay above zero.
void non_negative_f32(std::string_view key, double x) {
  check::non_negative(key, x);
  check::narrows(key, x, /*positive=*/false);
}

bool is_one_of(Kind kind, std::initializer_list<Kind> kinds) {
  for (Kind k : kinds)
    if (k == kind) return true;
  return false;
}

// A penalty of exactly 0 counts as no penalty. `validate` tests both fields for negative values
// before its first use of this helper.
bool reuse_penalty_above_zero(const TrainingParams& p) {
  return p.toad_penalty_feature > 0.0 || p.toad_penalty_threshold > 0.0;
}

// The presence of the optional is the switch: quantized training counts as on whatever values the
// struct inside holds.
bool quantized(const TrainingParams& p) { return p.use_quantized_grad.has_value(); }

bool gblinear(const TrainingParams& p) { return p.booster.is(BoosterType::Gblinear); }

// Scientific notation for messages: the shortest round-trip mantissa, "e", then
// the exponent with no "+" sign and no leading zeros (1e4, 2.5e-3, 1.7976931348623157e308).
std::string scientific(double x) {
  // NaN and the infinities are printed without an exponent, so they must leave before the search
  // for "e" below, which would find nothing to split at.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buffer[64];
  // `to_chars` writes no terminating null, so the length comes from `result.ptr`. The shortest
  // form of a double is far below 64 characters, so the buffer cannot run out.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  int exponent = 0;
  const char* digits = text.data() + e + 1;
  // `from_chars` accepts a minus sign but not a plus. 10000 arrives as "1e+04" and leaves as
  // "1e4"; 0.0025 arrives as "2.5e-03", the exponent parses to -3, and the result is "2.5e-3".
  if (*digits == '+') ++digits;
  std::from_chars(digits, text.data() + text.size(), exponent);
  return std::string(text.substr(0, e)) + "e" + std::to_string(exponent);
}

void validate_device(const TrainingParams& p) {
  if (p.device == Device::Metal) fail("device", "`metal` requires building with the `metal` feature on macOS");
  // The rules below concern WebGPU alone; other devices leave here.
  if (p.device != Device::Webgpu) return;
  const std::string_view device = kWebgpuDevice;
  if (p.tree_method == TreeMethod::Exact || p.tree_method == TreeMethod::Approx)
    fail("device", format("`{}` requires `tree_method = hist` (or `auto`)", device));
  if (quantized(p)) fail("device", format("`{}` does not support `use_quantized_grad`", device));
  if (gblinear(p)) fail("device", format("`{}` needs a tree booster (`gbtree` or `dart`)", device));
  if (p.process_type.is_update())
    fail("device", format("`{}` does not support `process_type = update` (refresh grows no trees)", device));
}

}  // namespace

// A list made up only of `None` entries counts as unconstrained, just like an empty one, so the
// rules that refuse monotone constraints let it through.
bool TrainingParams::any_monotone() const {
  for (Monotone m : monotone_constraints)
    if (m != Monotone::None) return true;
  return false;
}

// Ranges come first because later rules compute with the values: `validate_sglb` divides by `eta`,
// and the Boulevard rules test only its upper limit, relying on the positive check here.
void TrainingParams::validate() const {
  const TrainingParams& p = *this;
  check::strictly_positive("eta", p.eta);
  check::narrows("eta", p.eta, /*positive=*/true);
  non_negative_f32("gamma", p.gamma);
  non_negative_f32("min_child_weight", p.min_child_weight);
  // Both an unset step and an explicit `Unbounded` skip this block, since neither carries a bound
  // to test.
  if (p.max_delta_step && p.max_delta_step->kind == MaxDeltaStep::Bound) {
    const double bound = p.max_delta_step->bound;
    // Written as a negated conjunction so that NaN, for which `bound > 0.0` is false, is refused
    // along with zero, negative and infinite bounds.
    if (!(std::isfinite(bound) && bound > 0.0))
      fail("max_delta_step",
           format("a bound must be > 0 (no bound is `MaxDeltaStep::Unbounded`), got {}", bound));
    check::narrows("max_delta_step", bound, /*positive=*/true);
  }
  non_negative_f32("lambda", p.lambda);
  non_negative_f32("alpha", p.alpha);
  check::unit("subsample", p.subsample);
  // Zero needs its own test: it lies inside the unit interval but would leave no rows to train on.
  if (p.subsample == 0.0) fail("subsample", "must be > 0");
  check::unit("colsample_bytree", p.colsample_bytree);
  check::unit("colsample_bylevel", p.colsample_bylevel);
  check::unit("colsample_bynode", p.colsample_bynode);
  check::non_negative("toad_penalty_feature", p.toad_penalty_feature);
  check::non_negative("toad_penalty_threshold", p.toad_penalty_threshold);
  // Negative penalties are already refused above, so "not 0" here means "above 0". The report
  // names `toad_penalty_feature` even when only the threshold penalty is set.
  if (gblinear(p) && (p.toad_penalty_feature != 0.0 || p.toad_penalty_threshold != 0.0))
    fail("toad_penalty_feature", "reuse penalties need a tree booster (`gbtree` or `dart`)");
  // `extra_trees` is an optional seed, so its presence counts, even with a seed of 0.
  if (reuse_penalty_above_zero(p) &&
      (p.extra_trees || p.path_smooth > 0.0 || p.grow_policy == GrowPolicy::Symmetric))
    fail("toad_penalty_feature",
         "reuse penalties are not supported with `extra_trees`, `path_smooth`, or `grow_policy=symmetric`");
  validate_device(p);
  if (p.base_score && !std::isfinite(*p.base_score)) fail("base_score", "must be finite");
  // The kind is tested first, so `dist()` is reached only for a `Dist` objective.
  if (p.objective.kind() == Kind::Dist && p.objective.dist().split_direction &&
      p.multi_strategy == MultiStrategy::OneOutputPerTree)
    fail("dist_split_direction",
         "chooses the structure of shared trees and needs `multi_strategy=multi_output_tree`");
  if (p.objective.kind() == Kind::Custom && objective::Objective::is_built_in_name(p.objective.name()))
    fail("objective", format("the custom loss is named `{}`, a built-in objective's name, as which a saved "
                             "model would reload; rename the loss",
                             p.objective.name()));
  if (p.num_parallel_tree < 1 || p.num_parallel_tree > kMaxParallelTrees)
    fail("num_parallel_tree", format("must be in [1, {}], got {}", kMaxParallelTrees, p.num_parallel_tree));
  // `nthread` sizes a training call's pool: bound it as the forest size is
  // bounded.
  if (p.nthread > kMaxThreads) fail("nthread", format("must be in [0, {}], got {}", kMaxThreads, p.nthread));

  // Only this call is guarded by its caller. The others run for every booster and return early by
  // themselves when the setting they concern is off.
  if (gblinear(p)) validate_gblinear(p);
  validate_tree_shape(p);
  validate_training_modes(p);
  validate_bagging_by_query(p);
  validate_balanced_bagging(p);
  validate_tree_options(p);
  validate_sglb(p);
  validate_boulevard(p);
  validate_ebm(p);
}

// Does not look at the booster itself: a direct caller must make sure it is gblinear, or ordinary
// tree settings such as `subsample = 0.8` are refused.
void validate_gblinear(const TrainingParams& p) {
  if (p.num_parallel_tree != 1)
    fail("num_parallel_tree", "gblinear grows no trees, so it cannot grow forests; must be 1");
  if (p.subsample != 1.0) fail("subsample", "gblinear updates from every row and does not subsample; must be 1");
  if (p.sampling_method == SamplingMethod::GradientBased)
    fail("sampling_method", "gblinear does not sample rows; `gradient_based` needs a tree booster");
  // The table lets the error name the exact key at fault; if several fractions differ from 1, the
  // first in this order is reported.
  const std::pair<std::string_view, double> fractions[] = {{"colsample_bytree", p.colsample_bytree},
                                                            {"colsample_bylevel", p.colsample_bylevel},
                                                            {"colsample_bynode", p.colsample_bynode}};
  for (const auto& [key, fraction] : fractions)
    if (fraction != 1.0) fail(key, "gblinear updates every feature and does not sample columns; must be 1");
  if (p.any_monotone()) fail("monotone_constraints", "gblinear does not apply monotone constraints");
  if (!p.interaction_constraints.empty())
    fail("interaction_constraints", "gblinear does not apply interaction constraints");
}

void validate_tree_shape(const TrainingParams& p) {
  // Tested before the growth policy is looked at, so it holds for every booster and policy: a
  // split needs at least two bins to separate.
  if (p.max_bin < 2) fail("max_bin", format("must be >= 2, got {}", p.max_bin));
  // In both fields 0 stands for "no limit", and one limit is enough. With `max_leaves = 0` and
  // `max_depth = 6` the set passes; with both 0 nothing would stop the growth.
  if (p.grow_policy == GrowPolicy::Lossguide && p.max_leaves == 0 && p.max_depth == 0)
    fail("max_leaves", "lossguide growth needs a bound: set max_leaves or max_depth");
  if (p.grow_policy != GrowPolicy::Symmetric) return;
  if (gblinear(p)) fail("grow_policy", "`symmetric` growth needs a tree booster (`gbtree` or `dart`)");
  if (p.max_depth < 1 || p.max_depth > kMaxSymmetricDepth) {
    // A depth of 0 is below the range because it means unlimited, so the message says "no limit"
    // rather than a bare 0.
    const std::string depth = p.max_depth == 0 ? std::string("no limit") : std::to_string(p.max_depth);
    fail("max_depth", format("symmetric growth needs a max_depth in 1..={}, got {}", kMaxSymmetricDepth, depth));
  }
  if (p.max_leaves != 0)
    fail("max_leaves", "symmetric growth sizes trees by max_depth; leave max_leaves unset");
}

// Rules for pairs of training modes. The two multi-output rules apply with or without quantized
// gradients, so they stand before the early return.
void validate_training_modes(const TrainingParams& p) {
  const bool multi_output = p.multi_strategy == MultiStrategy::MultiOutputTree;
  const bool symmetric = p.grow_policy == GrowPolicy::Symmetric;
  if (multi_output && symmetric)
    fail("grow_policy", "`symmetric` growth is not supported with `multi_strategy=multi_output_tree`");
  if (multi_output && reuse_penalty_above_zero(p))
    fail("toad_penalty_feature", "reuse penalties are not supported with `multi_strategy=multi_output_tree`");
  if (!quantized(p)) return;
  if (p.tree_method == TreeMethod::Exact || gblinear(p))
    fail("use_quantized_grad", "quantized training needs a tree booster with `tree_method` hist, approx or auto");
  if (multi_output) fail("use_quantized_grad", "quantized training grows one-output trees only");
  if (symmetric) fail("use_quantized_grad", "quantized training is not supported with `grow_policy=symmetric`");
  // The dereference relies on the early return above, which has established that the optional is
  // filled.
  if (p.use_quantized_grad->quant_train_renew_leaf && p.path_smooth > 0.0)
    fail("quant_train_renew_leaf", "leaf renewal is not supported with `path_smooth`");
}

// The optional holds the fraction of queries to keep, and its presence switches the mode on.
// Parameters built from a dictionary arrive here with that fraction moved out of `subsample`,
// which is then 1.
void validate_bagging_by_query(const TrainingParams& p) {
  if (!p.bagging_by_query) return;
  if (gblinear(p)) fail("bagging_by_query", "query bagging needs a tree booster: `gblinear` samples no rows");
  if (!is_one_of(p.objective.kind(), {Kind::RankPairwise, Kind::RankNdcg, Kind::RankMap, Kind::RankXendcg}))
    fail("bagging_by_query", format("query bagging needs a `rank:*` objective, not `{}`", p.objective.name()));
  if (p.balanced_bagging)
    fail("bagging_by_query", "query bagging is not supported together with class-balanced bagging");
  // Two row fractions at once would be ambiguous, so `subsample` must hold exactly its neutral
  // value.
  if (p.subsample != 1.0)
    fail("subsample", "query bagging replaces `subsample` with its query fraction; leave it at 1");
  if (p.sampling_method == SamplingMethod::GradientBased)
    fail("sampling_method", "query bagging keeps whole queries; `gradient_based` is not supported with it");
}

// Faults of the mode itself are reported under `pos_bagging_fraction`, which stands for the pair
// of class fractions even when only the negative one was given.
void validate_balanced_bagging(const TrainingParams& p) {
  if (!p.balanced_bagging) return;
  if (gblinear(p))
    fail("pos_bagging_fraction", "balanced bagging needs a tree booster: `gblinear` samples no rows");
  if (!is_one_of(p.objective.kind(), {Kind::BinaryLogistic, Kind::BinaryLogitRaw, Kind::BinaryHinge}))
    fail("pos_bagging_fraction",
         format("balanced bagging needs a `binary:*` objective, not `{}`", p.objective.name()));
  if (p.subsample != 1.0)
    fail("subsample",
         "balanced bagging replaces `subsample` (LightGBM ignores `bagging_fraction` then); leave it at 1");
  if (p.sampling_method == SamplingMethod::GradientBased)
    fail("sampling_method",
         "balanced bagging samples uniformly within each class; `gradient_based` is not supported with it");
}

void validate_tree_options(const TrainingParams& p) {
  // Earlier rules already compare `path_smooth` with 0, but only as "above 0", so a negative or
  // NaN value passes them and is caught here.
  check::non_negative("path_smooth", p.path_smooth);
  const bool smoothing = p.path_smooth > 0.0;
  // Names the option to blame for the rules the three share. With `extra_trees` and `linear_tree`
  // both set, a failure is reported under `extra_trees`; if none is active it stays empty and the
  // block is skipped.
  std::string_view first;
  if (p.extra_trees)
    first = "extra_trees";
  else if (smoothing)
    first = "path_smooth";
  else if (p.linear_tree)
    first = "linear_tree";
  if (!first.empty()) {
    if (gblinear(p)) fail(first, "requires a tree booster (`gbtree` or `dart`)");
    if (p.tree_method == TreeMethod::Exact)
      fail(first, "requires the histogram tree builder (`tree_method` `hist`, `approx` or `auto`)");
    if (p.multi_strategy == MultiStrategy::MultiOutputTree)
      fail(first, "is not supported with `multi_strategy=multi_output_tree`");
    // Linear leaves alone work with level-wise growth; the other two change the
    // split search, which the symmetric builder does not share.
    if (p.grow_policy == GrowPolicy::Symmetric && (p.extra_trees || smoothing))
      fail(p.extra_trees ? "extra_trees" : "path_smooth",
           "is not supported with `grow_policy=symmetric` (level-wise split search)");
  }
  // Stands outside the shared block because it concerns linear leaves alone, whichever name
  // `first` holds.
  if (p.linear_tree && is_one_of(p.objective.kind(), {Kind::AbsoluteError, Kind::QuantileError}))
    fail("linear_tree",
         format("is not supported with the adaptive-leaf objective `{}`", p.objective.name()));
  // The linear-leaf fit solves an unconstrained ridge problem per leaf, so it
  // would silently break the monotone bounds the splits were chosen under.
  if (p.linear_tree && p.any_monotone())
    fail("linear_tree", "is not supported with monotone constraints (the linear-leaf fit ignores monotone bounds)");
}

// Posterior sampling derives both the temperature and the shrink rate, so either one given by hand
// is refused. Otherwise the noise scale is checked, then the shrink coefficient, and last what the
// booster and the other options allow.
void validate_sglb(const TrainingParams& p) {
  if (p.posterior_sampling) {
    if (p.langevin && p.langevin->diffusion_temperature)
      fail("diffusion_temperature",
           "is derived by `posterior_sampling` (the training row count); leave it unset");
    if (p.model_shrink_rate)
      fail("model_shrink_rate",
           "is derived by `posterior_sampling` (constant, 1 / (2 * rows)); leave it unset");
  } else if (p.langevin) {
    // The default stands in for an unset temperature only for this check; the parameter set keeps
    // it unset.
    const double temperature = p.langevin->diffusion_temperature.value_or(kDefaultDiffusionTemperature);
    // With `eta` 0.5 and temperature 4 the scale is sqrt(2 / 2) = 1. A product that underflows to
    // 0 gives infinity and one that overflows gives 0; both ends are refused below.
    const double scale = std::sqrt(2.0 / (temperature * p.eta));
    const float narrowed = static_cast<float>(scale);
    // The smallest positive float is 2^-149, and exactly half of it, 2^-150, rounds to even and
    // becomes 0, so the scale must lie strictly above that to stay positive as a float. A NaN
    // scale, as from a negative temperature, fails too.
    if (!(std::isfinite(narrowed) && scale > 0x1p-150))
      fail("diffusion_temperature",
           format("gives a Langevin noise scale sqrt(2 / (eta * diffusion_temperature)) that is not a finite, "
                  "positive f32: {} for eta {} and temperature {}",
                  scientific(scale), scientific(p.eta), scientific(temperature)));
  }
  // A rate of 4 with `eta` 0.3 would give 1 - 1.2 = -0.2 and flip the sign of the model, while
  // 0.001 gives 0.9997. The negated comparison also refuses NaN. The decreasing mode is not held
  // to this rule.
  if (p.model_shrink_rate && p.model_shrink_rate->mode == ModelShrinkMode::Constant &&
      !(p.model_shrink_rate->rate * p.eta < 1.0))
    fail("model_shrink_rate",
         format("the constant shrink coefficient 1 - model_shrink_rate * eta must stay positive, got rate {} "
                "with eta {}",
                p.model_shrink_rate->rate, p.eta));

  const bool active = p.langevin_active();
  if (active || p.model_shrink_rate) {
    // Shrinkage can be used without Langevin noise, so the two rules below cover both; when both
    // are on, `langevin` is the key reported.
    const std::string_view key = active ? "langevin" : "model_shrink_rate";
    if (!p.booster.is(BoosterType::Gbtree)) fail(key, "requires `booster = gbtree`");
    if (p.process_type.is_update())
      fail(key, "is not supported with `process_type = update` (refresh grows no trees)");
  }
  // From here on the rules concern the noise, so a set that only shrinks the model is done.
  if (!active) return;
  if (p.num_parallel_tree != 1) fail("langevin", "requires `num_parallel_tree = 1`");
  if (p.any_monotone()) fail("langevin", "is not supported with monotone constraints");
  if (p.linear_tree || p.path_smooth != 0.0) fail("langevin", "is not supported with `linear_tree` or `path_smooth`");
  if (p.use_quantized_grad && p.use_quantized_grad->quant_train_renew_leaf)
    fail("langevin",
         "is not supported with `quant_train_renew_leaf` (the Langevin leaf re-estimation would replace the "
         "renewed leaves)");
  // Gradient-based sampling with `subsample = 1` passes; only a fraction below 1 is refused.
  if (p.sampling_method == SamplingMethod::GradientBased && p.subsample < 1.0)
    fail("langevin",
         "is not supported with `sampling_method = gradient_based` (the noise would distort its row "
         "probabilities)");
}

// Shared by the Boulevard booster and the Boulevard variant of EBM. It takes just the optional, so
// callers need no full parameter set.
void refuse_balanced_bagging(const std::optional<BalancedBagging>& balanced_bagging) {
  if (balanced_bagging)
    fail("pos_bagging_fraction",
         "class-balanced bagging keeps a row with a probability set by its label, so a leaf is no longer a "
         "linear smoother of the labels; Boulevard needs uniform `subsample`");
}

void unweighted_squared_error(const objective::Objective& objective, std::string_view context) {
  std::string got;
  if (objective.kind() == Kind::SquaredError) {
    // Compared exactly, with no tolerance: a weight of 1.0000001 is refused. The message then
    // shows the weight, since the objective's name alone would look acceptable.
    const double weight = objective.reg_loss().scale_pos_weight();
    if (weight == 1.0) return;
    got = format("`reg:squarederror` at `scale_pos_weight = {}`", weight);
  } else {
    got = format("`{}`", objective.name());
  }
  fail("objective", format("{} supports `reg:squarederror` at `scale_pos_weight = 1` only, got {}", context, got));
}

// Called last by both Boulevard paths, after the objective and the balanced bagging rules, so
// faults in those are reported before the ones here.
void validate_linear_smoother(const TrainingParams& p) {
  constexpr std::string_view kNonlinear =
      "makes leaf values nonlinear in the labels, which Boulevard inference cannot represent";
  if (p.alpha != 0.0) fail("alpha", format("L1 regularization {}; must be 0", kNonlinear));
  // An unset step counts as bounded for the Poisson objective, so there only an explicit
  // `Unbounded` passes. Both callers in this file have already insisted on squared error, so that
  // case matters to direct callers only.
  const bool bounded = p.max_delta_step ? p.max_delta_step->kind == MaxDeltaStep::Bound
                                        : p.objective.kind() == Kind::CountPoisson;
  if (bounded) fail("max_delta_step", format("clipping leaves {}; leave it unbounded", kNonlinear));
  if (p.any_monotone()) fail("monotone_constraints", format("clipping leaves to monotone bounds {}", kNonlinear));
  if (quantized(p)) fail("use_quantized_grad", format("quantized gradients {}", kNonlinear));
  if (p.linear_tree) fail("linear_tree", "linear leaves are not constant smoothers; Boulevard needs constant leaves");
  if (p.path_smooth != 0.0) fail("path_smooth", "smoothed leaves mix in their ancestors' rows; must be 0");
  if (p.sampling_method == SamplingMethod::GradientBased)
    fail("sampling_method",
         "gradient-based sampling reweights rows by their residuals; Boulevard needs uniform subsampling");
  if (p.process_type.is_update())
    fail("process_type", "`update` refreshes existing trees; Boulevard models are grown in one run");
}

void validate_boulevard(const TrainingParams& p) {
  // Null for other boosters, which makes the whole function a no-op for them.
  const BoulevardParams* boulevard = p.booster.boulevard();
  if (!boulevard) return;
  refuse_balanced_bagging(p.balanced_bagging);
  unweighted_squared_error(p.objective, "`booster = boulevard`");
  // A single tree per round allows a learning rate in (0, 1]. With more trees per round the rate
  // must be exactly 1, so the dictionary default of 0.3 is refused and the user has to set `eta`
  // explicitly.
  if (p.num_parallel_tree == 1) {
    if (p.eta > 1.0) fail("eta", format("Boulevard's learning rate must be in (0, 1], got {}", p.eta));
  } else {
    if (boulevard->boulevard_dropout != 0.0)
      fail("boulevard_dropout",
           "BRAT-P (`num_parallel_tree > 1`) leaves one tree per round out instead of dropping trees at "
           "random; must be 0");
    if (p.eta != 1.0)
      fail("eta", format("BRAT-P (`num_parallel_tree > 1`) has no learning rate; must be 1, got {}", p.eta));
  }
  validate_linear_smoother(p);
}

// The first group of rules holds for every EBM, the second only with `ebm_boulevard`. Linear
// leaves, `update` and gradient-based sampling are refused in the first group, so the matching
// rules in `validate_linear_smoother` cannot fire from here.
void validate_ebm(const TrainingParams& p) {
  const EbmParams* ebm = p.booster.ebm();
  if (!ebm) return;
  constexpr std::string_view kFixedFeatures = "`booster = ebm` fixes every tree's features to its term";
  if (p.num_parallel_tree != 1)
    fail("num_parallel_tree", "`booster = ebm` grows one tree per term at a time; must be 1");
  const std::pair<std::string_view, double> fractions[] = {{"colsample_bytree", p.colsample_bytree},
                                                            {"colsample_bylevel", p.colsample_bylevel},
                                                            {"colsample_bynode", p.colsample_bynode}};
  for (const auto& [key, fraction] : fractions)
    if (fraction != 1.0) fail(key, format("{}; must be 1", kFixedFeatures));
  if (!p.interaction_constraints.empty())
    fail("interaction_constraints", format("{}; must be empty", kFixedFeatures));
  if (p.linear_tree) fail("linear_tree", "EBM shape functions need constant leaves");
  if (reuse_penalty_above_zero(p))
    fail("toad_penalty_feature", "reuse penalties are not supported with `booster = ebm`");
  if (p.process_type.is_update())
    fail("process_type", "`update` refreshes existing trees; EBM models are grown in one run");
  if (p.sampling_method == SamplingMethod::GradientBased)
    fail("sampling_method", "`booster = ebm` samples rows uniformly (`subsample`)");
  if (!ebm->ebm_boulevard) return;
  refuse_balanced_bagging(p.balanced_bagging);
  unweighted_squared_error(p.objective, "`ebm_boulevard`");
  // Only the upper limit is tested, as `validate` has already required a positive `eta`. There is
  // no separate case for forests because `num_parallel_tree` must be 1 by now.
  if (p.eta > 1.0) fail("eta", format("Boulevard's learning rate must be in (0, 1], got {}", p.eta));
  // Presence alone is refused, whatever the value, since the intercept comes from the label mean.
  if (p.base_score)
    fail("base_score",
         "the Boulevard EBM's centered terms leave the label mean as the intercept; leave it unset");
  validate_linear_smoother(p);
}

}  // namespace lorvane::config
