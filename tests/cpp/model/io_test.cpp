/*
 * Tests how a model file's format is recognised from its bytes and how encode and decode hand over
 * to the matching reader or writer. detect looks at leading bytes and, for JSON, at the text that
 * follows; decode relies on it, while decode_as takes the format from the caller. Round trips are
 * mostly compared through the JSON text, which puts the whole document into one string.
 */
#include "model/io.h"

#include <gtest/gtest.h>

#include <string>

#include "formats_fixture.h"
#include "model/container.h"
#include "model/json_document.h"
#include "model/native.h"

namespace lorvane::model {
namespace {

using testing::error_text;

std::optional<ModelFormat> detect_text(std::string_view text) {
  return detect(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ModelFormatDetect, Table) {
  using F = ModelFormat;
  // Inputs with a zero byte need an explicit length, or the string would end there. The near
  // misses set the rules: `tree` needs a line end after it, JSON allows blanks after the brace,
  // and a UBJSON marker must follow the brace directly. A quoted `learner` marks XGBoost even as a
  // value, but not when a backslash stands before its closing quote.
  const std::pair<std::string, std::optional<ModelFormat>> cases[] = {
      {std::string("\x28\xB5\x2F\xFD", 4), F::Binary},
      {std::string("LVM\0", 4), F::Binary},
      {std::string("ZRQ\0junk", 8), F::Binary},
      {"LVM", std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"tree\n", F::LightgbmText},
      {"\n\ntree\r\nversion=v4", F::LightgbmText},
      {"tree", std::nullopt},
      {"tree version", std::nullopt},
      {"{}", F::Json},
      {"  {\n  \"trees\": []}", F::Json},
      {"{", std::nullopt},
      {"{ ", std::nullopt},
      {"[1]", std::nullopt},
      {"{ 1}", std::nullopt},
      {"{i\x07learner", F::XgboostUbjson},
      {"{U\x01x", F::XgboostUbjson},
      {"{$", F::XgboostUbjson},
      {"{ i", std::nullopt},
      {"{\"learner\": {}}", F::XgboostJson},
      {"  {\n\"version\": [1], \"learner\": {}}", F::XgboostJson},
      {"{\"objective\": \"\\\"learner\\\"\"}", F::Json},
      {"{\"objective\": [\"learner\"]}", F::XgboostJson},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(detect_text(text), expected) << "input: " << text;
  }
}

TEST(ModelFormatDetect, EncodedModels) {
  const BoostedModel model = testing::weighted_model();
  EXPECT_EQ(detect(encode(model, ModelFormat::Binary)), ModelFormat::Binary);
  Bytes frame;
  // encode is bypassed to get a frame without the zstd layer, since both forms must be detected as
  // the native format.
  kNativeModelContainer.frame_into(native::sections(model), frame);
  EXPECT_EQ(detect(frame), ModelFormat::Binary);
  EXPECT_EQ(detect(encode(model, ModelFormat::Json)), ModelFormat::Json);
  // An objective named "learner" makes a document look like XGBoost's.
  BoostedModel learner(ModelObjective::named("learner"));
  learner.base_score = {0.0f};
  learner.n_features = 1;
  EXPECT_EQ(detect(encode(learner, ModelFormat::Json)), ModelFormat::XgboostJson);
}

TEST(ModelFormat, Names) {
  EXPECT_EQ(debug_text(ModelFormat::XgboostUbjson), "XgboostUbjson");
  EXPECT_EQ(format_name(ModelFormat::LightgbmText), "lightgbm");
  // Pins the enumerator's number, so adding or moving a format ahead of it fails here.
  EXPECT_EQ(static_cast<int>(ModelFormat::LightgbmText), 4);
}

TEST(ModelEncoding, EncodeAndDecode) {
  const BoostedModel model = testing::shrunk_model();
  const BoostedModel binary = decode(encode(model, ModelFormat::Binary));
  EXPECT_EQ(to_json_text(binary), to_json_text(model));

  const Bytes json = encode(model, ModelFormat::Json);
  EXPECT_EQ(std::string(json.begin(), json.end()), to_json_text(model));
  // The encoded document ends at its closing brace, with no line break added.
  EXPECT_NE(json.back(), '\n');
  EXPECT_EQ(to_json_text(decode_as(json, ModelFormat::Json)), to_json_text(model));
  EXPECT_EQ(to_json_text(decode_as(encode(model, ModelFormat::Binary), ModelFormat::Binary)), to_json_text(model));

  // decode validates: a native model that fails the structural check is refused.
  BoostedModel invalid = testing::stump_model(1);
  invalid.n_features = 0;
  const Bytes bytes = encode(invalid, ModelFormat::Binary);
  // The low-level reader accepts these bytes, which shows that the error below comes from the
  // validation in decode and not from a damaged frame. encode does not refuse the model either.
  EXPECT_NO_THROW(native::read(bytes));
  EXPECT_EQ(error_text([&] { decode(bytes); }).rfind("model format error: ", 0), 0U);
}

TEST(ModelEncoding, ForeignFormatsAreWiredAndLightgbmIsImportOnly) {
  const BoostedModel model = testing::stump_model(2);
  EXPECT_EQ(error_text([&] { encode(model, ModelFormat::LightgbmText); }, ErrorKind::InvalidParameter),
            "invalid parameter `format`: LightGBM text is an import-only format: LightGBM models load, but do not "
            "save");
  for (const ModelFormat format : {ModelFormat::XgboostJson, ModelFormat::XgboostUbjson}) {
    const Bytes bytes = encode(model, format);
    EXPECT_EQ(detect(bytes), format);
    const BoostedModel back = decode_as(bytes, format);
    // Only trees and base score are compared here, not the full document as for the native
    // formats.
    EXPECT_EQ(back.trees(), model.trees());
    EXPECT_EQ(back.base_score, model.base_score);
  }
  // detect would call `{}` a native JSON document. decode_as does not consult it, so the XGBoost
  // reader itself reports what is missing.
  EXPECT_EQ(error_text([&] { decode_as(Bytes{'{', '}'}, ModelFormat::XgboostJson); }),
            "model format error: missing `learner`");
  EXPECT_EQ(error_text([&] { decode_as(Bytes{}, ModelFormat::LightgbmText); }),
            "model format error: LightGBM model: not a LightGBM text model (the first line is not `tree`)");
}

}  // namespace
}  // namespace lorvane::model
