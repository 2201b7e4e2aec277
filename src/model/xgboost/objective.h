// The objective of an XGBoost model document: the `objective` object (a name
// and at most one parameter block in XGBoost's naming) and the `base_score`
// text of `learner_model_param` (bracketed intercepts in the objective's output
// space). Used by the document writer (document.h) and reader (reader.h).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/objective.h"
#include "objective/loss.h"

namespace lorvane::model::xgboost {

// Refuses the objectives the format cannot carry (the "dist:*" family and
// "rank:xendcg") with the lorvane-extension message.
void reject_extension_objective(std::string_view name);

json::Json objective_to_json(const ModelObjective& objective, double max_delta_step);

// The stored parameters of a document whose objective is `name`; `objective` is
// the `objective` object, or null when the document has none.
StoredObjectiveParams objective_params_from_json(const json::Json* objective, std::string_view name);

// The loss of an imported model, or null for a bare-name objective.
objective::LossPtr build_objective(const ModelObjective& objective, std::size_t n_targets, double max_delta_step);

// "[v0,v1,...]" of the intercepts on the output scale, each a score that
// `parse_base_score` reads back to the intercept wherever a 32-bit float does
// (base_score.h); multi-class objectives keep raw margins.
std::string format_base_score(std::span<const float> intercepts, const objective::Loss& loss);
// The per-output intercepts (margins) of a `base_score` text, either a bracketed
// list or one bare number (XGBoost before 3.1); `loss` null keeps the values as read.
std::vector<float> parse_base_score(std::string_view text, const objective::Loss* loss, std::size_t n_outputs);

}  // namespace lorvane::model::xgboost
