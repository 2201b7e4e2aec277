// Parameter sets built the way the Python `Params` constructor builds them: key
// by key through `canonical_key`, `normalize` and a one-entry `flat_from`, then
// the whole dictionary through `flat_from`, `Flat::into_params` and `validate`.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/params.h"
#include "config/xgboost/parse.h"
#include "error.h"
#include "json/release.h"
#include "json/value.h"
#include "thrown.h"

namespace lorvane::config::testing {

using json::Json;

// Into `TrainingParams` without the whole-set validation. The values are held
// as the Python layer holds them, released and never dropped whole
// (json/release.h), so that the allocation sweeps may run through parameter
// reading.
inline TrainingParams built_from_items(Json given) {
  json::Owned items(std::move(given));
  json::Owned accumulated(json::object_with_room(items->size()));
  for (auto it = items->begin(); it != items->end(); ++it) {
    const std::string_view key = xgboost::canonical_key(it.key());
    Json& value = it.value();
    xgboost::normalize(key, value);
    const xgboost::Entry alone{key, &value};
    xgboost::flat_from(key, std::span(&alone, 1));
    if (accumulated->contains(key)) throw LorvaneError::invalid_parameter(key, "is set twice (through an alias)");
    Json& slot = (*accumulated)[std::string(key)];
    slot = std::move(value);
  }
  return xgboost::flat_from("params", *accumulated).into_params();
}

inline TrainingParams built_from(std::string_view text) { return built_from_items(json::parse(text)); }

inline TrainingParams params_from(std::string_view text) {
  TrainingParams params = built_from(text);
  params.validate();
  return params;
}

// The display text of the error `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) { return thrown_text(f, "no error"); }

}  // namespace lorvane::config::testing
