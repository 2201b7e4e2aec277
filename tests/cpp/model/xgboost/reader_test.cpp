/*
 * Checks that models written as XGBoost documents can be read again, and that broken documents
 * fail with an exact message. Tests mostly build a valid document with `document`, edit it through
 * `booster_model`, and hand it to `model_from_value` or, encoded as JSON text or UBJSON, to the
 * two importers. Tree t carries the leaf value t, so `right_leaves` shows which document tree
 * landed where in the model. Several tests run both encodings, or two ways of decoding one
 * encoding, and demand the same model or the same error.
 */
#include "model/xgboost/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/io.h"
#include "model/ubjson.h"
#include "model/model_fixture.h"
#include "model/xgboost/document.h"

namespace lorvane::model::xgboost {
namespace {

using json::Json;
using testing::error_text;

// Format errors start with this text. Malformed JSON is a different error kind and comes without
// it, as `UbjsonFraming` shows.
const std::string kPrefix = "model format error: ";

// A document of `n_trees` stumps, each with leaves -t and t, for `outputs`
// softprob classes (or squared error with one output).
Json document(std::size_t n_trees, std::size_t outputs = 1) {
  // Both branches start without the wanted trees; the feature, output and class counts are set
  // below, before `set_trees`.
  BoostedModel model = outputs == 1 ? testing::stump_model(0)
                                    : BoostedModel(ModelObjective::trained_with(objective::Objective(
                                          objective::Objective::Kind::MultiSoftprob, objective::Multiclass(outputs))));
  model.n_features = 3;
  model.n_outputs = outputs;
  // A single output is written as class count 0, not 1; only the softprob model has `num_class`
  // equal to its outputs.
  model.num_class = outputs == 1 ? 0 : outputs;
  model.base_score.assign(outputs, 0.0f);
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < n_trees; ++t) {
    // Leaf values double as labels: tree 4 has leaves -4 and 4, so its place can be followed
    // through any reordering.
    trees.push_back(testing::stump(0, 1.0f, 1.0f, -static_cast<float>(t), static_cast<float>(t)));
  }
  model.set_trees(std::move(trees));
  return model_to_value(model);
}

// The reference points into `doc`, so assignments and erasures through it change the caller's
// document in place.
Json& booster_model(Json& doc) { return doc["learner"]["gradient_booster"]["model"]; }

std::vector<float> right_leaves(const BoostedModel& model) {
  std::vector<float> out;
  // Node 2 is a stump's right child, whose leaf is the tree's index in a `document`. A result of
  // 1, 2, 0 therefore means that document tree 1 comes first in the model.
  for (const auto& tree : model.trees()) out.push_back(tree.nodes[2].leaf_value);
  return out;
}

TEST(XgboostDocument, WrittenLayout) {
  BoostedModel model = testing::stump_model(10);
  // Iterations count from 0, so a best iteration of 2 keeps three of the ten rounds. With one tree
  // per round that makes 3 trees and four boundaries in `iteration_indptr`, from 0 to 3.
  model.best_iteration = 2;
  const Json doc = model_to_value(model);
  const Json& gbtree = doc["learner"]["gradient_booster"]["model"];
  EXPECT_EQ(gbtree["trees"].size(), 3u);
  EXPECT_EQ(gbtree["gbtree_model_param"]["num_trees"], "3");
  EXPECT_EQ(gbtree["iteration_indptr"], Json({0, 1, 2, 3}));
  EXPECT_EQ(gbtree["tree_info"], Json({0, 0, 0}));
  EXPECT_EQ(doc["version"], Json({3, 4, 2}));

  // Classes are counted in `num_class`, and `num_target` stays 1, so the three outputs are not
  // declared twice.
  const Json softprob = document(6, 3);
  EXPECT_EQ(softprob["learner"]["learner_model_param"]["num_class"], "3");
  EXPECT_EQ(softprob["learner"]["learner_model_param"]["num_target"], "1");
}

TEST(XgboostDocument, TreeWeightsAreFoldedIntoLeaves) {
  BoostedModel model = testing::stump_model(2);
  // The second tree's left leaf is -1, and its weight 0.5 makes it -0.5 in the document, while
  // weight 1 leaves the first tree as it was.
  model.tree_weights = TreeWeights::from_list({1.0f, 0.5f});
  const Json doc = model_to_value(model);
  EXPECT_FALSE(doc["learner"]["gradient_booster"]["model"].contains("weight_drop"));
  const BoostedModel back = model_from_value(doc);
  // The weights must be absent after the round trip; if they came back next to the scaled leaves,
  // they would count twice.
  EXPECT_FALSE(back.tree_weights.is_present());
  EXPECT_EQ(back.trees()[1].nodes[1].leaf_value, -0.5f);
  EXPECT_EQ(back.trees()[0].nodes[1].leaf_value, -1.0f);
}

TEST(XgboostDocument, Refusals) {
  BoostedModel model = testing::stump_model(1);
  // Two classes do not fit a binary objective, which has a single output. The count goes back to 0
  // further down, so that the second refusal is due to the objective's name alone.
  model.num_class = 2;
  model.objective = ModelObjective::trained_with(
      objective::Objective(objective::Objective::Kind::BinaryLogistic, objective::RegLoss(1.0)));
  EXPECT_EQ(error_text([&] { model_to_value(model); }),
            kPrefix + "`num_class` 2 with objective `binary:logistic` has no XGBoost equivalent; cannot export");
  model.num_class = 0;
  model.objective = ModelObjective::named("my_loss");
  EXPECT_EQ(error_text([&] { model_to_value(model); }),
            kPrefix + "objective `my_loss` has no XGBoost equivalent; cannot export");
}

TEST(XgboostDocument, TypedArrays) {
  using ubjson::ElementType;
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so feature indices need 64
  // bits. Without a feature count the rule falls back to 32 bits.
  const Json wide = {{"tree_param", {{"num_feature", "2147483648"}}}};
  EXPECT_EQ(xgboost_typed_array("split_indices", wide), ElementType::I64);
  EXPECT_EQ(xgboost_typed_array("split_indices", Json::object()), ElementType::I32);
  EXPECT_EQ(xgboost_typed_array("split_conditions", Json::object()), ElementType::F32);
  EXPECT_EQ(xgboost_typed_array("categories_sizes", Json::object()), ElementType::I64);
  // For `values` the key alone does not settle the type: the rule looks at the neighbouring fields
  // of the same object. An empty result, as for `type` 6 or for `tree_info`, names no element
  // type.
  EXPECT_EQ(xgboost_typed_array("values", Json{{"offsets", 1}}), ElementType::I8);
  EXPECT_EQ(xgboost_typed_array("values", Json{{"type", 12}}), ElementType::I16);
  EXPECT_EQ(xgboost_typed_array("values", Json{{"type", 6}}), std::nullopt);
  EXPECT_EQ(xgboost_typed_array("tree_info", Json::object()), std::nullopt);
}

TEST(XgboostReader, IterationOrder) {
  Json doc = document(6, 3);
  BoostedModel model = model_from_value(doc);
  EXPECT_EQ(model.num_parallel_tree, 1u);
  // Six trees for three outputs, with one parallel tree each, make 6 / (3 × 1) = 2 rounds.
  EXPECT_EQ(model.num_boost_rounds(), 2u);
  // The first iteration listed as outputs 2, 0, 1 is put back into output order.
  booster_model(doc)["tree_info"] = Json({2, 0, 1, 0, 1, 2});
  // Without the boundaries the reader has to work out the iterations from the tree count, the
  // outputs and `num_parallel_tree`.
  booster_model(doc).erase("iteration_indptr");
  // Document trees 0, 1, 2 belong to outputs 2, 0, 1, so output order is tree 1, tree 2, tree 0.
  // The second iteration was already in order and stays 3, 4, 5.
  EXPECT_EQ(right_leaves(model_from_value(doc)), (std::vector<float>{1, 2, 0, 3, 4, 5}));

  Json pairs = document(4, 2);
  // Both trees of output 0 come before both of output 1, so the four trees form one iteration of 2
  // outputs × 2 parallel trees.
  booster_model(pairs)["tree_info"] = Json({0, 0, 1, 1});
  booster_model(pairs).erase("iteration_indptr");
  booster_model(pairs)["gbtree_model_param"]["num_parallel_tree"] = "2";
  EXPECT_EQ(model_from_value(pairs).num_parallel_tree, 2u);
}

TEST(XgboostReader, Messages) {
  // Each call builds a fresh document, so one edit cannot leak into the next case. The error text
  // is returned for comparison with the full message.
  const auto broken = [](std::size_t trees, std::size_t outputs, auto&& edit) {
    Json doc = document(trees, outputs);
    edit(doc);
    return error_text([&] { model_from_value(doc); });
  };
  // The groups run 0, 1, 0, 1, 0, 1, so a cut after three trees gives output 0 two trees and
  // output 1 only one.
  EXPECT_EQ(broken(6, 2, [](Json& d) { booster_model(d)["iteration_indptr"] = Json({0, 3, 6}); }),
            kPrefix + "iteration 0: outputs have unequal or varying tree counts; layout is not representable");
  // The empty middle iteration has 0 trees per output where the first has 1, so it is reported as
  // varying. In the next case the first iteration itself is empty, and that has its own message.
  EXPECT_EQ(broken(4, 2, [](Json& d) { booster_model(d)["iteration_indptr"] = Json({0, 2, 2, 4}); }),
            kPrefix + "iteration 1: outputs have unequal or varying tree counts; layout is not representable");
  EXPECT_EQ(broken(0, 1, [](Json& d) { booster_model(d)["iteration_indptr"] = Json({0, 0}); }),
            kPrefix + "`iteration_indptr` contains an empty iteration");
  // `trees` and `tree_info` are shortened together, so their lengths still agree and only the
  // division into iterations can fail: 5 is no multiple of 2.
  EXPECT_EQ(broken(6, 2, [](Json& d) {
              booster_model(d)["trees"].erase(5);
              booster_model(d)["tree_info"].erase(5);
              booster_model(d).erase("iteration_indptr");
            }),
            kPrefix + "5 trees do not form whole iterations of 2 (num_parallel_tree × outputs)");
  EXPECT_EQ(broken(2, 2, [](Json& d) {
              booster_model(d)["trees"].erase(1);
              booster_model(d)["tree_info"] = Json({0});
              booster_model(d)["iteration_indptr"] = Json({0, 1});
            }),
            kPrefix + "1 trees cannot hold one iteration of 2 outputs");
  // The boundaries start at 0 and end at 2 as they should, but fall from 2 to 1 in between.
  EXPECT_EQ(broken(2, 1, [](Json& d) { booster_model(d)["iteration_indptr"] = Json({0, 2, 1, 2}); }),
            kPrefix + "`iteration_indptr` must run monotonically from 0 to the number of trees");
  EXPECT_EQ(broken(2, 1, [](Json& d) { booster_model(d)["tree_info"] = Json({0, 1}); }),
            kPrefix + "`tree_info` group 1 out of range for 1 outputs");
  // An error inside a tree carries the tree's index in front of the column's own message.
  EXPECT_EQ(broken(3, 1, [](Json& d) { booster_model(d)["trees"][2]["split_conditions"] = 1; }),
            kPrefix + "tree 2: `split_conditions` is not an array");
  EXPECT_EQ(broken(1, 1, [](Json& d) { d["learner"]["gradient_booster"]["name"] = "dart"; }),
            kPrefix + "unsupported gradient_booster `dart`: only `gbtree` is supported");
  EXPECT_EQ(broken(1, 1, [](Json& d) { d["learner"]["learner_model_param"]["base_score"] = "0.5,0.5"; }),
            kPrefix + "invalid `base_score` `0.5,0.5`");
  EXPECT_EQ(broken(1, 1, [](Json& d) { d["learner"]["learner_model_param"].erase("num_feature"); }),
            kPrefix + "missing/invalid `num_feature`");
  EXPECT_EQ(broken(1, 1, [](Json& d) { d["learner"]["objective"] = 3; }),
            kPrefix + "`objective` is not an object: 3");
  // The first 50 bytes reach into the extension message, enough to tell it from other refusals;
  // `ParametersRead` in the objective tests checks the full wording.
  EXPECT_EQ(broken(1, 1, [](Json& d) { d["learner"]["objective"]["name"] = "dist:normal"; }).substr(0, 50),
            kPrefix + "objective `dist:normal` is a l");
  // One quantile level means one output, which contradicts the two targets declared.
  EXPECT_EQ(broken(1, 1, [](Json& d) {
              d["learner"]["learner_model_param"]["num_target"] = "2";
              d["learner"]["objective"] = {{"name", "reg:quantileerror"},
                                           {"quantile_loss_param", {{"quantile_alpha", "[0.5]"}}}};
            }),
            kPrefix + "`num_target` 2 does not match the 1 outputs of objective `reg:quantileerror`");
  // Here the number of weights is right and one of them is null; the next case has a valid weight
  // but too few of them.
  EXPECT_EQ(broken(2, 1, [](Json& d) { booster_model(d)["weight_drop"] = Json({1, nullptr}); }),
            kPrefix + "`weight_drop` contains a non-numeric entry");
  EXPECT_EQ(broken(2, 1, [](Json& d) { booster_model(d)["weight_drop"] = Json({1}); }),
            kPrefix + "`weight_drop` has 1 entries for 2 trees");
}

TEST(XgboostReader, DefaultsAndWeights) {
  Json doc = document(2);
  // A document without an objective is accepted and read as squared error.
  doc["learner"].erase("objective");
  EXPECT_EQ(model_from_value(doc).objective.name(), "reg:squarederror");
  // Weights follow their trees through a reordering.
  Json classes = document(3, 3);
  booster_model(classes)["tree_info"] = Json({2, 0, 1});
  // Weights may be numbers, booleans or text. They belong to document trees 0, 1, 2, and the model
  // order 1, 2, 0 turns 0.5, 1, 2 into 1, 2, 0.5.
  booster_model(classes)["weight_drop"] = Json({0.5, true, "2"});
  EXPECT_EQ(model_from_value(classes).tree_weights.values, (std::vector<float>{1.0f, 2.0f, 0.5f}));
}

TEST(XgboostReader, NonFiniteConditions) {
  // XGBoost before 3.0 stores NaN as the unused condition of a categorical
  // split, and writes NaN and the infinities as bare literals in JSON text.
  const auto stump = [](bool categorical) {
    Json doc = document(1);
    Json& tree = booster_model(doc)["trees"][0];
    if (categorical) {
      // These columns turn node 0 into a categorical split whose set is the single category 1: the
      // segment starts at 0 and has length 1. The leaves keep split type 0.
      tree["split_type"] = Json({1, 0, 0});
      tree["categories"] = Json({1});
      tree["categories_nodes"] = Json({0});
      tree["categories_segments"] = Json({0});
      tree["categories_sizes"] = Json({1});
    }
    // The condition is first written as a marker string, because a bare NaN or infinity can only
    // be put in by editing the finished text.
    tree["split_conditions"][0] = "CONDITION";
    return json::write(doc);
  };
  const auto with = [](std::string text, std::string_view literal) {
    // The 11 characters are the marker with both its quotes; dropping the quotes is what leaves
    // the literal bare.
    return text.replace(text.find("\"CONDITION\""), 11, literal);
  };
  // UBJSON can carry the non-finite value as a float, so here the marker is swapped for the number
  // itself before encoding, without typed arrays.
  const auto as_ubjson = [](const std::string& text, double condition) {
    Json doc = json::parse(text);
    booster_model(doc)["trees"][0]["split_conditions"][0] = condition;
    Bytes out;
    ubjson::Encoder(out).value(doc);
    return out;
  };
  const std::string categorical = stump(true);
  const std::string numeric = stump(false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [literal, value] : {std::pair<const char*, double>{"NaN", nan}, {"Infinity", inf}, {"-Infinity", -inf}}) {
    for (const BoostedModel& model :
         {import_xgboost_json(with(categorical, literal)), import_xgboost_ubjson(as_ubjson(categorical, value))}) {
      const tree::Node& root = model.trees()[0].nodes[0];
      EXPECT_TRUE(root.is_categorical);
      // The unused condition is stored as 0 for all three literals, so the same split gives the
      // same node whatever the document held there.
      EXPECT_EQ(root.split_cond, 0.0f);
    }
  }
  // A numeric split reads its condition: NaN is refused by the model's validation.
  EXPECT_EQ(error_text([&] { import_xgboost_json(with(numeric, "NaN")); }), kPrefix + "tree 0 contains invalid nodes");
  EXPECT_EQ(error_text([&] { import_xgboost_ubjson(as_ubjson(numeric, nan)); }),
            kPrefix + "tree 0 contains invalid nodes");
  // An infinite one takes the lowest finite float: under +inf every present
  // value went to the document's left child (node 1), so the children trade
  // places and missing values keep theirs (node 1, `default_left` written 1).
  const float lowest = std::numeric_limits<float>::lowest();
  // Under -inf no present value is smaller, so all go right, and the lowest finite float sends
  // them the same way. The children then stay 1 and 2 and `default_left` stays true.
  for (const auto& [literal, value, left, right, default_left] :
       {std::tuple<const char*, double, int, int, bool>{"Infinity", inf, 2, 1, false}, {"-Infinity", -inf, 1, 2, true}}) {
    for (const BoostedModel& model :
         {import_xgboost_json(with(numeric, literal)), import_xgboost_ubjson(as_ubjson(numeric, value))}) {
      const tree::Node& root = model.trees()[0].nodes[0];
      EXPECT_EQ(root.split_cond, lowest) << literal;
      EXPECT_EQ(root.left, left) << literal;
      EXPECT_EQ(root.right, right) << literal;
      EXPECT_EQ(root.default_left, default_left) << literal;
      // Gain and hessian belong to the node, not to a side, so trading the children must leave
      // them alone.
      EXPECT_EQ(root.split_gain, 1.0f) << literal;
      EXPECT_EQ(root.sum_hess, 1.0f) << literal;
    }
  }
  // A finite condition of a categorical split is kept as written.
  EXPECT_EQ(import_xgboost_json(with(categorical, "0.25")).trees()[0].nodes[0].split_cond, 0.25f);
  // Elsewhere a non-finite number is judged by the check of its value.
  std::string nan_intercept = with(numeric, "1");
  // 18 is the length of the quoted key, the colon and the quoted `[0]`; the search relies on the
  // writer putting no space between them.
  nan_intercept.replace(nan_intercept.find("\"base_score\":\"[0]\""), 18, "\"base_score\":\"NaN\"");
  const std::string refusal = kPrefix + "base_score must hold one finite value per output";
  EXPECT_EQ(error_text([&] { import_xgboost_json(nan_intercept); }).substr(0, refusal.size()), refusal);
  // A bare NaN passes the parser even in place of an object, so the failure comes later, from the
  // lookup of `gradient_booster`.
  EXPECT_EQ(error_text([&] { import_xgboost_json("{\"learner\": NaN}"); }), kPrefix + "missing `gradient_booster`");
}

TEST(XgboostReader, UbjsonFraming) {
  // `N` is UBJSON's no-op marker and is skipped. With nothing after the two markers, the input
  // ends at byte 2 while a value is still expected.
  const Bytes noops = {'N', 'N'};
  EXPECT_EQ(error_text([&] { import_xgboost_ubjson(noops); }),
            kPrefix + "UBJSON at byte 2: unexpected end of input");
  Bytes bytes = encode(testing::stump_model(1), ModelFormat::XgboostUbjson);
  // No-ops are accepted on both sides of the document, so the reader has to skip them after the
  // value too, before it decides whether bytes are left over.
  Bytes padded = {'N'};
  padded.insert(padded.end(), bytes.begin(), bytes.end());
  padded.push_back('N');
  EXPECT_NO_THROW(import_xgboost_ubjson(padded));
  padded.push_back('N');
  padded.push_back('Z');
  // The reported offset is that of the `Z`, the last byte, and not that of the no-ops before it.
  EXPECT_EQ(error_text([&] { import_xgboost_ubjson(padded); }),
            kPrefix + "UBJSON at byte " + std::to_string(padded.size() - 1) +
                ": trailing bytes after the top-level value");
  // On the second line the closing brace follows two spaces, the nine characters of the quoted
  // key, a colon and a space, which puts it at column 14.
  EXPECT_EQ(error_text([&] { import_xgboost_json("{\n  \"learner\": }"); }, ErrorKind::Json).substr(0, 40),
            "expected value at line 2 column 14");
}

// `doc` as JSON text and as UBJSON (typed as XGBoost writes it), each with
// `key` given a second time, after its first value, in the object at `at`.
std::pair<std::string, Bytes> with_repeated_key(Json doc, const std::string& at, const std::string& key,
                                                Json value) {
  // A stand-in of the same length, sorted after every letter, renamed in the output.
  std::string stand_in = key;
  // `base_score` becomes `~ase_score`. The equal length matters for UBJSON, where each key is
  // preceded by its length: the rename leaves that prefix and all later offsets valid.
  stand_in[0] = '~';
  // `at` is a JSON pointer, and an empty one selects the whole document.
  doc[Json::json_pointer(at)][stand_in] = std::move(value);
  std::string text = json::write(doc);
  Bytes bytes;
  ubjson::Encoder(bytes, xgboost_typed_array).value(doc);
  const auto rename = [&](auto& data) {
    const auto found = std::search(data.begin(), data.end(), stand_in.begin(), stand_in.end());
    EXPECT_NE(found, data.end());
    std::copy(key.begin(), key.end(), found);
  };
  rename(text);
  rename(bytes);
  return {text, bytes};
}

TEST(XgboostReader, RepeatedKeysAreRefusedInBothEncodings) {
  // JSON text would keep a key's last value and UBJSON its first: the same
  // document would be two models. Every object of the document is a map in
  // XGBoost, at every depth, read by the importer or not.
  const struct {
    std::string at;
    std::string key;
    Json value;
  } cases[] = {
      {"/learner/learner_model_param", "base_score", "[1E2]"},
      {"", "version", Json({1, 0, 0})},
      {"/learner", "objective", {{"name", "reg:absoluteerror"}}},
      {"/learner/objective/softmax_multiclass_param", "num_class", "3"},
      {"/learner/gradient_booster", "name", "dart"},
      {"/learner/gradient_booster/model", "tree_info", Json({0, 1, 2, 0, 1, 2})},
      {"/learner/gradient_booster/model/trees/2", "left_children", Json({-1, -1, -1})},
      {"/learner/gradient_booster/model/trees/5/tree_param", "num_nodes", "3"},
  };
  // Some repeated values equal the first one, such as `num_nodes` 3 for a stump or the same
  // `tree_info`. They are refused all the same, so the rule concerns the key and not a conflict
  // between values.
  for (const auto& c : cases) {
    const auto [text, bytes] = with_repeated_key(document(6, 3), c.at, c.key, c.value);
    const std::string refusal = kPrefix + "duplicate field `" + c.key + "`";
    EXPECT_EQ(error_text([&] { import_xgboost_json(text); }), refusal) << c.at;
    EXPECT_EQ(error_text([&] { import_xgboost_ubjson(bytes); }), refusal) << c.at;
  }
}

TEST(XgboostReader, FirstBrokenTreeInDocumentOrderIsNamed) {
  // Whatever broke in each tree (a column the reader refuses, a node the model
  // validation refuses) and whatever the model's order of the trees.
  using Edit = std::function<void(Json&)>;
  const auto trees = [](Json& d) -> Json& { return booster_model(d)["trees"]; };
  // Feature 1000 is a valid integer, so the column reads well; it fails only in validation,
  // because the model has 3 features.
  const Edit far_feature_in_0 = [&](Json& d) { trees(d)[0]["split_indices"][0] = 1000; };
  // A missing column fails earlier, while the tree is being read. Pairing both kinds of damage
  // shows whether reading and validation go tree by tree: if all trees were read before any was
  // validated, tree 3 would be named instead of tree 0.
  const Edit no_children_in_3 = [&](Json& d) { trees(d)[3].erase("left_children"); };
  const Edit far_feature_in_1 = [&](Json& d) { trees(d)[1]["split_indices"][0] = 1000; };
  // With these groups, document trees 1, 2, 0 become the model's trees 0, 1, 2, so an index taken
  // from the model would name the wrong tree.
  const Edit reorder = [](Json& d) { booster_model(d)["tree_info"] = Json({2, 0, 1, 0, 1, 2}); };
  const std::vector<std::pair<std::vector<Edit>, std::string>> cases = {
      {{far_feature_in_0, no_children_in_3}, "tree 0 contains invalid nodes"},
      {{[&](Json& d) { trees(d)[0].erase("left_children"); },
        [&](Json& d) { trees(d)[3]["split_indices"][0] = 1000; }},
       "tree 0: missing `left_children`"},
      // Document tree 1 is the model's first tree here.
      {{reorder, far_feature_in_1, no_children_in_3}, "tree 1 contains invalid nodes"},
      {{reorder, far_feature_in_1}, "tree 1 contains invalid nodes"},
  };
  for (const auto& [edits, message] : cases) {
    Json doc = document(6, 3);
    for (const Edit& edit : edits) edit(doc);
    Bytes bytes;
    ubjson::Encoder(bytes, xgboost_typed_array).value(doc);
    EXPECT_EQ(error_text([&] { import_xgboost_json(json::write(doc)); }), kPrefix + message);
    EXPECT_EQ(error_text([&] { import_xgboost_ubjson(bytes); }), kPrefix + message);
  }
}

// What an import gives: the model's native bytes, or the error text.
template <class Import>
std::string outcome(Import&& import) {
  try {
    // The native encoding turns the whole model into one string, so two imports can be compared in
    // full, not field by field.
    const Bytes bytes = encode(import(), ModelFormat::Binary);
    return std::string(bytes.begin(), bytes.end());
  } catch (const LorvaneError& error) {
    // Other exception types are not caught here and would fail the test.
    return error.display();
  }
}

TEST(XgboostReader, UbjsonTreesReadOneAtATimeAsFromTheWholeDocument) {
  // The UBJSON import reads each tree only when it converts it; every document
  // must still give the model, or the first error, of the whole decoded value.
  using Edit = std::function<void(Json&)>;
  const auto trees = [](Json& d) -> Json& { return booster_model(d)["trees"]; };
  // Each edit is paired with the message it must cause, without the common prefix. An empty
  // message marks a document that must import.
  const std::vector<std::pair<Edit, std::string>> edits = {
      {[](Json&) {}, ""},
      {[&](Json& d) { trees(d)[4]["left_children"][0] = -2; },
       "tree 4: `left_children` contains an invalid entry -2"},
      // Trees are read in document order, whatever the model's order: with
      // outputs listed 2, 0, 1, tree 0 still comes first.
      {[&](Json& d) {
         booster_model(d)["tree_info"] = Json({2, 0, 1, 0, 1, 2});
         // Trees 0 and 1 are both damaged, and tree 1 would come first in the model's order; the
         // expected message still names tree 0.
         trees(d)[0]["split_indices"] = Json::array();
         trees(d)[1]["right_children"] = Json({2, -1, "x"});
       },
       "tree 0: `split_indices` has 0 entries, not 3"},
      // Typed (below) or not, an array in a message shows its elements.
      {[&](Json& d) { trees(d)[2]["tree_param"]["size_leaf_vector"] = Json({0.5, 2.5}); },
       "tree 2: `size_leaf_vector` [0.5,2.5] is neither 0, 1, nor the model's 3 outputs"},
      // The first tree's leaf width decides the output groups of `tree_info`.
      {[&](Json& d) { trees(d)[0]["tree_param"]["size_leaf_vector"] = 3; },
       "`tree_info` group 1 out of range for 1 outputs"},
      {[&](Json& d) { trees(d)[3] = "tree"; }, "tree 3: missing `left_children`"},
      {[&](Json& d) { trees(d)[5]["split_type"] = Json({1, 0, 0}); },
       "tree 5: categorical node 0 has no category segment"},
      {[&](Json& d) { trees(d)[5]["left_children"] = Json({"1", 1e0, "-1"}); },
       "tree 5: node 1 has an invalid child index"},
      // Document-level checks still come first, then the trees, then the rest.
      {[&](Json& d) {
         // The missing `tree_info` is reported although the first tree is also no object.
         booster_model(d).erase("tree_info");
         trees(d)[0] = 1;
       },
       "missing `tree_info`"},
      {[&](Json& d) {
         // `base_score` becomes a number instead of text, but the bad flag in tree 1 is what gets
         // reported.
         d["learner"]["learner_model_param"]["base_score"] = 1;
         trees(d)[1]["default_left"] = Json({0, 2, 0});
       },
       "tree 1: `default_left` contains an invalid entry 2"},
      {[&](Json& d) { booster_model(d)["weight_drop"] = Json({1, 1}); }, "`weight_drop` has 2 entries for 6 trees"},
      {[&](Json& d) { booster_model(d)["trees"] = Json::object(); }, "missing `model.trees` array"},
  };
  for (const auto& [edit, message] : edits) {
    Json doc = document(6, 3);
    edit(doc);
    // As lorvane and XGBoost write it (typed node arrays, here also a typed
    // `size_leaf_vector`), and with plain arrays.
    const ubjson::TypedArrayRule typed_rule = [](std::string_view key, const Json& object) {
      // Extends the usual rule by one key and leaves the others to it, so that an array inside
      // `tree_param` is also met in typed form.
      return key == "size_leaf_vector" ? std::optional(ubjson::ElementType::F64) : xgboost_typed_array(key, object);
    };
    // The default-constructed rule in the second round marks no array as typed.
    for (const bool typed : {true, false}) {
      Bytes bytes;
      try {
        ubjson::Encoder(bytes, typed ? typed_rule : ubjson::TypedArrayRule()).value(doc);
      } catch (const LorvaneError&) {
        // Text among the child indices, for example, does not fit a typed integer array. Only this
        // round is dropped; the loop goes on with the plain arrays.
        continue;  // a value no typed array holds
      }
      const std::string streamed = outcome([&] { return import_xgboost_ubjson(bytes); });
      // The reference decodes the complete value first and then converts it, with non-finite
      // numbers accepted.
      EXPECT_EQ(streamed, outcome([&] { return model_from_value(ubjson::decode(bytes, json::NonFinite::Accept)); }))
          << message;
      if (message.empty()) {
        // Two equal errors would satisfy the comparison above, so a valid document must also be
        // shown not to begin with the error prefix. Searching backwards from position 0 tests only
        // the start of the string.
        EXPECT_EQ(streamed.rfind(kPrefix, 0), std::string::npos) << streamed;
      } else {
        EXPECT_EQ(streamed, kPrefix + message);
      }
    }
  }
  // Every cut of a document fails at the same byte with the same message.
  Bytes bytes;
  ubjson::Encoder(bytes, xgboost_typed_array).value(document(3, 3));
  // The cuts run from the empty input to one byte short of the whole, so they fall inside markers,
  // lengths, keys and typed arrays alike.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    // No fixed message is expected here, only agreement between the two paths. The assertion ends
    // the test at the first cut that differs, which keeps one cause from being reported for a long
    // run of cuts.
    ASSERT_EQ(outcome([&] { return import_xgboost_ubjson(prefix); }),
              outcome([&] { return model_from_value(ubjson::decode(prefix, json::NonFinite::Accept)); }))
        << cut;
  }
}

}  // namespace
}  // namespace lorvane::model::xgboost
