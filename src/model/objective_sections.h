// The twelve `objective.*` sections that carry a model's stored objective
// parameters in a section table: written by the native format and the compact
// model's metadata, read back over `StoredObjectiveParams::defaults_for` of the
// stored objective name (an absent section keeps its default).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "model/objective.h"
#include "model/sections.h"

namespace lorvane::model::native {

// The section names, in written order.
inline constexpr std::string_view kObjectiveSections[] = {
    "objective.scale_pos_weight",
    "objective.max_delta_step",
    "objective.tweedie_variance_power",
    "objective.huber_slope",
    "objective.lambdarank_num_pair_per_sample",
    "objective.quantile_alpha",
    "objective.expectile_alpha",
    "objective.aft_loss_distribution",
    "objective.aft_loss_distribution_scale",
    "objective.dist_gradient",
    "objective.dist_split_direction",
    "objective.distribution",
};

bool is_objective_section(std::string_view name);

// Appends the twelve sections (the last only when a family is set), each required.
void write_objective_params(Writer& writer, const StoredObjectiveParams& params);

// The parameters the sections hold, each absent one taken from `defaults`.
StoredObjectiveParams read_objective_params(const Sections& sections, StoredObjectiveParams defaults);

// The value of a section through `read` (a `Sections` accessor), or `fallback`
// when the section is absent.
template <class T, class Read>
T or_default(const Sections& sections, std::string_view name, T fallback, Read&& read) {
  if (!sections.has(name)) return fallback;
  return read(sections, name);
}

// The position in `names` of the text an enumerated section holds; none when
// the section is absent; "unknown `{section}` value `{text}`" for a text that
// is none of `names`.
std::optional<std::size_t> named_index(const Sections& sections, std::string_view name,
                                       std::span<const std::string_view> names);

// An enumerated section read by its value's name; `names` lists E's names in
// value order.
template <class E>
std::optional<E> named(const Sections& sections, std::string_view name, std::span<const std::string_view> names) {
  const std::optional<std::size_t> index = named_index(sections, name, names);
  if (!index) return std::nullopt;
  return static_cast<E>(*index);
}

}  // namespace lorvane::model::native
