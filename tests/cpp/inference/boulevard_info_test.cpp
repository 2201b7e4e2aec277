/*
 * Pins down how a Boulevard record is read from JSON, written back and checked against the model
 * that carries it. The reading tests push text through a json::Reader and compare whole records or
 * exact error texts, positions included. The writing test dumps a record and reads it again, so
 * the reader and writer must agree on keys and on how an absent truncation is spelled. The
 * validation test is a table: each entry edits a fresh record and stump model, and the pair must
 * then pass or fail with a given message.
 */
#include "inference/boulevard_info.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/model.h"
#include "model/model_fixture.h"

namespace lorvane::inference {
namespace {

using model::BoostedModel;
using model::testing::error_text;
using model::testing::stump_model;

// The seed is 2^64 - 1, the largest std::uint64_t, so a reader that went through a double or a
// signed integer would lose it. The integer 2 for reg_lambda also has to be accepted as a double.
constexpr std::string_view kFullObject =
    R"({"dropout": 0.5, "learning_rate": 0.25, "subsample": 0.75, "reg_lambda": 2, "truncation": 2.5,
        "seed": 18446744073709551615, "intercept_from_labels": true})";

// Reads one record and requires the text to end after it. A null text fails the expectation
// without stopping the test, so value_or supplies a default record rather than dereferencing an
// empty optional.
BoulevardInfo read(std::string_view text) {
  json::Reader in(text);
  std::optional<BoulevardInfo> record = read_boulevard_info(in);
  in.finish();
  EXPECT_TRUE(record);
  return record.value_or(BoulevardInfo{});
}

// finish() belongs inside the lambda: text left over after a complete record is reported only
// there, as in the eight-element array of the Refusals test.
std::string read_error(std::string_view text) {
  return error_text(
      [&] {
        json::Reader in(text);
        read_boulevard_info(in);
        in.finish();
      },
      ErrorKind::Json);
}

// The object and array forms must give the same record. The array has no keys, so its values are
// matched by position, in the order of the fields in `expected`.
TEST(BoulevardInfoJsonTest, ReadsObjectsAndArrays) {
  const BoulevardInfo expected{0.5, 0.25, 0.75, 2.0, 2.5, std::numeric_limits<std::uint64_t>::max(), true};
  EXPECT_EQ(read(kFullObject), expected);
  EXPECT_EQ(read(R"([0.5, 0.25, 0.75, 2, 2.5, 18446744073709551615, true])"), expected);
  // Unknown keys are skipped.
  EXPECT_EQ(read(R"({"note": {"a": [1]}, "dropout": 0.5, "learning_rate": 0.25, "subsample": 0.75,
                     "reg_lambda": 2, "truncation": 2.5, "seed": 18446744073709551615,
                     "intercept_from_labels": true})"),
            expected);
  // null means that there is no record, which is not an error. The read helper cannot be used here
  // because it expects a record.
  json::Reader null_reader("null");
  EXPECT_EQ(read_boulevard_info(null_reader), std::nullopt);
}

// Zero of either sign reads as no truncation, just like null. A negative number comes through
// unchanged: -1 is refused later by validation (the truncation_negative case), not by the reader.
TEST(BoulevardInfoJsonTest, Truncation) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  const Case cases[] = {{"null", std::nullopt}, {"0", std::nullopt}, {"-0.0", std::nullopt},
                        {"2.5", 2.5},           {"-1", -1.0},        {"3", 3.0}};
  for (const Case& c : cases) {
    json::Reader in(c.text);
    EXPECT_EQ(truncation_from_json(in), c.expected) << c.text;
  }
  // A literal cut short is reported at the end of the input, column 3, while a wrong letter is
  // reported at that letter, column 4.
  EXPECT_EQ(error_text([] { json::Reader in("nul"); truncation_from_json(in); }, ErrorKind::Json),
            "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(error_text([] { json::Reader in("nulx"); truncation_from_json(in); }, ErrorKind::Json),
            "expected ident at line 1 column 4");
}

