// `TrainingParams`: the one parameter set every training entry reads.
//
// Life cycle:
//   1. built from the flat parameter dictionary by `Flat::into_params`
//      (config/xgboost/schema.h), which applies every default and enforces the
//      ranges of the group records;
//   2. judged as a whole by `validate` before any training uses it;
//   3. optionally compared against a reference set by `refuse_changes_from`, by
//      training modes that fix part of the set themselves;
//   4. written back out under XGBoost's key names by `to_xgboost`
//      (config/xgboost/emit.cpp).
// A set is plain data and never changes after it is built: share it by
// reference or copy it (a copy is deep, except that a user-supplied loss inside
// `objective` is shared).
//
// Each field bears the name of the key it comes from. Settings that only mean
// something together are one optional group: absent while the feature is off.
#pragma once

#include <cstdint>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/enums.h"
#include "config/groups.h"
#include "metric/metric.h"
#include "objective/objective.h"

namespace lorvane::config {

// The bound on a leaf's step. An absent `max_delta_step` field means no bound,
// except that "count:poisson" then uses 0.7 (see `TrainingParams::step_bound`).
struct MaxDeltaStep {
  enum Kind : std::uint8_t { Unbounded, Bound };
  Kind kind = Unbounded;
  double bound = 0.0;  // > 0 under `Bound` once validated

  friend bool operator==(const MaxDeltaStep& a, const MaxDeltaStep& b) {
    return a.kind == b.kind && (a.kind == Unbounded || a.bound == b.bound);
  }
};

enum class BoosterType : std::uint8_t { Gbtree, Dart, Gblinear, Boulevard, Ebm };
inline constexpr std::array<std::string_view, 5> kBoosterNames{"gbtree", "dart", "gblinear",
                                                               "boulevard", "ebm"};

// Which booster trains, with the group record of DART, Boulevard or EBM.
struct BoosterKind {
  struct Gbtree {
    friend bool operator==(Gbtree, Gbtree) { return true; }
  };
  struct Gblinear {
    friend bool operator==(Gblinear, Gblinear) { return true; }
  };
  // Alternatives in `BoosterType` order.
  std::variant<Gbtree, DartParams, Gblinear, BoulevardParams, EbmParams> value;

  BoosterType type() const { return static_cast<BoosterType>(value.index()); }
  std::string_view name() const { return kBoosterNames[value.index()]; }
  bool is(BoosterType t) const { return type() == t; }
  const DartParams* dart() const { return std::get_if<DartParams>(&value); }
  const BoulevardParams* boulevard() const { return std::get_if<BoulevardParams>(&value); }
  const EbmParams* ebm() const { return std::get_if<EbmParams>(&value); }

  friend bool operator==(const BoosterKind&, const BoosterKind&) = default;
};

// Langevin boosting while present; an absent temperature means the engine's
// default of 10,000.
struct Langevin {
  std::optional<double> diffusion_temperature;

  friend bool operator==(const Langevin&, const Langevin&) = default;
};

inline constexpr double kDefaultDiffusionTemperature = 10000.0;
inline constexpr std::uint64_t kMaxParallelTrees = 65536;
inline constexpr std::uint64_t kMaxThreads = 65536;

struct TrainingParams {
  // Run and booster.
  BoosterKind booster;
  std::uint64_t nthread = 0;  // 0 runs on the caller's pool
  std::uint64_t seed = 0;
  Device device = Device::Cpu;

  // Objective and evaluation. The objective parameters live inside `objective`.
  objective::Objective objective{objective::Objective::Kind::SquaredError, objective::RegLoss(1.0)};
  std::optional<double> base_score;  // absent: estimated from the labels
  std::vector<metric::EvalMetric> eval_metric;  // empty: the loss's default metric

  // Tree shape and regularisation.
  double eta = 0.3;
  double gamma = 0.0;
  std::uint64_t max_depth = 6;
  std::uint64_t max_leaves = 0;  // 0: no limit
  double min_child_weight = 1.0;
  std::optional<MaxDeltaStep> max_delta_step;
  double lambda = 1.0;
  double alpha = 0.0;
  double path_smooth = 0.0;
  TreeMethod tree_method = TreeMethod::Auto;
  GrowPolicy grow_policy = GrowPolicy::Depthwise;
  std::uint64_t max_bin = 256;
  std::vector<Monotone> monotone_constraints;  // one per feature
  std::vector<std::vector<std::uint32_t>> interaction_constraints;
  std::uint64_t num_parallel_tree = 1;
  MultiStrategy multi_strategy = MultiStrategy::OneOutputPerTree;

  // Sampling.
  double subsample = 1.0;  // 1 while `bagging_by_query` is present
  double colsample_bytree = 1.0;
  double colsample_bylevel = 1.0;
  double colsample_bynode = 1.0;
  SamplingMethod sampling_method = SamplingMethod::Uniform;
  std::optional<BalancedBagging> balanced_bagging;
  std::optional<double> bagging_by_query;  // the fraction of query groups kept each round

  // Options.
  ProcessType process_type;
  std::optional<std::uint64_t> extra_trees;  // holds `extra_seed`
  std::optional<double> linear_tree;         // holds `linear_lambda`
  std::optional<QuantizedGrad> use_quantized_grad;
  double toad_penalty_feature = 0.0;
  double toad_penalty_threshold = 0.0;

  // Langevin boosting and model shrinkage.
  std::optional<Langevin> langevin;
  std::optional<ModelShrink> model_shrink_rate;
  bool posterior_sampling = false;

  // The step bound handed to the loss: the bound, 0 when unbounded, and when the
  // field is absent 0.7 for "count:poisson" and 0 (no bound) otherwise.
  double step_bound() const;

  // The working loss of `objective` for `n_targets` label columns. Throws what
  // the loss factory throws.
  objective::LossPtr loss(std::size_t n_targets) const;

  // Ranges first, then rules across settings; throws the first failure as
  // `InvalidParameter` naming one key. Never changes the set.
  void validate() const;

  // Throws `InvalidParameter` (`key`, "{reason}; leave {names} at the default")
  // when any compared setting differs from `reference`, naming all of them.
  void refuse_changes_from(const TrainingParams& reference, std::string_view key,
                           std::string_view reason) const;

  // The set under XGBoost's flat key names, keys in ascending byte order.
  // Validates first; a user-supplied loss has no flat form.
  nlohmann::ordered_json to_xgboost() const;

  // Langevin boosting on, or posterior sampling (which implies it).
  bool langevin_active() const { return langevin.has_value() || posterior_sampling; }
  bool any_monotone() const;
};

}  // namespace lorvane::config
