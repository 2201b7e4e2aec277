// Key canonicalisation and the nearest-name suggestion for unknown keys.
#include <array>

#include "config/xgboost/schema.h"
#include "nearest_name.h"

namespace lorvane::config::xgboost {

namespace {

// Keys of XGBoost's dictionary that this library does not hold. They are only
// suggested (the Python layer accepts each at one fixed value itself), never
// accepted here.
constexpr std::array<std::string_view, 5> kForeignKeys{
    "updater", "feature_selector", "lambdarank_pair_method", "max_cat_to_onehot", "max_cat_threshold"};

}  // namespace

std::string_view canonical_key(std::string_view key) {
  std::string_view resolved = key;
  for (const Alias& alias : ALIASES) {
    if (alias.alias == key) {
      resolved = alias.key;
      break;
    }
  }
  if (resolved == "missing")
    throw LorvaneError::invalid_parameter(
        "missing",
        "belongs to the data, not the training parameters: set it when constructing the DMatrix "
        "(`DMatrix::from_dense_with_missing`)");
  for (std::string_view candidate : KEYS)
    if (candidate == resolved) return candidate;
  throw unknown_key(key);
}

LorvaneError unknown_key(std::string_view key) {
  NearestName nearest(key);
  for (std::string_view candidate : KEYS) nearest.consider(candidate);
  for (const Alias& alias : ALIASES) nearest.consider(alias.alias);
  for (std::string_view candidate : kForeignKeys) nearest.consider(candidate);
  return LorvaneError::unknown_name("parameter", std::string(key), nearest.suggestion());
}

}  // namespace lorvane::config::xgboost