// Positions are part of the expected texts. The missing field is noticed at the closing brace, in
// column 58 of the second line, and the indentation inside the raw string counts towards it, so
// reindenting that line changes the expected column. The duplicate is reported at the end of the
// second key (column 18), before its value is read.
TEST(BoulevardInfoJsonTest, Refusals) {
  EXPECT_EQ(read_error(R"({"dropout": 0, "learning_rate": 1, "subsample": 1, "reg_lambda": 0, "truncation": null,
                           "intercept_from_labels": false})"),
            "missing field `seed` at line 2 column 58");
  EXPECT_EQ(read_error(R"({"seed": 1, "seed": 2})"), "duplicate field `seed` at line 1 column 18");
  EXPECT_EQ(read_error(R"([0, 1, 1, 0, null, 7])"),
            "invalid length 6, expected struct BoulevardInfo with 7 elements at line 1 column 21");
  EXPECT_EQ(read_error(R"([0, 1, 1, 0, null, 7, false, 1])"), "trailing characters at line 1 column 30");
  EXPECT_EQ(read_error("true"), "invalid type: boolean `true`, expected struct BoulevardInfo at line 1 column 4");
  EXPECT_EQ(read_error(R"([0, 1, 1, 0, null, -7, false])"),
            "invalid value: integer `-7`, expected u64 at line 1 column 21");
}

// The dump is compared as text, so key order and number form both matter: whole doubles keep their
// ".0", the seed has none, and an absent truncation is written as null instead of being left out.
TEST(BoulevardInfoJsonTest, WrittenInDeclaredOrder) {
  EXPECT_TRUE(boulevard_info_json(std::nullopt).is_null());
  const BoulevardInfo record{0.0, 1.0, 0.5, 0.0, std::nullopt, 42, false};
  const json::Json value = boulevard_info_json(record);
  EXPECT_EQ(value.dump(),
            R"({"dropout":0.0,"learning_rate":1.0,"subsample":0.5,"reg_lambda":0.0,"truncation":null,"seed":42,)"
            R"("intercept_from_labels":false})");
  // Both states of truncation make the round trip, since null and a number take different paths
  // through the reader.
  EXPECT_EQ(read(value.dump()), record);
  BoulevardInfo truncated = record;
  truncated.truncation = 2.5;
  EXPECT_EQ(read(boulevard_info_json(truncated).dump()), truncated);
}

// One row of the validation table. `expected` holds only the end of the message; the loop adds the
// prefix that all refusals share.
struct Check {
  const char* name;
  std::function<void(BoulevardInfo&, BoostedModel&)> mutate;
  std::string expected;  // empty: passes
};

