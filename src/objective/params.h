// Validated parameter records of the built-in objectives, and the named
// enumerations they use.
//
// Each record can only be obtained through its validating constructor, which
// throws `InvalidParameter` naming the key on the first failed check; once built a
// record is never re-validated. Records keep the given 64-bit values; the checks
// look at them as they will be used in 32-bit arithmetic but store nothing rounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lorvane::objective {

// The enumerations are stored as bytes by position: keep the orders.
enum class AftDistribution : std::uint8_t { Normal, Logistic, Extreme };
enum class DistGradient : std::uint8_t { Fisher, Hessian, Natural };
enum class DistSplitDirection : std::uint8_t { Random, Cyclic, All };

// The JSON names, in variant order (the order an "unknown variant" message lists).
inline constexpr std::array<std::string_view, 3> kAftDistributionNames{"normal", "logistic", "extreme"};
inline constexpr std::array<std::string_view, 3> kDistGradientNames{"fisher", "hessian", "natural"};
inline constexpr std::array<std::string_view, 3> kDistSplitDirectionNames{"random", "cyclic", "all"};

constexpr std::string_view name(AftDistribution v) { return kAftDistributionNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(DistGradient v) { return kDistGradientNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name(DistSplitDirection v) {
  return kDistSplitDirectionNames[static_cast<std::size_t>(v)];
}

// The position of the variant named by a JSON value: a string naming it, or an
// object with exactly one member whose key names it and whose value is null.
// Fails with the JSON reader's errors ("unknown variant `{}`, expected one of
// ...", "invalid type: ..., expected string or map", "invalid value: map,
// expected map with a single key", "invalid type: ..., expected unit").
std::size_t read_unit_variant(const nlohmann::ordered_json& value, std::span<const std::string_view> names);

// Reads a string naming a variant, or an object with exactly one member whose key
// names a variant and whose value is null. Unknown names fail with the JSON
// reader's "unknown variant `{}`, expected one of ..." error, any other shape
// with its type error.
AftDistribution aft_distribution_from_json(const nlohmann::ordered_json& value);
DistGradient dist_gradient_from_json(const nlohmann::ordered_json& value);
DistSplitDirection dist_split_direction_from_json(const nlohmann::ordered_json& value);

// Checks a list of levels for `key`: non-empty, every level rounded to a 32-bit
// float within [0, 1], then non-decreasing. Returns the rounded levels.
std::vector<float> validate_alphas(std::string_view key, std::span<const double> levels);

// `scale_pos_weight` of the squared-error, logistic and gamma objectives.
class RegLoss {
 public:
  explicit RegLoss(double scale_pos_weight);
  double scale_pos_weight() const { return scale_pos_weight_; }
  friend bool operator==(const RegLoss&, const RegLoss&) = default;

 private:
  double scale_pos_weight_;
};

// `huber_slope` of "reg:pseudohubererror" and the "mphe" metric.
class PseudoHuber {
 public:
  explicit PseudoHuber(double huber_slope);
  double huber_slope() const { return huber_slope_; }
  friend bool operator==(const PseudoHuber&, const PseudoHuber&) = default;

 private:
  double huber_slope_;
};

// `quantile_alpha` of "reg:quantileerror" and the "quantile" metric.
class Quantiles {
 public:
  explicit Quantiles(std::vector<double> levels);
  explicit Quantiles(double level) : Quantiles(std::vector<double>{level}) {}
  const std::vector<double>& levels() const { return levels_; }
  friend bool operator==(const Quantiles&, const Quantiles&) = default;

 private:
  std::vector<double> levels_;
};

// `expectile_alpha` of "reg:expectileerror" and the "expectile" metric.
class Expectiles {
 public:
  explicit Expectiles(std::vector<double> levels);
  const std::vector<double>& levels() const { return levels_; }
  friend bool operator==(const Expectiles&, const Expectiles&) = default;

 private:
  std::vector<double> levels_;
};

// `tweedie_variance_power` of "reg:tweedie": in [1, 2) after rounding to 32 bits.
class Tweedie {
 public:
  explicit Tweedie(double power);
  double power() const { return power_; }
  friend bool operator==(const Tweedie&, const Tweedie&) = default;

 private:
  double power_;
};

// `num_class` of the multiclass objectives: from 2 to `kMaxClasses`. The upper
// bound is far beyond any real multiclass problem (the same as `nthread`'s);
// it refuses a count that would only size an impossible allocation.
class Multiclass {
 public:
  static constexpr std::size_t kMaxClasses = 65536;

  explicit Multiclass(std::size_t num_class);
  std::size_t num_class() const { return num_class_; }
  friend bool operator==(const Multiclass&, const Multiclass&) = default;

 private:
  std::size_t num_class_;
};

// `lambdarank_num_pair_per_sample` of the LambdaMART objectives: at least 1.
class LambdaRank {
 public:
  explicit LambdaRank(std::size_t pairs);
  std::size_t pairs() const { return pairs_; }
  friend bool operator==(const LambdaRank&, const LambdaRank&) = default;

 private:
  std::size_t pairs_;
};

// `aft_loss_distribution` and `aft_loss_distribution_scale` of "survival:aft"
// and the "aft-nloglik" metric. Only the scale is checked.
class Aft {
 public:
  Aft(AftDistribution distribution, double scale);
  AftDistribution distribution() const { return distribution_; }
  double scale() const { return scale_; }
  friend bool operator==(const Aft&, const Aft&) = default;

 private:
  AftDistribution distribution_;
  double scale_;
};

}  // namespace lorvane::objective
