/*
 * Maps each family number to its stored name, its objective name and its parameter names, and maps
 * the names back. Both name arrays are indexed by the enumerator's value, so their order must
 * follow DistFamily; a lookup turns the matching index into a family, and the reverse functions
 * index with the family directly.
 */
#include "objective/distributional/family.h"

#include "objective/params.h"

namespace lorvane::objective::distributional {

namespace {

// By family number.
constexpr std::array<std::string_view, 5> kJsonNames = {"normal", "log_normal", "gamma", "poisson",
                                                        "negative_binomial"};
constexpr std::array<std::string_view, 5> kObjectiveNames = {"dist:normal", "dist:lognormal", "dist:gamma",
                                                             "dist:poisson", "dist:negbinomial"};

constexpr std::string_view kMuSigma[] = {"mu", "sigma"};
constexpr std::string_view kMeanShape[] = {"mean", "shape"};
constexpr std::string_view kRate[] = {"rate"};
constexpr std::string_view kMeanSize[] = {"mean", "size"};

// The position of the match is the family number: "dist:gamma" is found at index 2, which is
// DistFamily::Gamma.
std::optional<DistFamily> find(const std::array<std::string_view, 5>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<DistFamily>(i);
  return std::nullopt;
}

}  // namespace

std::optional<DistFamily> family_from_objective(std::string_view name) { return find(kObjectiveNames, name); }

std::optional<DistFamily> family_from_json_name(std::string_view name) { return find(kJsonNames, name); }

DistFamily family_from_json(const nlohmann::ordered_json& value) {
  return static_cast<DistFamily>(read_unit_variant(value, kJsonNames));
}

// Indexes without a range check, so the family must be one of the five enumerators.
std::string_view objective_name(DistFamily family) { return kObjectiveNames[static_cast<std::size_t>(family)]; }

std::string_view json_name(DistFamily family) { return kJsonNames[static_cast<std::size_t>(family)]; }

// The spans view arrays with static storage, so callers may keep them.
std::span<const std::string_view> param_names(DistFamily family) {
  switch (family) {
    case DistFamily::Normal:
    case DistFamily::LogNormal:
      return kMuSigma;
    case DistFamily::Gamma:
      return kMeanShape;
    case DistFamily::Poisson:
      return kRate;
    case DistFamily::NegativeBinomial:
      return kMeanSize;
  }
  return {};
}

}  // namespace lorvane::objective::distributional
