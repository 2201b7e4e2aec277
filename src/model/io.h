// The front door of the model formats: the format names, detection of a
// format from an input's leading bytes, and encoding and decoding of models.
//
// Saving: `encode` a model in a chosen format. Loading: `detect` the format when
// the caller asked for "auto" (none means the bytes match no format), then
// `decode_as` that format; `decode` is the native path on its own (also used for
// the native model a generative model carries). Every decoded model has passed
// `validate_structure`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/json_writer.h"
#include "model/model.h"
#include "model/sections.h"

namespace lorvane::model {

// The variant order is the variant's number.
enum class ModelFormat : std::uint8_t { Binary, Json, XgboostJson, XgboostUbjson, LightgbmText };

// The variant's own name ("Binary", "XgboostJson", ...).
std::string_view debug_text(ModelFormat format);
// Its name on the Python surface ("binary", "json", "xgboost-json", "xgboost-ubjson", "lightgbm").
std::string_view format_name(ModelFormat format);

// The format the bytes look like, or none. Reads only the leading bytes, except
// that telling the two JSON documents apart searches the whole input for
// "learner" in double quotes.
std::optional<ModelFormat> detect(ByteView bytes);

// The model's bytes in `format`: the sealed native container, the pretty JSON
// document, or an XGBoost document. LightGBM text is import-only
// (`InvalidParameter` `format`).
Bytes encode(const BoostedModel& model, ModelFormat format);
// The same encoding with the text of "json" and "xgboost-json" left in its
// pieces, for a caller that copies them into a buffer of its own.
EncodedModel encode_pieces(const BoostedModel& model, ModelFormat format);

// A validated model from native bytes, sealed or not.
BoostedModel decode(ByteView bytes);

// A validated model from bytes of `format`: native bytes, a whole JSON model
// document (only white space may follow it), an XGBoost JSON or UBJSON document,
// or LightGBM text. The text formats must be UTF-8 (the caller checks).
BoostedModel decode_as(ByteView bytes, ModelFormat format);

}  // namespace lorvane::model
