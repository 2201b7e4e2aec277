// libFuzzer target for the model decoders: every input must give a model or a
// `LorvaneError`; a crash, a hang, an internal error or an outsized allocation
// is a finding. A model that decodes has passed validation, so it must also
// predict, explain and encode without a finding. Not part of the default build:
// `scripts/fuzz.sh` builds it with clang (CMake option LORVANE_FUZZ) and runs it
// over tests/fuzz/corpus/model_decoders.
//
// The first byte picks the decoder; the rest is its input. The seed corpus
// (tests/fuzz/make_corpus.py) holds saved models (native sealed and raw, JSON
// documents, XGBoost JSON and UBJSON files, LightGBM text, diffusion and forest
// files, and frames of each binary format without their digest, which the
// target appends), and parameter texts, each prefixed with its selector byte.
#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/dmatrix.h"
#include "diffusion/forest/format.h"
#include "diffusion/forest/sample.h"
#include "diffusion/format.h"
#include "diffusion/sample.h"
#include "error.h"
#include "config/xgboost/parse.h"
#include "config/xgboost/schema.h"
#include "json/reader.h"
#include "json/value.h"
#include "model/container.h"
#include "model/io.h"
#include "model/json_document.h"
#include "model/native.h"
#include "model/predict.h"
#include "model/predictions.h"
#include "model/sections.h"
#include "model/shap.h"
#include "model/ubjson.h"
#include "model/xgboost/reader.h"
#include "model/lightgbm/import.h"
#include "training/api.h"
#include "utf8.h"

namespace {

using namespace lorvane;
using namespace lorvane::model;

bool any_name(std::string_view) { return true; }

// Runs a decoded model the ways Python can: 17 rows (a full block of 16 and a
// remainder) holding missing values, signed zeros and extreme values.
void exercise(const BoostedModel& model) {
  constexpr std::size_t kRows = 17;
  if (model.n_features == 0 || model.n_features > 64) return;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0F, 0.0F, 1.0F, -1.0F,
                            std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::denorm_min(), 3.0F, 0.5F, 4294967040.0F};
  std::vector<float> values(kRows * model.n_features);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = specials[(i * 7 + i / 5) % std::size(specials)];
  const data::DMatrix matrix =
      data::DMatrix::from_dense_with_missing(values, kRows, model.n_features, std::numeric_limits<float>::quiet_NaN());
  const auto attempt = [](auto&& call) {
    try {
      call();
    } catch (const LorvaneError&) {
    }
  };
  attempt([&] { transform_margins(model, predict_margin(model, matrix, Iterations::default_range())); });
  attempt([&] { predict_margin(model, matrix, Iterations::all()); });
  attempt([&] { predict_leaf(model, matrix, Iterations::all()); });
  attempt([&] { predict_contribs(model, matrix, Iterations::all()); });
  // A valid model survives both of its own formats unchanged.
  const Bytes binary = encode(model, ModelFormat::Binary);
  if (encode(decode(binary), ModelFormat::Binary) != binary) throw std::logic_error("binary round trip changed the model");
  const std::string text = to_json_text(model);
  if (to_json_text(from_json_text(text)) != text) throw std::logic_error("JSON round trip changed the model");
}

// An imported model: besides what every model must survive, the XGBoost
// writer either refuses it or writes a document that reads back with the same
// margins (when the intercepts survive the probability text unchanged, and the
// model carries no record the document drops).
void exercise_imported(const BoostedModel& model) {
  exercise(model);
  if (model.n_features == 0 || model.n_features > 64 || model.shrinkage || model.boulevard || model.ebm) return;
  Bytes document;
  try {
    document = encode(model, ModelFormat::XgboostJson);
  } catch (const LorvaneError&) {
    return;
  }
  // A document the writer produced must read back.
  std::optional<BoostedModel> read;
  try {
    read.emplace(decode_as(document, ModelFormat::XgboostJson));
  } catch (const LorvaneError& error) {
    throw std::logic_error(std::string("the XGBoost export does not read back: ") + error.what());
  }
  const BoostedModel& back = *read;
  if (back.base_score != model.base_score) return;
  std::vector<float> values(3 * model.n_features);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 5) - 1.5f;
  const data::DMatrix matrix =
      data::DMatrix::from_dense_with_missing(values, 3, model.n_features, std::numeric_limits<float>::quiet_NaN());
  Margins before;
  try {
    before = predict_margin(model, matrix, Iterations::default_range());
  } catch (const LorvaneError&) {
    return;
  }
  const Margins after = predict_margin(back, matrix, Iterations::default_range());
  if (std::memcmp(before.values.data(), after.values.data(), before.values.size() * sizeof(float)) != 0 ||
      before.values.size() != after.values.size())
    throw std::logic_error("the XGBoost export changed the margins");
}

