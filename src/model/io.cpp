/*
 * Recognizes a model's format from its bytes and dispatches encoding and decoding to the code of
 * that format. Detection goes from the most specific sign to the least: binary magics, then the
 * LightGBM first line, then what follows an opening brace. It only classifies, so input it
 * recognizes can still fail to decode. Encoding works in pieces, and the plain form joins them
 * into one buffer.
 */
#include "model/io.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "json/release.h"
#include "model/container.h"
#include "model/json_document.h"
#include "model/json_writer.h"
#include "model/lightgbm/import.h"
#include "model/native.h"
#include "model/ubjson.h"
#include "model/xgboost/document.h"
#include "model/xgboost/reader.h"
#include "text.h"

namespace lorvane::model {

namespace {

bool is_white_space(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

}  // namespace

std::string_view debug_text(ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return "Binary";
    case ModelFormat::Json: return "Json";
    case ModelFormat::XgboostJson: return "XgboostJson";
    case ModelFormat::XgboostUbjson: return "XgboostUbjson";
    case ModelFormat::LightgbmText: return "LightgbmText";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

std::string_view format_name(ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary: return "binary";
    case ModelFormat::Json: return "json";
    case ModelFormat::XgboostJson: return "xgboost-json";
    case ModelFormat::XgboostUbjson: return "xgboost-ubjson";
    case ModelFormat::LightgbmText: return "lightgbm";
  }
  return "?";
}

std::optional<ModelFormat> detect(ByteView bytes) {
  if (bytes.size() >= 4) {
    const std::uint32_t magic = le::load<std::uint32_t>(bytes.data());
    // Magics are tested on the untouched start of the input, before white space is skipped: a
    // binary model must begin at its first byte.
    if (magic == kZstdMagic || magic == kNativeModelContainer.magic || magic == magic_of('Z', 'R', 'Q', '\0')) {
      return ModelFormat::Binary;
    }
  }
  if (bytes.empty()) return std::nullopt;
  std::size_t at = 0;
  while (at < bytes.size() && is_white_space(bytes[at])) ++at;
  if (at == bytes.size()) return std::nullopt;

  const std::string_view rest = as_text(bytes.subspan(at));
  // The word must fill its line, so "trees" and "tree=1" do not match.
  if (rest.size() >= 5 && rest.starts_with("tree") && (rest[4] == '\n' || rest[4] == '\r')) {
    return ModelFormat::LightgbmText;
  }
  if (rest.front() != '{' || rest.size() == 1) return std::nullopt;
  // After the brace, UBJSON has a count, type or no-op marker, or the integer type of a key's
  // length. JSON allows only a quote, a closing brace or white space there, so one byte separates
  // the two.
  if (std::string_view("#$ILNUil").find(rest[1]) != std::string_view::npos) return ModelFormat::XgboostUbjson;

  std::size_t next = 1;
  while (next < rest.size() && is_white_space(static_cast<std::uint8_t>(rest[next]))) ++next;
  // A JSON object can continue only with a key or its end; anything else matches no format.
  if (next == rest.size() || (rest[next] != '"' && rest[next] != '}')) return std::nullopt;
  if (as_text(bytes).find("\"learner\"") != std::string_view::npos) return ModelFormat::XgboostJson;
  return ModelFormat::Json;
}

Bytes encode(const BoostedModel& model, ModelFormat format) { return joined(encode_pieces(model, format)); }

EncodedModel encode_pieces(const BoostedModel& model, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary:
      return kNativeModelContainer.seal(native::sections(model));
    case ModelFormat::Json:
      return to_json_pieces(model);
    case ModelFormat::XgboostJson:
      return xgboost::model_to_text(model);
    case ModelFormat::XgboostUbjson: {
      // Keeps the document alive while the encoder reads from it.
      const json::Owned document(xgboost::model_to_value(model));
      Bytes out;
      ubjson::Encoder(out, xgboost::xgboost_typed_array).value(*document);
      return out;
    }
    case ModelFormat::LightgbmText:
      throw LorvaneError::invalid_parameter(
          "format", "LightGBM text is an import-only format: LightGBM models load, but do not save");
  }
  LORVANE_ENSURE(false, "unknown model format");
}

BoostedModel decode(ByteView bytes) {
  // Reading the container and validating the model are separate steps; the model is handed out
  // only after both, which also covers the `Binary` case of `decode_as`.
  BoostedModel model = native::read(bytes);
  model.validate_structure();
  return model;
}

BoostedModel decode_as(ByteView bytes, ModelFormat format) {
  switch (format) {
    case ModelFormat::Binary:
      return decode(bytes);
    case ModelFormat::Json:
      return from_json_text(as_text(bytes));
    case ModelFormat::XgboostJson:
      return xgboost::import_xgboost_json(as_text(bytes));
    case ModelFormat::XgboostUbjson:
      return xgboost::import_xgboost_ubjson(bytes);
    case ModelFormat::LightgbmText:
      return lightgbm::import_lightgbm_text(as_text(bytes));
  }
  LORVANE_ENSURE(false, "unknown model format");
}

}  // namespace lorvane::model
