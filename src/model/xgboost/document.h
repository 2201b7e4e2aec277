// The XGBoost model document: the writers `model_to_value`, which turns a model
// into the document value (written as UBJSON for "xgboost-ubjson"), and
// `model_to_text`, its pretty JSON text for "xgboost-json"; and the typed-array
// rule of the UBJSON form.
// The reader is reader.h; the tree objects are tree.h; the objective object and
// the base score text are objective.h.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"
#include "model/json_writer.h"
#include "model/model.h"
#include "model/ubjson.h"

namespace lorvane::model::xgboost {

// The document of `model`, or `BadModelFormat` for a model the format cannot
// carry (gblinear, linear leaves, category ids of 2^24 or more, extension and
// custom objectives, `num_class` with an objective that is not multi-class).
// Early-stopped models write their best iterations; tree weights and shrinkage
// are folded into the leaves. A model with categorical splits lists every
// feature's type ("c" or "q").
json::Json model_to_value(const BoostedModel& model);

// The document of `model_to_value` as pretty JSON text (json_writer.h), with
// the same refusals. The trees are made and written one at a time: a large
// model's values are never held whole beside its text.
TextPieces model_to_text(const BoostedModel& model);

// The element type of the array under `key` of `object` in the UBJSON form, as
// XGBoost types its own arrays; none for a plain array.
std::optional<ubjson::ElementType> xgboost_typed_array(std::string_view key, const json::Json& object);

}  // namespace lorvane::model::xgboost
