// Writing a parameter set back out under XGBoost's flat key names
// (`TrainingParams::to_xgboost`, declared with the set in config/params.h).
//
// The result is one flat dictionary: the objective as its name with its
// parameters as separate keys, the metrics as a list of names, the booster
// groups as their own keys. Its keys and value forms are those the parameter
// dictionary reads, so reading it back gives an equal set.
#pragma once

#include "json/value.h"

namespace lorvane::config::xgboost::emit {

// A float as a JSON number, or null when it is NaN or infinite (JSON has no
// text for them).
json::Json json(double value);

}  // namespace lorvane::config::xgboost::emit
