/*
 * Checks objective parameters as their records are built and maps JSON variant names to
 * enumerators. Each constructor stores the given value first and checks it in its body, so a
 * failed check throws before an object exists. The three JSON readers share one lookup, which
 * yields a position that is cast to the enumerator.
 */
#include "objective/params.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "check.h"
#include "error.h"
#include "json/messages.h"
#include "json/value.h"
#include "text.h"

namespace lorvane::objective {

namespace {

// A positive scale that stays positive and finite once rounded to 32 bits.
void check_positive_f32(std::string_view key, double value) {
  // Being positive as a double is not enough: 1e-60 passes this check but rounds to 0 in 32 bits.
  check::strictly_positive(key, value);
  check::narrows(key, value, /*positive=*/true);
}

}  // namespace

std::size_t read_unit_variant(const nlohmann::ordered_json& value, std::span<const std::string_view> names) {
  std::string_view name;
  const nlohmann::ordered_json* payload = nullptr;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) throw json::invalid_value(json::kMapFound, "map with a single key");
    // The key and the value both live inside `value`, so `name` and `payload` stay usable after
    // `entry` goes out of scope.
    const auto entry = value.items().begin();
    name = entry.key();
    payload = &entry.value();
  } else {
    throw json::invalid_type(json::describe(value), "string or map");
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // The payload is looked at after its name has matched, so an unknown key is reported as such
    // whatever its value holds.
    if (payload != nullptr) json::as_unit(*payload);
    return i;
  }
  throw json::unknown_variant(name, names);
}

AftDistribution aft_distribution_from_json(const nlohmann::ordered_json& value) {
  return static_cast<AftDistribution>(read_unit_variant(value, kAftDistributionNames));
}

DistGradient dist_gradient_from_json(const nlohmann::ordered_json& value) {
  return static_cast<DistGradient>(read_unit_variant(value, kDistGradientNames));
}

DistSplitDirection dist_split_direction_from_json(const nlohmann::ordered_json& value) {
  return static_cast<DistSplitDirection>(read_unit_variant(value, kDistSplitDirectionNames));
}

std::vector<float> validate_alphas(std::string_view key, std::span<const double> levels) {
  if (levels.empty()) throw LorvaneError::invalid_parameter(key, "is required and must list at least one value");
  std::vector<float> rounded(levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    rounded[i] = static_cast<float>(levels[i]);
    // Negated so that a NaN is refused too. A level of 1.00000001 passes because it rounds to
    // 1.0f.
    if (!(rounded[i] >= 0.0f && rounded[i] <= 1.0f))
      throw LorvaneError::invalid_parameter(key, "every value must be in the range [0, 1]");
  }
  // Equal neighbours pass, as in 0.5, 0.5. The range check has already removed NaNs, which would
  // slip through this `<`.
  for (std::size_t i = 1; i < rounded.size(); ++i)
    if (rounded[i] < rounded[i - 1])
      throw LorvaneError::invalid_parameter(key, "values must be sorted in ascending order");
  return rounded;
}

RegLoss::RegLoss(double scale_pos_weight) : scale_pos_weight_(scale_pos_weight) {
  check_positive_f32("scale_pos_weight", scale_pos_weight);
}

PseudoHuber::PseudoHuber(double huber_slope) : huber_slope_(huber_slope) {
  constexpr std::string_view kKey = "huber_slope";
  check::strictly_positive(kKey, huber_slope);
  const float slope = static_cast<float>(huber_slope);
  // The square is tested because it can leave the 32-bit range when the slope does not: 1e-30
  // squares to 0 and 1e20 to infinity.
  const float square = slope * slope;
  if (!(square > 0.0f && std::isfinite(square)))
    throw LorvaneError::invalid_parameter(
        kKey, format("squared slope must stay positive and finite in f32, got {}", huber_slope));
}

Quantiles::Quantiles(std::vector<double> levels) : levels_(std::move(levels)) {
  // Reads the member, since `levels` has been moved from. The rounded copy is dropped and the call
  // serves for its exceptions.
  validate_alphas("quantile_alpha", levels_);
}

Expectiles::Expectiles(std::vector<double> levels) : levels_(std::move(levels)) {
  validate_alphas("expectile_alpha", levels_);
}

Tweedie::Tweedie(double power) : power_(power) {
  const float rounded = static_cast<float>(power);
  // The bounds apply after rounding: 1.99999999 becomes 2.0f and is refused, while 0.99999999
  // becomes 1.0f and is accepted.
  if (!(std::isfinite(power) && rounded >= 1.0f && rounded < 2.0f))
    throw LorvaneError::invalid_parameter("tweedie_variance_power",
                                          format("must be in [1, 2) (as f32), got {}", power));
}

Multiclass::Multiclass(std::size_t num_class) : num_class_(num_class) {
  if (num_class < 2)
    throw LorvaneError::invalid_parameter("num_class", "multiclass objectives require num_class >= 2");
  if (num_class > kMaxClasses)
    throw LorvaneError::invalid_parameter("num_class", format("must be in [2, {}], got {}", kMaxClasses, num_class));
}

LambdaRank::LambdaRank(std::size_t pairs) : pairs_(pairs) {
  // The count is unsigned, so this refuses just 0.
  if (pairs < 1) throw LorvaneError::invalid_parameter("lambdarank_num_pair_per_sample", "must be >= 1");
}

Aft::Aft(AftDistribution distribution, double scale) : distribution_(distribution), scale_(scale) {
  check_positive_f32("aft_loss_distribution_scale", scale);
}

}  // namespace lorvane::objective
