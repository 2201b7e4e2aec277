/*
 * Tests the JSON form of a model: its exact layout, which keys may be left out, and which error a
 * bad document gives. Most tests write a fixture model, change the parsed document and read it
 * back. Reading parses the text, fills in what was left out and validates last; syntax and shape
 * problems are Json errors, while later ones are model format errors. A model nested in a larger
 * document is the exception, as its completion errors also surface as Json errors.
 */
#include "model/json_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "formats_fixture.h"
#include "model/native.h"

namespace lorvane::model {
namespace {

using Json = nlohmann::ordered_json;
using testing::error_text;

// The ordered JSON type keeps the keys as written. ArrayForm depends on this when it turns the
// values into a positional list.
Json document_of(const BoostedModel& model) { return Json::parse(to_json_text(model)); }

BoostedModel read_document(const Json& document) { return from_json_text(document.dump()); }

std::string json_error(const std::string& text) {
  return error_text([&] { from_json_text(text); }, ErrorKind::Json);
}

std::string json_error(const Json& document) { return json_error(document.dump()); }

TEST(JsonDocument, EveryFixtureModelRoundTrips) {
  for (const auto& [name, make] : testing::all_models()) {
    SCOPED_TRACE(name);
    const BoostedModel model = make();
    const std::string text = to_json_text(model);
    const BoostedModel back = from_json_text(text);
    EXPECT_EQ(to_json_text(back), text);
    // Equal text alone would miss a loss that both writes share, such as a field the document
    // leaves out. The native sections give a second comparison that does not depend on the JSON
    // writer.
    Bytes expected, got;
    native::sections(model).finish(expected);
    native::sections(back).finish(got);
    EXPECT_EQ(got, expected);
  }
}

TEST(JsonDocument, WritesTheDocumentLayout) {
  BoostedModel model = testing::boulevard_model();
  // A single leaf replaces the stumps to keep the expected text short; the Boulevard record stays,
  // so one optional record is shown filled in.
  model.set_trees({testing::leaf(0.5f)});
  // The literal pins key order, indentation and the spelling of missing values: most are null, but
  // absent tree weights are written as an empty list.
  EXPECT_EQ(to_json_text(model), R"({
  "trees": [
    {
      "nodes": [
        {
          "split_feature": 0,
          "split_cond": 0.0,
          "default_left": true,
          "left": -1,
          "right": -1,
          "leaf_value": 0.5,
          "sum_hess": 0.0,
          "split_gain": 0.0,
          "is_categorical": false,
          "cat_begin": 0,
          "cat_end": 0
        }
      ],
      "categories": [],
      "size_leaf_vector": 0,
      "leaf_vectors": [],
      "linear": null
    }
  ],
  "base_score": [
    0.5
  ],
  "objective": "reg:squarederror",
  "objective_params": {
    "scale_pos_weight": 1.0,
    "max_delta_step": 0.0,
    "tweedie_variance_power": 1.5,
    "huber_slope": 1.0,
    "lambdarank_num_pair_per_sample": 32,
    "quantile_alpha": [],
    "expectile_alpha": [],
    "aft_loss_distribution": "normal",
    "aft_loss_distribution_scale": 1.0,
    "dist_gradient": "fisher",
    "dist_split_direction": "random",
    "distribution": null
  },
  "num_class": 0,
  "n_outputs": 1,
  "n_targets": 1,
  "n_features": 2,
  "best_iteration": null,
  "tree_weights": [],
  "num_parallel_tree": 1,
  "linear": null,
  "shrinkage": null,
  "boulevard": {
    "dropout": 0.0,
    "learning_rate": 1.0,
    "subsample": 0.75,
    "reg_lambda": 1.5,
    "truncation": null,
    "seed": 99,
    "intercept_from_labels": true
  },
  "ebm": null
})");
  // Records and linear leaves as objects, 64-bit floats by their own rule.
  const Json linear = document_of(testing::linear_leaf_model())["trees"][0]["linear"];
  EXPECT_EQ(linear.dump(), R"({"offsets":[0,0,1,2],"intercepts":[0.0,0.1,0.2],"features":[0,1],"coeffs":[0.5,-0.25]})");
  const std::string weighted = to_json_text(testing::weighted_model());
  // The threshold is a 32-bit float and must be printed as one. Widened to 64 bits first, it would
  // come out as 1.0000000116860974e-7.
  EXPECT_NE(weighted.find("\"split_cond\": 1e-7,"), std::string::npos);
  EXPECT_NE(weighted.find("\"best_iteration\": 1,"), std::string::npos);
  EXPECT_NE(weighted.find("\"huber_slope\": 2.5,"), std::string::npos);
  EXPECT_NE(to_json_text(testing::shrunk_model()).find("\"shrinkage\": {\n    \"factors\": [\n      1.0,\n      0.5\n"),
            std::string::npos);
}

TEST(JsonDocument, OptionalAndDefaultedKeys) {
  // The edits below pile up on this one document, so later checks also run with the earlier keys
  // missing.
  Json document = document_of(testing::weighted_model());
  EXPECT_TRUE(read_document(document).tree_weights.is_present());
  // An empty list reads back as absent weights, the counterpart of how the writer spells them.
  document["tree_weights"] = Json::array();
  EXPECT_FALSE(read_document(document).tree_weights.is_present());

  document["best_iteration"] = nullptr;
  EXPECT_FALSE(read_document(document).best_iteration.has_value());
  document.erase("best_iteration");
  document.erase("shrinkage");
  document.erase("boulevard");
  document.erase("ebm");
  // An unknown key is skipped together with its nested value.
  document["comment"] = Json::array({"anything", {{"goes", 1}}});
  EXPECT_FALSE(read_document(document).best_iteration.has_value());

  document["base_score"] = Json::array({2});  // an integer where a float is expected
  EXPECT_EQ(read_document(document).base_score, (std::vector<float>{2.0f}));

  // Unlike the records erased above, this key has to be present, even if its value is null.
  document.erase("linear");
  EXPECT_EQ(json_error(document).rfind("missing field `linear` at line 1 column ", 0), 0U);

  // Without objective_params, every parameter takes the default of the name.
  Json poisson = document_of(testing::poisson_model());
  poisson.erase("objective_params");
  EXPECT_EQ(read_document(poisson).max_delta_step, 0.7);
  // Defaults also apply to single parameters, so an empty object gives the same result as no
  // object.
  poisson["objective_params"] = Json::object();
  EXPECT_EQ(read_document(poisson).max_delta_step, 0.7);
  Json gamma = document_of(testing::distribution_model());
  gamma.erase("objective_params");
  EXPECT_EQ(read_document(gamma).objective.name(), "dist:gamma");
  // An explicit null is not the same as a missing key: no default is taken from the name, and the
  // missing distribution then conflicts with `dist:gamma`.
  gamma["objective_params"] = {{"distribution", nullptr}};
  EXPECT_EQ(error_text([&] { read_document(gamma); }),
            "model format error: objective parameters name distribution None for objective `dist:gamma`");
}

TEST(JsonDocument, ShapeErrors) {
  Json document = document_of(testing::stump_model(1));
  Json bad = document;
  // A float is refused for a count even when it is whole, although an integer is accepted where a
  // float is expected.
  bad["num_class"] = 2.0;
  EXPECT_EQ(json_error(bad).rfind("invalid type: floating point `2.0`, expected usize at line 1", 0), 0U);

  std::string text = to_json_text(testing::stump_model(1));
  // Position 1 is just behind the opening brace, so the model's own n_targets becomes the second
  // occurrence and triggers the error.
  text.insert(1, "\"n_targets\": 1, ");
  EXPECT_EQ(json_error(text).rfind("duplicate field `n_targets` at line ", 0), 0U);

  // std::string is spelled out because a bare literal converts equally well to both json_error
  // overloads and the call would not compile.
  EXPECT_EQ(json_error(std::string("5")).rfind("invalid type: integer `5`, expected struct UncheckedBoostedModel", 0), 0U);
  EXPECT_EQ(json_error(document.dump() + " x").rfind("trailing characters at line 1", 0), 0U);
  EXPECT_EQ(json_error(std::string("")).rfind("EOF while parsing a value", 0), 0U);

  // A non-finite float is written as null and then refused where a number is required.
  BoostedModel nan_model = testing::stump_model(1);
  nan_model.trees_mut()[0].nodes[1].leaf_value = std::nanf("");
  const std::string nan_text = to_json_text(nan_model);
  EXPECT_NE(nan_text.find("\"leaf_value\": null"), std::string::npos);
  EXPECT_EQ(json_error(nan_text).rfind("invalid type: null, expected f32", 0), 0U);

  // The brackets sit under an unknown key, so the depth limit also holds for values that are
  // skipped. They are never closed, but the limit is hit before the end of the text.
  std::string deep(200, '[');
  EXPECT_EQ(json_error("{\"comment\": " + deep).rfind("recursion limit exceeded", 0), 0U);
}

TEST(JsonDocument, ArrayForm) {
  const BoostedModel model = testing::ebm_model();
  const Json document = document_of(model);
  Json values = Json::array();
  // The array form carries the values without their keys, in the order in which the object form
  // writes them.
  for (const auto& [key, value] : document.items()) values.push_back(value);
  ASSERT_EQ(values.size(), 15U);
  EXPECT_EQ(to_json_text(read_document(values)), to_json_text(model));

  Json twelve = values;
  // Drops shrinkage, boulevard and ebm, the last three fields, which may be missing here just as
  // in the object form.
  twelve.erase(twelve.begin() + 12, twelve.end());
  const BoostedModel without_records = read_document(twelve);
  EXPECT_FALSE(without_records.ebm.has_value());

  Json three = values;
  // Leaves trees, base_score and objective. The fourth field, objective_params, has a default and
  // may be missing, so reading fails at num_class and the message says 4 although the array has 3
  // elements.
  three.erase(three.begin() + 3, three.end());
  EXPECT_EQ(json_error(three).rfind("invalid length 4, expected struct UncheckedBoostedModel with 15 elements", 0),
            0U);
  Json sixteen = values;
  sixteen.push_back(nullptr);
  // Reading stops after the fifteenth element, so a further one is reported as trailing text
  // rather than as a wrong length.
  EXPECT_EQ(json_error(sixteen).rfind("trailing characters", 0), 0U);
}

TEST(JsonDocument, CompletionErrors) {
  Json document = document_of(testing::distribution_model());
  document["trees"][1].erase("size_leaf_vector");
  // The tree is named by its index from zero, so tree 1 is the second one.
  EXPECT_EQ(error_text([&] { read_document(document); }),
            "model format error: tree 1 of a 2-output model does not state size_leaf_vector");
  document["trees"][1]["size_leaf_vector"] = nullptr;
  EXPECT_EQ(error_text([&] { read_document(document); }),
            "model format error: tree 1 of a 2-output model does not state size_leaf_vector");
  // In a single-output document the missing width means scalar leaves.
  Json single = document_of(testing::stump_model(1));
  single["trees"][0].erase("size_leaf_vector");
  EXPECT_EQ(read_document(single).trees()[0].size_leaf_vector, 0U);
  // Validation runs last.
  single["n_features"] = 0;
  // The leaf width is still missing here and is filled in first; the error then comes from the
  // feature count, and it is a model format error, not a Json one.
  EXPECT_EQ(error_text([&] { read_document(single); }).rfind("model format error: ", 0), 0U);
}

TEST(JsonDocument, Records) {
  // The record readers consume one value and leave the rest to the caller, so finish() is needed
  // to check that nothing follows.
  const auto linear = [](const std::string& text) {
    json::Reader in(text);
    auto record = read_linear_model(in);
    in.finish();
    return record;
  };
  const auto shrinkage = [](const std::string& text) {
    json::Reader in(text);
    auto record = read_shrinkage_record(in);
    in.finish();
    return record;
  };
  EXPECT_FALSE(linear("null").has_value());
  // Keys may come in any order and unknown ones are skipped. The array form below has no keys, so
  // there the weights must come before the bias.
  EXPECT_EQ(linear(R"({"bias": [1], "weights": [0.5, 2], "x": {}})"), (LinearModel{{0.5f, 2.0f}, {1.0f}}));
  EXPECT_EQ(linear("[[1], [2]]"), (LinearModel{{1.0f}, {2.0f}}));
  // A missing field is noticed when the object ends, so column 15 is the closing brace.
  EXPECT_EQ(error_text([&] { linear(R"({"weights": []})"); }, ErrorKind::Json),
            "missing field `bias` at line 1 column 15");
  // The one inner list is taken as the weights; the bias is then missing, hence length 1.
  EXPECT_EQ(error_text([&] { linear("[[]]"); }, ErrorKind::Json).rfind(
                "invalid length 1, expected struct LinearModel with 2 elements", 0),
            0U);
  EXPECT_EQ(error_text([&] { linear("true"); }, ErrorKind::Json).rfind("invalid type: boolean `true`, expected struct LinearModel", 0),
            0U);
  EXPECT_EQ(shrinkage(R"({"factors": [1, 0.5], "base_score": [0.25]})"), (Shrinkage{{1.0, 0.5}, {0.25f}}));
  EXPECT_EQ(error_text([&] { shrinkage(R"({"factors": [], "factors": []})"); }, ErrorKind::Json).rfind(
                "duplicate field `factors`", 0),
            0U);
  EXPECT_EQ(error_text([&] { shrinkage("1"); }, ErrorKind::Json).rfind("invalid type: integer `1`, expected struct Shrinkage", 0),
            0U);
}

TEST(JsonDocument, NestedDocumentsAndLists) {
  std::vector<BoostedModel> models;
  models.push_back(testing::stump_model(2));
  models.push_back(testing::multiclass_model());
  std::string text;
  PrettyWriter out(text);
  out.begin_object();
  out.key("name");
  out.string("outer");
  // Writes the `models` key itself as well as the list, so no key() call comes before it. The
  // models take on the indentation of the surrounding object.
  serialize_model_list(out, models);
  out.end_object();
  EXPECT_EQ(text.rfind("{\n  \"name\": \"outer\",\n  \"models\": [\n    {\n      \"trees\": [", 0), 0U);

  static constexpr json::Field kFields[] = {{"name"}, {"models"}};
  static constexpr json::StructShape kShape{"struct Outer", kFields};
  const auto read_outer = [&](const std::string& input) {
    json::Reader in(input);
    std::vector<BoostedModel> read;
    // The callback gets the field's position in kFields, 0 for the name and 1 for the models. It
    // has to consume the value even when it does not use it, or the reader would be left in front
    // of it.
    in.read_struct(kShape, [&](std::size_t field) {
      if (field == 0) {
        in.read_string();
      } else {
        read = read_model_list(in);
      }
    });
    in.finish();
    return read;
  };
  const std::vector<BoostedModel> back = read_outer(text);
  ASSERT_EQ(back.size(), 2U);
  EXPECT_EQ(to_json_text(back[1]), to_json_text(models[1]));
  EXPECT_TRUE(read_outer(R"({"name": "", "models": []})").empty());
  EXPECT_EQ(error_text([&] { read_outer(R"({"name": "", "models": 5})"); }, ErrorKind::Json),
            "invalid type: integer `5`, expected a sequence at line 1 column 24");

  // A completion error inside a nested document is a JSON error with the full
  // display text and the place where reading stopped.
  Json broken = document_of(testing::distribution_model());
  broken["trees"][1].erase("size_leaf_vector");
  const std::string input = R"({"name": "", "models": [)" + broken.dump() + "]}";
  // The broken tree is found inside read_model_list, while the outer text is still being read, so
  // the position refers to the outer document.
  const std::string message = error_text([&] { read_outer(input); }, ErrorKind::Json);
  EXPECT_EQ(message.rfind("model format error: tree 1 of a 2-output model does not state size_leaf_vector at line 1 "
                          "column ",
                          0),
            0U)
      << message;
}

}  // namespace
}  // namespace lorvane::model
