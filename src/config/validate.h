// The parts of `TrainingParams::validate`, exposed for the rules that other
// parts share. Each reads the set and throws the first failing rule as
// `InvalidParameter` naming one key; none changes the set.
#pragma once

#include <optional>
#include <string_view>

#include "config/params.h"

namespace lorvane::config {

// Called by `validate` in this order, after its own range rules.
void validate_gblinear(const TrainingParams& params);  // booster gblinear only
void validate_tree_shape(const TrainingParams& params);
void validate_training_modes(const TrainingParams& params);
void validate_bagging_by_query(const TrainingParams& params);
void validate_balanced_bagging(const TrainingParams& params);
void validate_tree_options(const TrainingParams& params);
void validate_sglb(const TrainingParams& params);
void validate_boulevard(const TrainingParams& params);
void validate_ebm(const TrainingParams& params);

// Keeps every leaf a fixed linear combination of the labels, as Boulevard
// inference requires.
void validate_linear_smoother(const TrainingParams& params);
void refuse_balanced_bagging(const std::optional<BalancedBagging>& balanced_bagging);
// Passes only for "reg:squarederror" at `scale_pos_weight` exactly 1; `context`
// names the setting that needs it.
void unweighted_squared_error(const objective::Objective& objective, std::string_view context);

}  // namespace lorvane::config
