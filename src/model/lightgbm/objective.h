// LightGBM's objective line (a name and options such as num_class:3 and
// sigmoid:1) mapped to a built-in objective whose prediction transform matches
// LightGBM's, with the output layout the imported model carries. Objectives no
// built-in transform reproduces are refused with the reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "model/lightgbm/document.h"
#include "objective/objective.h"

namespace lorvane::model::lightgbm {

struct MappedObjective {
  objective::Objective objective;
  double max_delta_step = 0.0;
  std::size_t num_class = 0;
  std::size_t n_outputs = 1;
  std::size_t n_targets = 1;
};

MappedObjective map_objective(std::optional<std::string_view> objective, std::uint64_t num_class,
                              const FieldMap& parameters);

}  // namespace lorvane::model::lightgbm