// Samples a decoded diffusion model a few steps and checks that both of its
// formats reproduce it byte for byte.
void exercise_diffusion(const diffusion::DiffusionModel& model) {
  if (model.n_features <= 64) {
    const std::vector<float> values(3 * model.n_features, 0.5F);
    const data::DMatrix rows = data::DMatrix::from_dense_with_missing(values, 3, model.n_features, -1.0F);
    try {
      diffusion::sample(model, rows, 2, diffusion::SampleOptions{1, 2});
    } catch (const LorvaneError&) {
    }
  }
  for (const auto format : {diffusion::DiffusionFormat::Binary, diffusion::DiffusionFormat::Json}) {
    const Bytes bytes = model::joined(diffusion::encode(model, format));
    if (model::joined(diffusion::encode(diffusion::decode(bytes, format), format)) != bytes)
      throw std::logic_error("diffusion round trip changed the model");
  }
}

// Samples (and for a diffusion imputes) a decoded generative forest on a few
// rows and checks that both of its formats reproduce it byte for byte.
void exercise_forest(const diffusion::forest::ForestModel& model) {
  namespace forest = diffusion::forest;
  const auto attempt = [](auto&& call) {
    try {
      call();
    } catch (const LorvaneError&) {
    }
  };
  if (model.models.size() <= 256) {
    attempt([&] { forest::sample(model, 3, 1); });
    const std::size_t n_cols = model.columns.size();
    if (model.method.is_diffusion() && n_cols <= 64) {
      std::vector<float> cells(2 * n_cols, std::numeric_limits<float>::quiet_NaN());
      cells[0] = static_cast<float>(model.columns[0].min);
      data::DMatrix rows = data::DMatrix::from_dense_vec(std::move(cells), 2, n_cols);
      if (!model.classes.empty()) {
        const std::vector<float> labels(2, static_cast<float>(model.classes[0]));
        rows = std::move(rows).with_label_matrix(labels, 1);
      }
      attempt([&] { forest::impute(model, rows, 1, forest::Repaint{2, 0.5}, 1); });
    }
  }
  for (const diffusion::DiffusionFormat format :
       {diffusion::DiffusionFormat::Binary, diffusion::DiffusionFormat::Json}) {
    const Bytes bytes = model::joined(forest::encode(model, format));
    if (model::joined(forest::encode(forest::decode(bytes, format), format)) != bytes)
      throw std::logic_error("forest round trip changed the model");
  }
}

// Seals a diffusion or forest frame given without its digest. The native
// model frames nested in it (a section holding one frame, or a packed list:
// a section of frame lengths and a section of the frames) get their digests
// recomputed first, so that mutations inside them reach the model reader too.
Bytes seal_nested(ByteView input, std::string_view single, std::string_view lengths_section,
                  std::string_view blob_section) {
  Bytes frame(input.begin(), input.end());
  const auto reseal = [&](ByteView nested) {
    if (nested.size() < 8) return;
    const auto at = static_cast<std::size_t>(nested.data() - frame.data());
    le::store(frame.data() + at + nested.size() - 8, xxh64(nested.first(nested.size() - 8)));
  };
  try {
    if (frame.size() > 5) {
      // The views point into `frame`; rewriting digests leaves the table as it is.
      const Sections sections = Sections::parse(ByteView(frame).subspan(5), any_name);
      if (!single.empty() && sections.has(single)) reseal(sections.bytes(single));
      if (sections.has(lengths_section) && sections.has(blob_section)) {
        const ByteView blob = sections.bytes(blob_section);
        std::size_t position = 0;
        for (const std::uint64_t length : sections.array<std::uint64_t>(lengths_section)) {
          if (length > blob.size() - position) break;
          reseal(blob.subspan(position, static_cast<std::size_t>(length)));
          position += static_cast<std::size_t>(length);
        }
      }
    }
  } catch (const LorvaneError&) {
    // A table that does not parse is sealed as it is, for the reader to refuse.
  }
  le::append(frame, xxh64(frame));
  return frame;
}

