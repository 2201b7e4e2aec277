// The five predictive-distribution families of the "dist:*" objectives.
//
// A family fixes its stored (JSON) name, its objective name, its parameters with
// their user-visible names, how many margins a row carries and the link from
// margins to parameters. The distributional loss, the distributional metrics,
// prediction and the model formats all read these facts from here.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lorvane::objective::distributional {

// Stored by number: keep the order.
enum class DistFamily : std::uint8_t {
  Normal,
  LogNormal,
  Gamma,
  Poisson,
  NegativeBinomial,
};

inline constexpr std::array<DistFamily, 5> kDistFamilies = {
    DistFamily::Normal, DistFamily::LogNormal, DistFamily::Gamma, DistFamily::Poisson,
    DistFamily::NegativeBinomial};

// "dist:normal", ...; any other text (other letter case, blanks) gives none.
std::optional<DistFamily> family_from_objective(std::string_view name);
// "normal", "log_normal", "gamma", "poisson", "negative_binomial"; exact match.
std::optional<DistFamily> family_from_json_name(std::string_view name);

// A stored family: its JSON name (the reading rule of the other objective
// enumerations); any other name fails with "unknown variant `{}`, expected one
// of ..." listing the five names.
DistFamily family_from_json(const nlohmann::ordered_json& value);

std::string_view objective_name(DistFamily family);
std::string_view json_name(DistFamily family);

// Parameters, and so margins per row: 1 for poisson, 2 for the others.
inline std::size_t param_count(DistFamily family) { return family == DistFamily::Poisson ? 1 : 2; }
// The parameters' user-visible names in field order; the poisson family's list
// holds one name.
std::span<const std::string_view> param_names(DistFamily family);
inline bool is_count_family(DistFamily family) {
  return family == DistFamily::Poisson || family == DistFamily::NegativeBinomial;
}

// E(m) = exp(clamp(m, -30, 30)); a NaN margin stays NaN (the comparisons below
// are written so that NaN passes through both bounds).
inline double exp_link(double margin) {
  const double clamped = margin > 30.0 ? 30.0 : (margin < -30.0 ? -30.0 : margin);
  return std::exp(clamped);
}

// Parameter `index` (0 or 1) of `family` from its margin: the first parameter of
// the normal and log-normal families is the margin itself, every other one E(m).
inline double link(DistFamily family, std::size_t index, double margin) {
  if (index == 0 && (family == DistFamily::Normal || family == DistFamily::LogNormal)) return margin;
  return exp_link(margin);
}

}  // namespace lorvane::objective::distributional
