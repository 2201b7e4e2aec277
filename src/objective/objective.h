// `Objective`: the value form of a training objective, its flat parameter record
// `ObjectiveParts` and the parameter-key table `OBJECTIVE_PARAMS`.
//
// Life cycle:
//   1. The training parameters build one with `from_parts` from the flat parameter
//      dictionary; a model rebuilds one from its stored name and parameters; the
//      Python layer wraps a user-supplied loss in the `Custom` variant.
//   2. It is copied freely (a user-supplied loss is shared, never copied) and
//      written back out through `name` and `parts`.
//   3. Every consumer turns it into a working `Loss` with `build_loss`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "objective/distributional/family.h"
#include "objective/loss.h"
#include "objective/params.h"

namespace lorvane::objective {

struct LossOptions;

// Every objective parameter in one flat record; fields an objective does not
// read keep these defaults.
struct ObjectiveParts {
  std::vector<double> quantile_alpha;
  std::vector<double> expectile_alpha;
  std::size_t num_class = 0;
  double scale_pos_weight = 1.0;
  double tweedie_variance_power = 1.5;
  double huber_slope = 1.0;
  std::size_t lambdarank_num_pair_per_sample = 32;
  double aft_loss_distribution_scale = 1.0;
  AftDistribution aft_loss_distribution = AftDistribution::Normal;
  DistGradient dist_gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> dist_split_direction;
};

// The parameters of a "dist:*" objective; none is checked.
struct DistObjective {
  distributional::DistFamily family = distributional::DistFamily::Normal;
  DistGradient gradient = DistGradient::Fisher;
  std::optional<DistSplitDirection> split_direction;
  friend bool operator==(const DistObjective&, const DistObjective&) = default;
};

class Objective {
 public:
  // Stored by number (model formats): keep the order.
  enum class Kind : std::uint8_t {
    SquaredError,      // "reg:squarederror" (alias "reg:linear")
    SquaredLogError,   // "reg:squaredlogerror"
    PseudoHuberError,  // "reg:pseudohubererror"
    AbsoluteError,     // "reg:absoluteerror"
    QuantileError,     // "reg:quantileerror"
    ExpectileError,    // "reg:expectileerror"
    RegLogistic,       // "reg:logistic"
    BinaryLogistic,    // "binary:logistic"
    BinaryLogitRaw,    // "binary:logitraw"
    BinaryHinge,       // "binary:hinge"
    MultiSoftmax,      // "multi:softmax"
    MultiSoftprob,     // "multi:softprob"
    CountPoisson,      // "count:poisson"
    RegGamma,          // "reg:gamma"
    RegTweedie,        // "reg:tweedie"
    RankPairwise,      // "rank:pairwise"
    RankNdcg,          // "rank:ndcg"
    RankMap,           // "rank:map"
    RankXendcg,        // "rank:xendcg"
    SurvivalCox,       // "survival:cox"
    SurvivalAft,       // "survival:aft"
    Dist,              // "dist:normal", ... by family
    Custom,            // a user-supplied loss, under its own name
  };
  static constexpr std::size_t kVariantCount = 23;

  // The variants without parameters: SquaredLogError, AbsoluteError, BinaryHinge,
  // CountPoisson, RankXendcg, SurvivalCox.
  explicit Objective(Kind kind);
  // SquaredError, RegLogistic, BinaryLogistic, BinaryLogitRaw, RegGamma.
  Objective(Kind kind, RegLoss params);
  explicit Objective(PseudoHuber params);
  explicit Objective(Quantiles params);
  explicit Objective(Expectiles params);
  explicit Objective(Tweedie params);
  // MultiSoftmax, MultiSoftprob.
  Objective(Kind kind, Multiclass params);
  // RankPairwise, RankNdcg, RankMap.
  Objective(Kind kind, LambdaRank params);
  explicit Objective(Aft params);
  explicit Objective(DistObjective params);
  // A user-supplied loss (a `CustomLoss`), shared with every loss built from it.
  explicit Objective(LossPtr custom);

  // The built-in objective `name` with only its own parameters validated (the
  // first refusal is thrown); none when the name is not built in.
  static std::optional<Objective> from_parts(std::string_view name, const ObjectiveParts& parts);
  // True unless `from_parts` finds no built-in objective of that name; a name
  // whose default parameters are refused still counts.
  static bool is_built_in_name(std::string_view name);

  Kind kind() const { return kind_; }
  // The canonical name ("reg:squarederror" also for "reg:linear").
  std::string name() const;
  ObjectiveParts parts() const;

  // Parameter accessors; each is an internal error on another variant.
  const RegLoss& reg_loss() const;
  const PseudoHuber& pseudo_huber() const;
  const Quantiles& quantiles() const;
  const Expectiles& expectiles() const;
  const Tweedie& tweedie() const;
  const Multiclass& multiclass() const;
  const LambdaRank& lambda_rank() const;
  const Aft& aft() const;
  const DistObjective& dist() const;
  const LossPtr& custom_loss() const;

  // The working loss for these options (defined with the loss factory).
  LossPtr build_loss(const LossOptions& options) const;

  // Same variant with equal parameters (floats numerically, so NaN is never
  // equal); user-supplied losses by identity.
  friend bool operator==(const Objective& a, const Objective& b);

 private:
  using Params = std::variant<std::monostate, RegLoss, PseudoHuber, Quantiles, Expectiles, Tweedie, Multiclass,
                              LambdaRank, Aft, DistObjective, LossPtr>;
  Objective(Kind kind, Params params) : kind_(kind), params_(std::move(params)) {}

  Kind kind_;
  Params params_;
};

// One row of `OBJECTIVE_PARAMS`: a parameter key, the objectives (and metrics)
// that read it as a text for messages, which objectives read it, and its value
// written from a parts record (none when there is nothing to write).
struct ObjectiveParam {
  std::string_view key;
  std::string_view applies_to;
  bool (*reads)(const Objective& objective);
  std::optional<nlohmann::ordered_json> (*value)(const ObjectiveParts& parts);
};

extern const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS;

namespace spec {
// A list of levels as a JSON array: finite numbers as themselves, others as null.
nlohmann::ordered_json json(std::span<const double> levels);
}  // namespace spec

}  // namespace lorvane::objective