// Limits are tried on both sides where they are open or closed: dropout 0.999 passes and 1.0 does
// not, and reg_lambda -0.0 passes because it compares equal to 0. The NaN cases guard against
// range checks written so that a false comparison lets the value through.
TEST(BoulevardInfoValidateTest, Checks) {
  const std::string fit = "only single-output reg:squarederror tree ensembles are Boulevard fits";
  const Check checks[] = {
      {"valid", [](BoulevardInfo&, BoostedModel&) {}, ""},
      {"dropout_one", [](BoulevardInfo& r, BoostedModel&) { r.dropout = 1.0; }, "dropout must be in [0, 1)"},
      {"dropout_below_one", [](BoulevardInfo& r, BoostedModel&) { r.dropout = 0.999; }, ""},
      {"dropout_nan", [](BoulevardInfo& r, BoostedModel&) { r.dropout = std::nan(""); }, "dropout must be in [0, 1)"},
      {"learning_rate_zero", [](BoulevardInfo& r, BoostedModel&) { r.learning_rate = 0.0; },
       "learning_rate must be in (0, 1]"},
      {"learning_rate_nan", [](BoulevardInfo& r, BoostedModel&) { r.learning_rate = std::nan(""); },
       "learning_rate must be in (0, 1]"},
      {"subsample", [](BoulevardInfo& r, BoostedModel&) { r.subsample = 1.5; }, "subsample must be in (0, 1]"},
      {"reg_lambda_negative_zero", [](BoulevardInfo& r, BoostedModel&) { r.reg_lambda = -0.0; }, ""},
      {"reg_lambda_negative", [](BoulevardInfo& r, BoostedModel&) { r.reg_lambda = -1.0; },
       "reg_lambda must be finite and >= 0"},
      {"reg_lambda_infinite",
       [](BoulevardInfo& r, BoostedModel&) { r.reg_lambda = std::numeric_limits<double>::infinity(); },
       "reg_lambda must be finite and >= 0"},
      {"truncation_negative", [](BoulevardInfo& r, BoostedModel&) { r.truncation = -1.0; },
       "truncation must be finite and > 0"},
      {"parallel_trees_plain",
       [](BoulevardInfo& r, BoostedModel& m) {
         // The starting record has dropout 0.25 and learning_rate 0.5, so both must be reset
         // before parallel trees are accepted. The next case resets only the dropout, which leaves
         // the learning rate as the sole reason for refusal.
         r.dropout = 0.0;
         r.learning_rate = 1.0;
         m.num_parallel_tree = 2;
       },
       ""},
      {"parallel_trees_shrunk",
       [](BoulevardInfo& r, BoostedModel& m) {
         r.dropout = 0.0;
         r.learning_rate = 0.5;
         m.num_parallel_tree = 2;
       },
       "BRAT-P (num_parallel_tree > 1) needs dropout 0 and learning_rate 1"},
      {"logistic",
       [](BoulevardInfo&, BoostedModel& m) {
         m.objective = model::ModelObjective::trained_with(
             objective::Objective(objective::Objective::Kind::BinaryLogistic, objective::RegLoss(1.0)));
       },
       fit},
      {"scale_pos_weight", [](BoulevardInfo&, BoostedModel& m) { m.objective = model::testing::squared_error(2.0); },
       fit},
      {"two_outputs",
       [](BoulevardInfo&, BoostedModel& m) {
         // The output count, the target count and the length of base_score change together, so
         // that the model differs from a valid one only in having two outputs.
         m.n_outputs = 2;
         m.n_targets = 2;
         m.base_score = {0.0f, 0.0f};
       },
       fit},
      {"weighted_tree", [](BoulevardInfo&, BoostedModel& m) { m.tree_weights.values = {1.0f, 0.5f, 1.0f, 1.0f}; },
       fit},
      {"unit_weights", [](BoulevardInfo&, BoostedModel& m) { m.tree_weights.values = {1.0f, 1.0f, 1.0f, 1.0f}; },
       ""},
      {"linear_leaves",
       [](BoulevardInfo&, BoostedModel& m) {
         // Linear leaves on a single tree, here the second of four, are enough for the whole model
         // to be refused.
         tree::RegTree& t = m.trees_mut()[1];
         t.linear = tree::LinearLeaves{{0, 0, 0, 0}, {0.0, 0.0, 0.0}, {}, {}};
       },
       fit},
  };
  for (const Check& check : checks) {
    // Built anew for each row so that no edit leaks into the next one. Unedited, this pair passes,
    // as the "valid" row shows.
    BoulevardInfo record{0.25, 0.5, 0.5, 1.0, 3.0, 7, true};
    BoostedModel model = stump_model(4);
    check.mutate(record, model);
    // The record is attached after the edit, because validate_structure() sees only the copy held
    // by the model. Passing rows go through that full check, while refused rows call the record's
    // own validate.
    model.boulevard = record;
    if (check.expected.empty()) {
      EXPECT_NO_THROW(model.validate_structure()) << check.name;
    } else {
      EXPECT_EQ(error_text([&] { record.validate(model); }),
                "model format error: invalid Boulevard record: " + check.expected)
          << check.name;
    }
  }
}

}  // namespace
}  // namespace lorvane::inference
