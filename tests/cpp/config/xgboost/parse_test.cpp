/*
 * Exercises the two steps that turn dictionary values into a `Flat`. `normalize` rewrites a value
 * in place from looser forms, such as a lone number or a parenthesised string, into the list form
 * that decoding expects; `flat_from` decodes the entries strictly and reports the first bad one in
 * byte order of the keys. The steps are tested apart, so the decoding tests show what is refused
 * when nothing has been normalised before. Refusals are compared by their full text, with small
 * helpers that also check the error kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "config/xgboost/parse.h"
#include "error.h"
#include "json/value.h"
#include "thrown.h"

namespace lorvane::config::xgboost {
namespace {

// Normalises `value` (JSON text) under `key` and gives the compact JSON text of
// the result, or the display text of the refusal.
std::string normalized(std::string_view key, std::string_view value) {
  try {
    Json rewritten = json::parse(value);
    normalize(key, rewritten);
    return json::write(rewritten);
  } catch (const LorvaneError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidParameter);
    return error.display();
  }
}

// Decodes the one-entry dictionary {key: value} under the key's name, which
// the entry alone must refuse the same way.
std::string decode_error(std::string_view key, const Json& value) {
  Json dictionary = Json::object();
  dictionary[std::string(key)] = value;
  // The key is passed as the name to blame, which the message then quotes. `flat_from` does not
  // put the key there itself, as the byte-order test below shows with `params`.
  const std::string refusal = thrown_display(ErrorKind::InvalidParameter, [&] { flat_from(key, dictionary); });
  // An `Entry` holds the value by pointer, so `value` has to stay alive through the call. The span
  // covers this single local object.
  const Entry alone{key, &value};
  EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, [&] { flat_from(key, std::span(&alone, 1)); }), refusal);
  return refusal;
}

std::string decode_error(std::string_view key, std::string_view value) {
  return decode_error(key, json::parse(value));
}

// Wrapping depends on both key and kind: a string is wrapped for `eval_metric`, a number for the
// alpha lists. Other kinds pass unchanged and are left for decoding to refuse. A comma inside the
// metric string does not split it, and `expectile_alpha` 1 remains an integer until decoding.
TEST(Normalize, WrapsSingleValuesIntoLists) {
  EXPECT_EQ(normalized("eval_metric", R"j("rmse")j"), R"j(["rmse"])j");
  EXPECT_EQ(normalized("eval_metric", R"j("rmse,mae")j"), R"j(["rmse,mae"])j");
  EXPECT_EQ(normalized("eval_metric", R"j(["rmse","mae"])j"), R"j(["rmse","mae"])j");
  EXPECT_EQ(normalized("quantile_alpha", "0.5"), "[0.5]");
  EXPECT_EQ(normalized("expectile_alpha", "1"), "[1]");
  EXPECT_EQ(normalized("quantile_alpha", R"j("0.5")j"), R"j("0.5")j");
  EXPECT_EQ(normalized("eval_metric", "1"), "1");
  EXPECT_EQ(normalized("eta", R"j("0.3")j"), R"j("0.3")j");
}

TEST(Normalize, MonotoneConstraintsFromXgboostForms) {
  // Text is stripped of surrounding parentheses, split at commas and trimmed, and empty pieces are
  // dropped, so `(1,,0,)` gives two entries. Square brackets are not stripped, hence the bad entry
  // `[1`. The long run of nines does not fit 64 bits and counts as unreadable, whereas the
  // smallest signed 64-bit integer reads fine and fails the -1, 0, 1 check instead. In a list,
  // strings pass through, and 1.0 is refused although it equals 1.
  const std::pair<const char*, const char*> cases[] = {
      {R"j("(1,0,-1)")j", R"j(["increasing","none","decreasing"])j"},
      {R"j(" ( 1 , 0 , -1 ) ")j", R"j(["increasing","none","decreasing"])j"},
      {R"j("1,0,-1")j", R"j(["increasing","none","decreasing"])j"},
      {R"j("((1,0,-1))")j", R"j(["increasing","none","decreasing"])j"},
      {R"j("(+1,-0)")j", R"j(["increasing","none"])j"},
      {R"j("(1,,0,)")j", R"j(["increasing","none"])j"},
      {R"j("()")j", "[]"},
      {R"j("")j", "[]"},
      {"[1,0,-1]", R"j(["increasing","none","decreasing"])j"},
      {R"j(["up",1])j", R"j(["up","increasing"])j"},  // names are judged by decoding
      {R"j({"a":1})j", R"j({"a":1})j"},
      {"1", "1"},
      {R"j("[1,0]")j", "invalid parameter `monotone_constraints`: bad entry `[1` in \"[1,0]\""},
      {R"j("(1.0)")j", "invalid parameter `monotone_constraints`: bad entry `1.0` in \"(1.0)\""},
      {R"j("(1,x)")j", "invalid parameter `monotone_constraints`: bad entry `x` in \"(1,x)\""},
      {R"j("(1,99999999999999999999)")j",
       "invalid parameter `monotone_constraints`: bad entry `99999999999999999999` in \"(1,99999999999999999999)\""},
      {R"j("(1,2)")j", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {R"j("(-9223372036854775808)")j",
       "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got -9223372036854775808"},
      {R"j("(\"1\")")j", "invalid parameter `monotone_constraints`: bad entry `\"1\"` in \"(\\\"1\\\")\""},
      {"[1,2]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 2"},
      {"[1.0]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got 1.0"},
      {"[true]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got true"},
      {"[null,5]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got null"},
      {"[[1]]", "invalid parameter `monotone_constraints`: entries must be -1, 0 or 1, got [1]"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(normalized("monotone_constraints", value), expected) << value;
}

TEST(Normalize, MonotoneTextTrimsUnicodeWhiteSpace) {
  // U+3000 (ideographic space) around the text and a no-break space in a piece.
  Json value = std::string("\xE3\x80\x80(1,\xC2\xA0-1)\xE3\x80\x80");
  // The value is made from a C++ string, not parsed, so the bytes arrive untouched. Trimming ASCII
  // blanks alone would leave the no-break space in front of `-1`, which would then not read as an
  // integer.
  normalize("monotone_constraints", value);
  EXPECT_EQ(json::write(value), R"j(["increasing","decreasing"])j");
}

// The text has to be plain JSON. An index of -1 gets through, because decoding checks the range.
// The column in the message counts from 1: in `[[0,1]] x` the list takes seven characters, the
// blank is the eighth and the `x` the ninth.
TEST(Normalize, InteractionConstraintsFromJsonText) {
  EXPECT_EQ(normalized("interaction_constraints", R"j("[[0,1],[2,3]]")j"), "[[0,1],[2,3]]");
  EXPECT_EQ(normalized("interaction_constraints", R"j("[[-1]]")j"), "[[-1]]");
  EXPECT_EQ(normalized("interaction_constraints", "[[0,1]]"), "[[0,1]]");
  EXPECT_EQ(normalized("interaction_constraints", R"j("((0,1))")j"),
            "invalid parameter `interaction_constraints`: \"((0,1))\" is not a list of index lists: expected value "
            "at line 1 column 1");
  EXPECT_EQ(normalized("interaction_constraints", R"j("[[0,1]] x")j"),
            "invalid parameter `interaction_constraints`: \"[[0,1]] x\" is not a list of index lists: trailing "
            "characters at line 1 column 9");
}

TEST(FlatFrom, DecodesEveryForm) {
  // Some numbers sit on the edges: the seed is the largest 64-bit unsigned value and 4294967295
  // the largest 32-bit one. An integer is taken for a float, so `eta` 1 decodes as 1.0, and an
  // enumerated name may also be a map with that name as its only key and null as its value.
  const Json dictionary = json::parse(R"j({
    "booster": {"dart": null}, "seed": 18446744073709551615, "eta": 1, "base_score": null,
    "max_delta_step": 0.5, "model_shrink_rate": -0.0, "boulevard_truncation": 2,
    "eval_metric": ["rmse"], "quantile_alpha": [0.1, 1], "monotone_constraints": ["none", "decreasing"],
    "interaction_constraints": [[0, 4294967295], []], "bagging_by_query": true,
    "aft_loss_distribution": "extreme", "dist_split_direction": {"cyclic": null}, "objective": "x"
  })j");
  const Flat flat = flat_from("params", dictionary);
  EXPECT_EQ(flat.booster, FlatBooster::dart);
  EXPECT_EQ(flat.seed, 18446744073709551615ull);
  EXPECT_EQ(flat.eta, 1.0);
  // Two levels keep two facts apart: the outer one says whether the key was given, the inner
  // `value` whether it holds a number. For `base_score` null the outer is filled and the inner
  // empty.
  ASSERT_TRUE(flat.base_score);
  EXPECT_FALSE(flat.base_score->value);
  ASSERT_TRUE(flat.max_delta_step);
  EXPECT_EQ(flat.max_delta_step->value, 0.5);
  ASSERT_TRUE(flat.model_shrink_rate);
  EXPECT_FALSE(flat.model_shrink_rate->value);  // -0 switches shrinkage off
  EXPECT_EQ(flat.boulevard_truncation->value, 2.0);
  EXPECT_EQ(flat.eval_metric, (std::vector<std::string>{"rmse"}));
  EXPECT_EQ(flat.quantile_alpha, (std::vector<double>{0.1, 1.0}));
  EXPECT_EQ(flat.monotone_constraints, (std::vector<Monotone>{Monotone::None, Monotone::Decreasing}));
  EXPECT_EQ(flat.interaction_constraints,
            (std::vector<std::vector<std::uint32_t>>{{0u, 4294967295u}, {}}));
  EXPECT_EQ(flat.bagging_by_query, true);
  EXPECT_EQ(flat.aft_loss_distribution, objective::AftDistribution::Extreme);
  EXPECT_EQ(flat.dist_split_direction, objective::DistSplitDirection::Cyclic);
  EXPECT_EQ(flat.objective, "x");
  EXPECT_FALSE(flat.is_set("gamma"));
  EXPECT_FALSE(flat.is_set("expectile_alpha"));
}

TEST(FlatFrom, SwitchNumbersKeepNaNAsAValue) {
  // Set in code because JSON text cannot spell NaN. It has to stay a number here: zero empties the
  // inner value, NaN must not.
  Json dictionary = Json::object();
  dictionary["model_shrink_rate"] = std::numeric_limits<double>::quiet_NaN();
  const Flat flat = flat_from("params", dictionary);
  ASSERT_TRUE(flat.model_shrink_rate && flat.model_shrink_rate->value);
  EXPECT_TRUE(std::isnan(*flat.model_shrink_rate->value));
}

TEST(FlatFrom, RefusalMessages) {
  // Values go to `flat_from` as they are, with no `normalize` before it. Names must match exactly:
  // `Normal` fails on case, `fisher ` on its trailing blank. 4294967296 is one past the 32-bit
  // limit.
  const std::pair<std::string_view, std::string_view> keys_values[] = {
      {"eta", R"j("0.3")j"},
      {"max_depth", "6.0"},
      {"seed", "-1"},
      {"max_depth", "-1"},
      {"tree_method", R"j("gpu_hist")j"},
      {"booster", R"j({"dart": 1})j"},
      {"booster", R"j({"dart": null, "gbtree": null})j"},
      {"booster", "1"},
      {"bagging_by_query", "1"},
      {"quantile_alpha", R"j("0.5")j"},
      {"quantile_alpha", R"j([0.5, "x"])j"},
      {"monotone_constraints", R"j(["up"])j"},
      {"monotone_constraints", R"j(["1"])j"},
      {"monotone_constraints", R"j({"a": 1})j"},
      {"monotone_constraints", "1"},
      {"interaction_constraints", "[[-1]]"},
      {"interaction_constraints", "[[4294967296]]"},
      {"interaction_constraints", "[[1.0]]"},
      {"interaction_constraints", "[1]"},
      {"eta", "null"},
      {"model_shrink_rate", "null"},
      {"eval_metric", "[1]"},
      {"objective", "1"},
      {"aft_loss_distribution", R"j("Normal")j"},
      {"dist_gradient", R"j("fisher ")j"},
      {"device", R"j("gpu")j"},
      {"extra_seed", "1.5"},
  };
  // The wording follows the cause: `invalid type` when the JSON kind is wrong, as with 6.0 for
  // `max_depth`, and `invalid value` when the kind fits but the content does not, as with -1 or a
  // map of two keys.
  const char* expected[] = {
      "invalid parameter `eta`: invalid type: string \"0.3\", expected f64",
      "invalid parameter `max_depth`: invalid type: floating point `6.0`, expected usize",
      "invalid parameter `seed`: invalid value: integer `-1`, expected u64",
      "invalid parameter `max_depth`: invalid value: integer `-1`, expected usize",
      "invalid parameter `tree_method`: unknown variant `gpu_hist`, expected one of `auto`, `exact`, `approx`, "
      "`hist`",
      "invalid parameter `booster`: invalid type: integer `1`, expected unit",
      "invalid parameter `booster`: invalid value: map, expected map with a single key",
      "invalid parameter `booster`: invalid type: integer `1`, expected string or map",
      "invalid parameter `bagging_by_query`: invalid type: integer `1`, expected a boolean",
      "invalid parameter `quantile_alpha`: invalid type: string \"0.5\", expected a sequence",
      "invalid parameter `quantile_alpha`: invalid type: string \"x\", expected f64",
      "invalid parameter `monotone_constraints`: unknown variant `up`, expected one of `none`, `increasing`, "
      "`decreasing`",
      "invalid parameter `monotone_constraints`: unknown variant `1`, expected one of `none`, `increasing`, "
      "`decreasing`",
      "invalid parameter `monotone_constraints`: invalid type: map, expected a sequence",
      "invalid parameter `monotone_constraints`: invalid type: integer `1`, expected a sequence",
      "invalid parameter `interaction_constraints`: invalid value: integer `-1`, expected u32",
      "invalid parameter `interaction_constraints`: invalid value: integer `4294967296`, expected u32",
      "invalid parameter `interaction_constraints`: invalid type: floating point `1.0`, expected u32",
      "invalid parameter `interaction_constraints`: invalid type: integer `1`, expected a sequence",
      "invalid parameter `eta`: invalid type: null, expected f64",
      "invalid parameter `model_shrink_rate`: invalid type: null, expected f64",
      "invalid parameter `eval_metric`: invalid type: integer `1`, expected a string",
      "invalid parameter `objective`: invalid type: integer `1`, expected a string",
      "invalid parameter `aft_loss_distribution`: unknown variant `Normal`, expected one of `normal`, "
      "`logistic`, `extreme`",
      "invalid parameter `dist_gradient`: unknown variant `fisher `, expected one of `fisher`, `hessian`, "
      "`natural`",
      "invalid parameter `device`: unknown variant `gpu`, expected one of `cpu`, `metal`, `webgpu`",
      "invalid parameter `extra_seed`: invalid type: floating point `1.5`, expected u64",
  };
  // Row i of one table belongs to row i of the other. The assertion catches a missing row, not two
  // rows in the wrong order, so add to both at the same place.
  static_assert(std::size(keys_values) == std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(decode_error(keys_values[i].first, keys_values[i].second), expected[i]);
}

TEST(FlatFrom, ReportsTheFirstBadKeyInByteOrder) {
  // Inserted max_bin first; `eta` sorts first and is the one reported, from a
  // dictionary and from its entries alike.
  Json dictionary = Json::object();
  // Both values are wrong, and the message does not name the key, so the differing strings are
  // what tells which entry was reported.
  dictionary["max_bin"] = "x";
  dictionary["eta"] = "y";
  const Json x = "x", y = "y";
  const Entry entries[] = {{"max_bin", &x}, {"eta", &y}};
  const std::function<void()> forms[] = {[&] { flat_from("params", dictionary); },
                                         [&] { flat_from("params", std::span(entries)); }};
  for (const auto& decode : forms)
    EXPECT_EQ(thrown_display(ErrorKind::InvalidParameter, decode),
              "invalid parameter `params`: invalid type: string \"y\", expected f64");
}

TEST(FlatFrom, UnknownFieldListsAllKeys) {
  Json dictionary = Json::object();
  // Decoding knows canonical names only; even the alias of `eta` is an unknown field here.
  dictionary["learning_rate"] = 0.1;
  try {
    flat_from("params", dictionary);
    FAIL();
  } catch (const LorvaneError& error) {
    std::string expected = "invalid parameter `params`: unknown field `learning_rate`, expected one of ";
    // Building the list from `KEYS` ties the message to the table and its order. The first name
    // gets a plain backtick, later ones a comma and a blank before it, so no comma trails at the
    // end.
    for (std::size_t i = 0; i < KEYS.size(); ++i) expected += (i ? ", `" : "`") + std::string(KEYS[i]) + "`";
    EXPECT_EQ(error.display(), expected);
  }
}

}  // namespace
}  // namespace lorvane::config::xgboost
