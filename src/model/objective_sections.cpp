/*
 * Stores the objective parameters as named sections of the native container and reads them back.
 * Writing emits a section for each parameter, except that the distribution is left out when there
 * is no family. Reading starts from defaults supplied by the caller and replaces the values whose
 * sections are present, so a partial table still gives a full record. Enumerated values travel as
 * text and are found again by their position in a name list; unknown text is refused.
 */
#include "model/objective_sections.h"

#include <algorithm>
#include <array>
#include <string>

#include "objective/distributional/family.h"
#include "objective/params.h"

namespace lorvane::model::native {

namespace {

using objective::distributional::DistFamily;

// Positions in `kObjectiveSections`. The enumerators must keep that array's order, or values would
// be written and read under the wrong section names.
enum Section : std::size_t {
  kScalePosWeight,
  kMaxDeltaStep,
  kTweedieVariancePower,
  kHuberSlope,
  kNumPairPerSample,
  kQuantileAlpha,
  kExpectileAlpha,
  kAftDistribution,
  kAftScale,
  kDistGradient,
  kDistSplitDirection,
  kDistribution,
};

constexpr std::string_view section(Section which) { return kObjectiveSections[which]; }

// Free functions with one common signature, so that they can be passed to `or_default` as the way
// to read a scalar.
double read_f64(const Sections& sections, std::string_view name) { return sections.f64(name); }
std::uint64_t read_u64(const Sections& sections, std::string_view name) { return sections.u64(name); }

}  // namespace

bool is_objective_section(std::string_view name) {
  return std::find(std::begin(kObjectiveSections), std::end(kObjectiveSections), name) !=
         std::end(kObjectiveSections);
}

void write_objective_params(Writer& writer, const StoredObjectiveParams& params) {
  writer.scalar_f64(section(kScalePosWeight), params.scale_pos_weight);
  writer.scalar_f64(section(kMaxDeltaStep), params.max_delta_step);
  writer.scalar_f64(section(kTweedieVariancePower), params.tweedie_variance_power);
  writer.scalar_f64(section(kHuberSlope), params.huber_slope);
  writer.scalar_u64(section(kNumPairPerSample), params.lambdarank_num_pair_per_sample);
  // The alpha lists are written even when empty, so a reader gets a definite empty list instead of
  // falling back to its default.
  writer.array(section(kQuantileAlpha), std::span<const double>(params.quantile_alpha));
  writer.array(section(kExpectileAlpha), std::span<const double>(params.expectile_alpha));
  writer.string(section(kAftDistribution), objective::name(params.aft_loss_distribution));
  writer.scalar_f64(section(kAftScale), params.aft_loss_distribution_scale);
  writer.string(section(kDistGradient), objective::name(params.dist_gradient));
  writer.string(section(kDistSplitDirection), objective::name(params.dist_split_direction));
  // No section stands for no family. The reader then keeps the family in its defaults, which
  // `defaults_for` derives from the objective's name.
  if (params.distribution) {
    writer.string(section(kDistribution), objective::distributional::objective_name(*params.distribution));
  }
}

// Gives three outcomes: no section returns empty so the caller keeps its default, a known text
// returns its position in `names`, and any other text throws. A text equal to the second name
// gives 1.
std::optional<std::size_t> named_index(const Sections& sections, std::string_view name,
                                       std::span<const std::string_view> names) {
  if (!sections.has(name)) return std::nullopt;
  const std::string_view text = sections.str(name);
  const auto found = std::find(names.begin(), names.end(), text);
  if (found == names.end()) throw unknown_value(name, text);
  return static_cast<std::size_t>(found - names.begin());
}

StoredObjectiveParams read_objective_params(const Sections& sections, StoredObjectiveParams defaults) {
  StoredObjectiveParams params = std::move(defaults);
  params.scale_pos_weight = or_default(sections, section(kScalePosWeight), params.scale_pos_weight, read_f64);
  params.max_delta_step = or_default(sections, section(kMaxDeltaStep), params.max_delta_step, read_f64);
  params.tweedie_variance_power =
      or_default(sections, section(kTweedieVariancePower), params.tweedie_variance_power, read_f64);
  params.huber_slope = or_default(sections, section(kHuberSlope), params.huber_slope, read_f64);
  params.lambdarank_num_pair_per_sample =
      or_default(sections, section(kNumPairPerSample), params.lambdarank_num_pair_per_sample, read_u64);
  // Presence decides, not length: a section holding no values replaces a default list with an
  // empty one.
  if (sections.has(section(kQuantileAlpha))) params.quantile_alpha = sections.array<double>(section(kQuantileAlpha));
  if (sections.has(section(kExpectileAlpha))) {
    params.expectile_alpha = sections.array<double>(section(kExpectileAlpha));
  }
  if (auto value = named<objective::AftDistribution>(sections, section(kAftDistribution),
                                                     objective::kAftDistributionNames)) {
    params.aft_loss_distribution = *value;
  }
  params.aft_loss_distribution_scale =
      or_default(sections, section(kAftScale), params.aft_loss_distribution_scale, read_f64);
  if (auto value = named<objective::DistGradient>(sections, section(kDistGradient), objective::kDistGradientNames)) {
    params.dist_gradient = *value;
  }
  if (auto value = named<objective::DistSplitDirection>(sections, section(kDistSplitDirection),
                                                        objective::kDistSplitDirectionNames)) {
    params.dist_split_direction = *value;
  }
  // Built in the order of `kDistFamilies`, and the index found is looked up in that same array, so
  // the result does not depend on the enum's numeric values. These are the objective names that
  // `write_objective_params` stores, not the JSON names.
  std::array<std::string_view, objective::distributional::kDistFamilies.size()> family_names{};
  for (std::size_t k = 0; k < family_names.size(); ++k) {
    family_names[k] = objective::distributional::objective_name(objective::distributional::kDistFamilies[k]);
  }
  if (auto index = named_index(sections, section(kDistribution), family_names)) {
    params.distribution = objective::distributional::kDistFamilies[*index];
  }
  return params;
}

}  // namespace lorvane::model::native
