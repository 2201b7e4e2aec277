/*
 * Turns a named training objective into a tagged value and back into names, flat parameters and
 * JSON. `from_parts` resolves the name to a kind, builds only the parameter record that kind
 * needs, and hands both to a constructor that checks they belong together. `name` and `parts` run
 * the same path in reverse. The kind's number, the order of `kFixedNames` and the record held in
 * `params_` have to agree, because lookups cast between index and kind, and accessors pick the
 * record by type. The table at the end pairs a test for which objectives use a key with a writer
 * for its value.
 */
#include "objective/objective.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "error.h"

namespace lorvane::objective {

namespace {

using Kind = Objective::Kind;
using distributional::DistFamily;

// Names of variants 0 to 20, by variant number.
constexpr std::array<std::string_view, 21> kFixedNames = {
    "reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror", "reg:absoluteerror",
    "reg:quantileerror", "reg:expectileerror", "reg:logistic",          "binary:logistic",
    "binary:logitraw",  "binary:hinge",        "multi:softmax",         "multi:softprob",
    "count:poisson",    "reg:gamma",           "reg:tweedie",           "rank:pairwise",
    "rank:ndcg",        "rank:map",            "rank:xendcg",           "survival:cox",
    "survival:aft",
};

bool is_one_of(Kind kind, std::initializer_list<Kind> kinds) {
  for (Kind k : kinds)
    if (k == kind) return true;
  return false;
}

// The constructor taking a `RegLoss`, `parts` and the "scale_pos_weight" table row all consult
// this list. The switch in `from_parts` spells the same five kinds out again, so a change here has
// to be made there too.
bool reads_scale_pos_weight(Kind kind) {
  return is_one_of(kind, {Kind::SquaredError, Kind::RegLogistic, Kind::BinaryLogistic, Kind::BinaryLogitRaw,
                          Kind::RegGamma});
}
bool is_multiclass(Kind kind) { return is_one_of(kind, {Kind::MultiSoftmax, Kind::MultiSoftprob}); }
bool is_lambdamart(Kind kind) { return is_one_of(kind, {Kind::RankPairwise, Kind::RankNdcg, Kind::RankMap}); }

// A position in `kFixedNames` is the kind's number: "reg:gamma" sits at index 13 and
// `Kind::RegGamma` is 13. Matching is exact and case-sensitive. `Dist` and `Custom` lie past the
// end of the table, so this lookup can't return them.
std::optional<Kind> fixed_kind(std::string_view name) {
  // The alias has no slot in the table, which is why `name` later gives back "reg:squarederror".
  if (name == "reg:linear") return Kind::SquaredError;
  for (std::size_t i = 0; i < kFixedNames.size(); ++i)
    if (kFixedNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

// The alternatives are spelled out because the class's own `Params` alias is private; both lists
// must stay identical, order included. The returned reference points into the objective's storage,
// so it is valid only while that objective lives and is not assigned to.
template <class T>
const T& held(const std::variant<std::monostate, RegLoss, PseudoHuber, Quantiles, Expectiles, Tweedie,
                                 Multiclass, LambdaRank, Aft, DistObjective, LossPtr>& params) {
  // `get_if` gives null on a mismatch instead of throwing `std::bad_variant_access`, so the
  // failure is reported through the project's own check.
  const T* value = std::get_if<T>(&params);
  LORVANE_ENSURE(value != nullptr, "objective parameters of another variant requested");
  return *value;
}

// JSON has no NaN or infinity, so these become null. The optional is still engaged: null means
// "write the key with null", while an empty optional means "write nothing".
std::optional<nlohmann::ordered_json> finite_or_null(double x) {
  if (!std::isfinite(x)) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(x);
}

}  // namespace

Objective::Objective(Kind kind) : kind_(kind) {
  // `params_` stays `std::monostate` for these kinds, so every parameter accessor fails on them.
  LORVANE_ENSURE(is_one_of(kind, {Kind::SquaredLogError, Kind::AbsoluteError, Kind::BinaryHinge,
                                  Kind::CountPoisson, Kind::RankXendcg, Kind::SurvivalCox}),
                 "this objective variant carries parameters");
}

// Five kinds share this record type, so the type alone can't tell which is meant and the kind is
// passed and checked. Records that belong to a single kind set it themselves in the constructors
// below.
Objective::Objective(Kind kind, RegLoss params) : kind_(kind), params_(params) {
  LORVANE_ENSURE(reads_scale_pos_weight(kind), "`RegLoss` belongs to another objective variant");
}

Objective::Objective(PseudoHuber params) : kind_(Kind::PseudoHuberError), params_(params) {}
Objective::Objective(Quantiles params) : kind_(Kind::QuantileError), params_(std::move(params)) {}
Objective::Objective(Expectiles params) : kind_(Kind::ExpectileError), params_(std::move(params)) {}
Objective::Objective(Tweedie params) : kind_(Kind::RegTweedie), params_(params) {}

Objective::Objective(Kind kind, Multiclass params) : kind_(kind), params_(params) {
  LORVANE_ENSURE(is_multiclass(kind), "`Multiclass` belongs to another objective variant");
}

Objective::Objective(Kind kind, LambdaRank params) : kind_(kind), params_(params) {
  LORVANE_ENSURE(is_lambdamart(kind), "`LambdaRank` belongs to another objective variant");
}

Objective::Objective(Aft params) : kind_(Kind::SurvivalAft), params_(params) {}
Objective::Objective(DistObjective params) : kind_(Kind::Dist), params_(params) {}

Objective::Objective(LossPtr custom) : kind_(Kind::Custom), params_(std::move(custom)) {
  // The argument has already been moved from, so the check has to read the stored pointer.
  LORVANE_ENSURE(std::get<LossPtr>(params_) != nullptr, "a user-supplied objective holds a loss");
}

// Reads just the fields the chosen kind uses: an unusable `huber_slope` does not stop "reg:gamma"
// from being built.
std::optional<Objective> Objective::from_parts(std::string_view name, const ObjectiveParts& parts) {
  const std::optional<Kind> fixed = fixed_kind(name);
  if (!fixed) {
    // Fixed names are tried first; what remains can only be a distributional family or unknown.
    if (const std::optional<DistFamily> family = distributional::family_from_objective(name))
      return Objective(DistObjective{*family, parts.dist_gradient, parts.dist_split_direction});
    return std::nullopt;
  }
  const Kind kind = *fixed;
  switch (kind) {
    case Kind::SquaredError:
    case Kind::RegLogistic:
    case Kind::BinaryLogistic:
    case Kind::BinaryLogitRaw:
    case Kind::RegGamma:
      return Objective(kind, RegLoss(parts.scale_pos_weight));
    case Kind::PseudoHuberError:
      return Objective(PseudoHuber(parts.huber_slope));
    case Kind::QuantileError:
      return Objective(Quantiles(parts.quantile_alpha));
    case Kind::ExpectileError:
      return Objective(Expectiles(parts.expectile_alpha));
    case Kind::RegTweedie:
      return Objective(Tweedie(parts.tweedie_variance_power));
    case Kind::MultiSoftmax:
    case Kind::MultiSoftprob:
      return Objective(kind, Multiclass(parts.num_class));
    case Kind::RankPairwise:
    case Kind::RankNdcg:
    case Kind::RankMap:
      return Objective(kind, LambdaRank(parts.lambdarank_num_pair_per_sample));
    case Kind::SurvivalAft:
      return Objective(Aft(parts.aft_loss_distribution, parts.aft_loss_distribution_scale));
    // Kinds without parameters land here. A new kind that carries parameters but has no case above
    // would also arrive here, and the one-argument constructor would reject it.
    default:
      return Objective(kind);
  }
}

bool Objective::is_built_in_name(std::string_view name) {
  return fixed_kind(name).has_value() || distributional::family_from_objective(name).has_value();
}

std::string Objective::name() const {
  switch (kind_) {
    case Kind::Dist:
      return std::string(distributional::objective_name(dist().family));
    case Kind::Custom:
      return custom_loss()->name();
    default:
      // The index stays in range because `Dist` (21) and `Custom` (22), the two kinds beyond the
      // 21 names, are handled above.
      return std::string(kFixedNames[static_cast<std::size_t>(kind_)]);
  }
}

ObjectiveParts Objective::parts() const {
  ObjectiveParts parts;
  if (reads_scale_pos_weight(kind_)) parts.scale_pos_weight = reg_loss().scale_pos_weight();
  switch (kind_) {
    case Kind::PseudoHuberError:
      parts.huber_slope = pseudo_huber().huber_slope();
      break;
    case Kind::QuantileError:
      parts.quantile_alpha = quantiles().levels();
      break;
    case Kind::ExpectileError:
      parts.expectile_alpha = expectiles().levels();
      break;
    case Kind::MultiSoftmax:
    case Kind::MultiSoftprob:
      parts.num_class = multiclass().num_class();
      break;
    case Kind::RegTweedie:
      parts.tweedie_variance_power = tweedie().power();
      break;
    case Kind::RankPairwise:
    case Kind::RankNdcg:
    case Kind::RankMap:
      parts.lambdarank_num_pair_per_sample = lambda_rank().pairs();
      break;
    case Kind::SurvivalAft:
      parts.aft_loss_distribution_scale = aft().scale();
      parts.aft_loss_distribution = aft().distribution();
      break;
    case Kind::Dist:
      parts.dist_gradient = dist().gradient;
      parts.dist_split_direction = dist().split_direction;
      break;
    default:
      break;
  }
  return parts;
}

const RegLoss& Objective::reg_loss() const { return held<RegLoss>(params_); }
const PseudoHuber& Objective::pseudo_huber() const { return held<PseudoHuber>(params_); }
const Quantiles& Objective::quantiles() const { return held<Quantiles>(params_); }
const Expectiles& Objective::expectiles() const { return held<Expectiles>(params_); }
const Tweedie& Objective::tweedie() const { return held<Tweedie>(params_); }
const Multiclass& Objective::multiclass() const { return held<Multiclass>(params_); }
const LambdaRank& Objective::lambda_rank() const { return held<LambdaRank>(params_); }
const Aft& Objective::aft() const { return held<Aft>(params_); }
const DistObjective& Objective::dist() const { return held<DistObjective>(params_); }
const LossPtr& Objective::custom_loss() const { return held<LossPtr>(params_); }

// The kind must be compared as well, since different kinds can hold equal records: "multi:softmax"
// and "multi:softprob" with 3 classes differ in kind alone.
bool operator==(const Objective& a, const Objective& b) {
  // The variant's own equality compares the records numerically and a shared
  // user-supplied loss by pointer.
  return a.kind_ == b.kind_ && a.params_ == b.params_;
}

namespace spec {

// Positions are kept, so levels 0.1, NaN, 0.9 become [0.1, null, 0.9]; no levels give an empty
// array, not null.
nlohmann::ordered_json json(std::span<const double> levels) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Room first: an array of scalars dropped when a growth fails would
  // allocate in its destructor (json/release.h).
  array.get_ref<nlohmann::ordered_json::array_t&>().reserve(levels.size());
  for (double level : levels) array.push_back(std::isfinite(level) ? nlohmann::ordered_json(level) : nullptr);
  return array;
}

}  // namespace spec

// `reads` and `value` are independent: `value` will happily write the default of a field the
// objective ignores, so `reads` has to be asked first when only relevant keys are wanted. The
// lambdas capture nothing, which is what lets them convert to the plain function pointers of
// `ObjectiveParam`.
const std::array<ObjectiveParam, 11> OBJECTIVE_PARAMS = {{
    {"num_class", "`multi:softmax` and `multi:softprob`",
     [](const Objective& o) { return is_multiclass(o.kind()); },
     [](const ObjectiveParts& p) { return std::optional(nlohmann::ordered_json(p.num_class)); }},
    {"scale_pos_weight",
     "`reg:squarederror`, `reg:gamma`, `reg:logistic`, `binary:logistic`, and `binary:logitraw`",
     [](const Objective& o) { return reads_scale_pos_weight(o.kind()); },
     [](const ObjectiveParts& p) { return finite_or_null(p.scale_pos_weight); }},
    {"tweedie_variance_power", "`reg:tweedie`", [](const Objective& o) { return o.kind() == Kind::RegTweedie; },
     [](const ObjectiveParts& p) { return finite_or_null(p.tweedie_variance_power); }},
    {"huber_slope", "`reg:pseudohubererror` and the `mphe` metric",
     [](const Objective& o) { return o.kind() == Kind::PseudoHuberError; },
     [](const ObjectiveParts& p) { return finite_or_null(p.huber_slope); }},
    {"lambdarank_num_pair_per_sample", "the `rank:*` objectives",
     [](const Objective& o) { return is_lambdamart(o.kind()); },
     [](const ObjectiveParts& p) {
       return std::optional(nlohmann::ordered_json(p.lambdarank_num_pair_per_sample));
     }},
    {"quantile_alpha", "`reg:quantileerror` and the `quantile` metric",
     [](const Objective& o) { return o.kind() == Kind::QuantileError; },
     [](const ObjectiveParts& p) { return std::optional(spec::json(p.quantile_alpha)); }},
    {"expectile_alpha", "`reg:expectileerror` and the `expectile` metric",
     [](const Objective& o) { return o.kind() == Kind::ExpectileError; },
     [](const ObjectiveParts& p) { return std::optional(spec::json(p.expectile_alpha)); }},
    {"aft_loss_distribution", "`survival:aft` and the `aft-nloglik` metric",
     [](const Objective& o) { return o.kind() == Kind::SurvivalAft; },
     [](const ObjectiveParts& p) {
       // Enumerations are written as their text names, not their numbers.
       return std::optional(nlohmann::ordered_json(std::string(name(p.aft_loss_distribution))));
     }},
    {"aft_loss_distribution_scale", "`survival:aft` and the `aft-nloglik` metric",
     [](const Objective& o) { return o.kind() == Kind::SurvivalAft; },
     [](const ObjectiveParts& p) { return finite_or_null(p.aft_loss_distribution_scale); }},
    {"dist_gradient", "the `dist:*` objectives", [](const Objective& o) { return o.kind() == Kind::Dist; },
     [](const ObjectiveParts& p) {
       return std::optional(nlohmann::ordered_json(std::string(name(p.dist_gradient))));
     }},
    {"dist_split_direction", "the `dist:*` objectives", [](const Objective& o) { return o.kind() == Kind::Dist; },
     [](const ObjectiveParts& p) -> std::optional<nlohmann::ordered_json> {
       // An unset direction leaves the key out altogether, unlike the non-finite numbers above,
       // which are written as null. The two returns differ in type, hence the explicit return type
       // on this lambda.
       if (!p.dist_split_direction) return std::nullopt;
       return nlohmann::ordered_json(std::string(name(*p.dist_split_direction)));
     }},
}};

}  // namespace lorvane::objective