// Builds training parameters from a dictionary the way the Python `Params`
// does: each key made canonical, its value normalised and judged alone, then
// the whole dictionary decoded and validated.
config::TrainingParams params_from(const json::Json& given) {
  namespace xgb = config::xgboost;
  if (!given.is_object()) return xgb::flat_from("params", given).into_params();
  json::Json dictionary = json::Json::object();
  for (auto it = given.cbegin(); it != given.cend(); ++it) {
    const std::string_view key = xgb::canonical_key(it.key());
    json::Json normalized = *it;
    xgb::normalize(key, normalized);
    const xgb::Entry alone{key, &normalized};
    (void)xgb::flat_from(key, std::span(&alone, 1));
    if (dictionary.contains(key)) throw LorvaneError::invalid_parameter(key, "is set twice (through an alias)");
    dictionary[std::string(key)] = std::move(normalized);
  }
  config::TrainingParams params = xgb::flat_from("params", dictionary).into_params();
  params.validate();
  return params;
}

// One round on 16 rows of 3 features in two query groups, evaluated on the
// training rows, so that parsed metrics and constraints are also used.
void train_briefly(const config::TrainingParams& params) {
  constexpr std::size_t kRows = 16, kCols = 3;
  std::vector<float> values(kRows * kCols);
  std::vector<float> labels(kRows);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7) % 11) - 3.0F;
  for (std::size_t i = 0; i < kRows; ++i) labels[i] = static_cast<float>(i % 3);
  const std::size_t groups[] = {6, 10};
  const data::DMatrix dtrain = data::DMatrix::from_dense_vec(std::move(values), kRows, kCols)
                                   .with_label_matrix(labels, 1)
                                   .with_group_sizes(groups);
  training::Trainer{.params = params, .dtrain = dtrain, .num_boost_round = 1}.eval(dtrain, "train").train();
}

// A parameter text: the byte after the selector says which key gets the rest
// of the input as its text, and for metric names which objective is their
// context; the last choice reads the whole input as a JSON dictionary.
void run_parameter_text(ByteView input) {
  if (input.empty()) return;
  const std::uint8_t choice = input[0];
  const std::string text(as_text(input.subspan(1)));
  if (!utf8::valid(text)) return;
  static const char* const kObjectives[] = {"reg:squarederror", "rank:ndcg",          "reg:quantileerror",
                                            "reg:tweedie",      "binary:logistic",    "dist:normal",
                                            "survival:aft",     "reg:expectileerror", "multi:softprob"};
  json::Json dictionary = json::Json::object();
  switch (choice % 4) {
    case 0: {
      const char* objective = kObjectives[(choice / 4) % std::size(kObjectives)];
      dictionary["objective"] = objective;
      if (std::string_view(objective) == "multi:softprob") dictionary["num_class"] = 3;
      if (std::string_view(objective) == "reg:quantileerror") dictionary["quantile_alpha"] = json::Json::array({0.1, 0.9});
      dictionary["eval_metric"] = text;
      break;
    }
    case 1:
      dictionary["monotone_constraints"] = text;
      break;
    case 2:
      dictionary["interaction_constraints"] = text;
      break;
    default:
      (void)params_from(json::parse(text));
      return;
  }
  train_briefly(params_from(dictionary));
}

void run(std::uint8_t selector, ByteView input) {
  switch (selector % 21) {
    case 0:  // native bytes, sealed or raw, then validation
      exercise(decode(input));
      break;
    case 1:  // the JSON model document
      exercise(from_json_text(as_text(input)));
      break;
    case 2:  // UBJSON documents
      ubjson::decode(input);
      break;
    case 3: {  // a bare section table with every accessor
      const Sections sections = Sections::parse(input, any_name);
      for (const auto& [name, payload] : sections.entries()) {
        try {
          sections.array<double>(name);
        } catch (const LorvaneError&) {
        }
        try {
          sections.str(name);
        } catch (const LorvaneError&) {
        }
      }
      break;
    }
    case 4:  // zstd and the container frame
      section_table(unpack(input).bytes(), kNativeModelContainer, native::kKind);
      break;
    case 5: {  // a packed model list: a count of lengths, the lengths, then the blob
      if (input.size() < 1) return;
      const std::size_t count = std::min<std::size_t>(input[0], (input.size() - 1) / 8);
      std::vector<std::uint64_t> lengths(count);
      for (std::size_t k = 0; k < count; ++k) lengths[k] = le::load<std::uint64_t>(input.data() + 1 + 8 * k);
      for (const BoostedModel& model : native::read_models(lengths, input.subspan(1 + 8 * count), "lengths", "blob"))
        exercise(model);
      break;
    }
    case 6:  // format detection, then the matching reader (text formats only as UTF-8)
      if (const auto format = detect(input)) {
        const bool text = *format == ModelFormat::XgboostJson || *format == ModelFormat::LightgbmText;
        if (!text || utf8::valid(as_text(input))) exercise(decode_as(input, *format));
      }
      break;
    case 7: {  // a native frame without its digest, which is appended here so
               // that mutations reach the section parser and the model reader
      Bytes frame(input.begin(), input.end());
      le::append(frame, xxh64(frame));
      exercise(decode(frame));
      break;
    }
    case 9:  // XGBoost JSON documents
      if (utf8::valid(as_text(input))) exercise_imported(xgboost::import_xgboost_json(as_text(input)));
      break;
    case 10:  // XGBoost UBJSON documents
      exercise_imported(xgboost::import_xgboost_ubjson(input));
      break;
    case 11:  // LightGBM text models
      if (utf8::valid(as_text(input))) exercise_imported(lightgbm::import_lightgbm_text(as_text(input)));
      break;
    case 12:  // diffusion files: detection, then the binary reader
      if (diffusion::detect(input) == diffusion::DiffusionFormat::Binary) {
        exercise_diffusion(diffusion::decode(input, diffusion::DiffusionFormat::Binary));
      }
      break;
    case 13:  // diffusion JSON documents
      exercise_diffusion(diffusion::decode(input, diffusion::DiffusionFormat::Json));
      break;
    case 14: {  // diffusion method texts: what reads and validates writes back unchanged
      const diffusion::Method method = diffusion::method_from_json(as_text(input));
      method.validate();
      const std::string text = diffusion::method_to_json(method);
      if (diffusion::method_to_json(diffusion::method_from_json(text)) != text)
        throw std::logic_error("method round trip changed the text");
      break;
    }
    case 15:  // forest files: detection, then the binary reader
      if (diffusion::detect(input) == diffusion::DiffusionFormat::Binary) {
        exercise_forest(diffusion::forest::decode(input, diffusion::DiffusionFormat::Binary));
      }
      break;
    case 16:  // forest JSON documents
      exercise_forest(diffusion::forest::decode(input, diffusion::DiffusionFormat::Json));
      break;
    case 17: {  // forest method texts: what reads and validates writes back unchanged
      namespace forest = diffusion::forest;
      const forest::ForestMethod method = forest::forest_method_from_json(as_text(input));
      method.validate();
      const std::string text = forest::forest_method_to_json(method);
      if (forest::forest_method_to_json(forest::forest_method_from_json(text)) != text)
        throw std::logic_error("forest method round trip changed the text");
      break;
    }
    case 18:  // a diffusion frame without its digest, sealed here (nested
              // models too) so that mutations reach the section readers
      exercise_diffusion(diffusion::decode(seal_nested(input, "regressor.model", "residual.model_lengths",
                                                       "residual.models"),
                                           diffusion::DiffusionFormat::Binary));
      break;
    case 19:  // a forest frame without its digest, likewise
      exercise_forest(diffusion::forest::decode(seal_nested(input, "", "models.lengths", "models.data"),
                                                diffusion::DiffusionFormat::Binary));
      break;
    case 20:  // parameter texts: metric names, monotone and interaction constraints
      run_parameter_text(input);
      break;
    default: {  // a list of nested documents
      json::Reader in(as_text(input));
      const std::vector<BoostedModel> models = read_model_list(in);
      in.finish();
      for (const BoostedModel& model : models) exercise(model);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    run(data[0], ByteView(data + 1, size - 1));
  } catch (const LorvaneError&) {
    // A clean refusal is the expected outcome for malformed input.
  }
  // Any other exception (an internal error) escapes and is reported by the fuzzer.
  return 0;
}
