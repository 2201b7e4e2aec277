/*
 * Checks how an EBM record is split into stages, validated against the model that carries it, and
 * read from and written to JSON. The stage tests build bare records without a model, since the
 * term list and the term of each tree are enough to find the stages. The validation test starts
 * every case from the same small valid model, changes it, and compares the refusal. Error texts
 * are matched in full, including the positions in JSON errors, so rewording a message in the
 * library means changing it here too.
 */
#include "ebm/info.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/model.h"
#include "model/model_fixture.h"

namespace lorvane::ebm {
namespace {

using model::BoostedModel;
using model::testing::categorical_stump;
using model::testing::error_text;
using model::testing::leaf;
using model::testing::stump;
using Terms = std::vector<std::vector<std::uint32_t>>;

// Wraps the two lists under test in a record with a zero mean per term and default Boulevard
// settings. The means are sized before `terms` is moved from, because its size can't be relied on
// afterwards.
EbmInfo record_of(Terms terms, std::vector<std::uint32_t> tree_terms) {
  EbmInfo record;
  record.term_means.assign(terms.size(), 0.0);
  record.terms = std::move(terms);
  record.tree_terms = std::move(tree_terms);
  record.boulevard = EbmBoulevard{};
  return record;
}

// Returns the text of the error that stages() raises. The lists are moved out inside the lambda,
// so it can do its work only once.
std::string stage_error(Terms terms, std::vector<std::uint32_t> tree_terms) {
  return error_text([&] { record_of(std::move(terms), std::move(tree_terms)).stages(); });
}

TEST(EbmStagesTest, SplitsMainTermsFromPairs) {
  const Terms three = {{0}, {1}, {0, 1}};
  // A stage reads as term range, tree range, 0 for main terms or 1 for pairs, and rounds; the
  // ranges exclude their end. Here trees 0 to 3 hold terms 0 and 1 twice, 4 / 2 = 2 rounds, and
  // trees 4 to 6 hold term 2 alone, 3 / 1 = 3 rounds.
  EXPECT_EQ(record_of(three, {0, 1, 0, 1, 2, 2, 2}).stages(),
            (std::vector<EbmStage>{{{0, 2}, {0, 4}, 0, 2}, {{2, 3}, {4, 7}, 1, 3}}));
  // A stage without trees.
  EXPECT_EQ(record_of(three, {2, 2}).stages(),
            (std::vector<EbmStage>{{{0, 2}, {0, 0}, 0, 0}, {{2, 3}, {0, 2}, 1, 2}}));
  // Without pair terms there is no second stage at all, unlike a stage that has terms but no
  // trees, which stays in the list with 0 rounds.
  EXPECT_EQ(record_of({{0}, {1}}, {0, 1}).stages(), (std::vector<EbmStage>{{{0, 2}, {0, 2}, 0, 1}}));
  // The third value is 1 although this stage comes first in the list, so it marks pairs and is not
  // an index.
  EXPECT_EQ(record_of({{0, 1}}, {0}).stages(), (std::vector<EbmStage>{{{0, 1}, {0, 1}, 1, 1}}));
  EXPECT_TRUE(record_of({}, {}).stages().empty());
}

TEST(EbmStagesTest, Refusals) {
  const Terms three = {{0}, {1}, {0, 1}};
  const std::string rounds =
      "model format error: invalid EBM record: a Boulevard EBM stage must hold whole rounds of its 2 terms in term "
      "order";
  // The main trees 0, 1, 0 leave the second round of 2 terms half done.
  EXPECT_EQ(stage_error(three, {0, 1, 0, 2}), rounds);
  // The count fits one round here, but term 1 comes before term 0.
  EXPECT_EQ(stage_error(three, {1, 0, 2}), rounds);
  // Once the pair tree at index 2 has been seen, no main tree may follow, even if 0, 1 would make
  // a whole round.
  EXPECT_EQ(stage_error(three, {0, 1, 2, 0, 1}),
            "model format error: invalid EBM record: a Boulevard EBM's trees must be its main stage, then its pair "
            "stage");
  EXPECT_EQ(stage_error({{0}, {0, 1}, {1}}, {0}),
            "model format error: invalid EBM record: a Boulevard EBM lists its main terms before its pairs");
  // A tree naming a term past the list belongs to no stage.
  EXPECT_EQ(stage_error(three, {0, 1, 5}),
            "model format error: invalid EBM record: a Boulevard EBM's trees must be its main stage, then its pair "
            "stage");
}

// A plain EBM over 3 features: terms [0], [2], [0, 2], one tree each.
BoostedModel ebm_model() {
  // The trees of this model are replaced on the next line. The third new one splits feature 2
  // alone although its term is [0, 2]: a tree may use just part of its term's features.
  BoostedModel model = model::testing::stump_model(0, 3);
  model.set_trees({stump(0), stump(2), stump(2)});
  EbmInfo record;
  record.terms = {{0}, {2}, {0, 2}};
  record.tree_terms = {0, 1, 2};
  record.term_means = {0.5, -0.5, 0.0};
  model.ebm = record;
  return model;
}

struct Check {
  const char* name;
  // Gets the record apart from the model. The loop stores it in `model.ebm` afterwards, so a
  // change made to `m.ebm` in here would be lost.
  std::function<void(BoostedModel&, EbmInfo&)> mutate;
  std::string expected;  // empty: passes
};

TEST(EbmValidateTest, Checks) {
  const std::string scalar = "only single-output scalar tree ensembles are EBMs";
  const std::string bad_term = "must name one or two ascending features below 3";
  const Check checks[] = {
      {"valid", [](BoostedModel&, EbmInfo&) {}, ""},
      {"two_outputs",
       [](BoostedModel& m, EbmInfo&) {
         // The base score grows to three values with the output count, to keep the model's shape
         // consistent.
         m.n_outputs = 3;
         m.n_targets = 3;
         m.base_score = {0.0f, 0.0f, 0.0f};
       },
       scalar},
      {"weighted", [](BoostedModel& m, EbmInfo&) { m.tree_weights.values = {1.0f, 0.5f, 1.0f}; }, scalar},
      {"unit_weights", [](BoostedModel& m, EbmInfo&) { m.tree_weights.values = {1.0f, 1.0f, 1.0f}; }, ""},
      {"parallel_trees",
       [](BoostedModel& m, EbmInfo& r) {
         m.num_parallel_tree = 3;
         r.tree_terms = {0, 1, 2};
       },
       scalar},
      {"linear_leaves",
       [](BoostedModel& m, EbmInfo&) { m.trees_mut()[0].linear = tree::LinearLeaves{{0, 0, 0, 0}, {0, 0, 0}, {}, {}}; },
       scalar},
      {"tree_terms_count", [](BoostedModel&, EbmInfo& r) { r.tree_terms = {0, 1}; }, "2 tree terms for 3 trees"},
      {"term_means_count", [](BoostedModel&, EbmInfo& r) { r.term_means = {0.0}; }, "1 term means for 3 terms"},
      {"term_mean_nan", [](BoostedModel&, EbmInfo& r) { r.term_means[1] = std::nan(""); },
       "term means must be finite"},
      {"descending", [](BoostedModel&, EbmInfo& r) { r.terms[2] = {2, 0}; }, "term 2 " + bad_term},
      {"repeated", [](BoostedModel&, EbmInfo& r) { r.terms[2] = {1, 1}; }, "term 2 " + bad_term},
      {"triple", [](BoostedModel&, EbmInfo& r) { r.terms[2] = {0, 1, 2}; }, "term 2 " + bad_term},
      {"empty", [](BoostedModel&, EbmInfo& r) { r.terms[0] = {}; }, "term 0 " + bad_term},
      {"feature_past_end", [](BoostedModel&, EbmInfo& r) { r.terms[1] = {3}; }, "term 1 " + bad_term},
      {"term_past_end", [](BoostedModel&, EbmInfo& r) { r.tree_terms[1] = 3; }, "tree 1 names term 3 of 3"},
      {"split_outside", [](BoostedModel& m, EbmInfo&) { m.trees_mut()[0] = stump(1); },
       "tree 0 splits outside its term's features"},
      {"leaves_only", [](BoostedModel& m, EbmInfo&) { m.trees_mut()[1] = leaf(0.5f); }, ""},
      {"mixed_kinds",
       [](BoostedModel& m, EbmInfo& r) {
         // Term 2 gets two trees on feature 0, one numeric and one categorical. The fourth tree
         // needs a fourth entry in `tree_terms`, or the counts would not match.
         m.set_trees({stump(0), stump(2), stump(0), categorical_stump(0)});
         r.tree_terms = {0, 1, 2, 2};
       },
       "term 2 splits feature 0 both numerically and categorically"},
      {"kinds_per_term",
       [](BoostedModel& m, EbmInfo& r) {
         // Feature 0 numeric in term 0 and categorical in term 2 is fine.
         m.set_trees({stump(0), stump(2), categorical_stump(0)});
       },
       ""},
      {"boulevard_valid",
       [](BoostedModel&, EbmInfo& r) {
         // Touches two allowed limits: subsample may be exactly 1 and reg_lambda exactly 0.
         r.boulevard = EbmBoulevard{0.5, 1.0, 0.0};
       },
       ""},
      {"boulevard_learning_rate", [](BoostedModel&, EbmInfo& r) { r.boulevard = EbmBoulevard{0.0, 1.0, 0.0}; },
       "learning_rate must be in (0, 1]"},
      {"boulevard_subsample", [](BoostedModel&, EbmInfo& r) { r.boulevard = EbmBoulevard{1.0, std::nan(""), 0.0}; },
       "subsample must be in (0, 1]"},
      {"boulevard_reg_lambda", [](BoostedModel&, EbmInfo& r) { r.boulevard = EbmBoulevard{1.0, 1.0, -1.0}; },
       "reg_lambda must be finite and >= 0"},
      {"boulevard_objective",
       [](BoostedModel& m, EbmInfo& r) {
         r.boulevard = EbmBoulevard{};
         m.objective = model::testing::squared_error(0.5);
       },
       "a Boulevard EBM is a reg:squarederror model"},
      {"boulevard_stages",
       [](BoostedModel& m, EbmInfo& r) {
         r.boulevard = EbmBoulevard{};
         // The trees are swapped together with their terms, so tree 0 still splits feature 2 of
         // term 1 and tree 1 feature 0 of term 0. Just the order within the round is wrong.
         r.tree_terms = {1, 0, 2};
         m.set_trees({stump(2), stump(0), stump(2)});
       },
       "a Boulevard EBM stage must hold whole rounds of its 2 terms in term order"},
      // Stages are not required of a plain EBM.
      {"plain_out_of_order",
       [](BoostedModel& m, EbmInfo& r) {
         r.tree_terms = {1, 0, 2};
         m.set_trees({stump(2), stump(0), stump(2)});
       },
       ""},
  };
  for (const Check& check : checks) {
    BoostedModel model = ebm_model();
    EbmInfo record = *model.ebm;
    check.mutate(model, record);
    model.ebm = record;
    // Accepted cases go through the whole model's check, so their changes must leave the rest of
    // the model valid too. Refused ones ask the record directly, so that no other check of the
    // model can answer instead.
    if (check.expected.empty()) {
      EXPECT_NO_THROW(model.validate_structure()) << check.name;
    } else {
      EXPECT_EQ(error_text([&] { record.validate(model); }), "model format error: invalid EBM record: " + check.expected)
          << check.name;
    }
  }
}

std::optional<EbmInfo> read(std::string_view text) {
  json::Reader in(text);
  std::optional<EbmInfo> record = read_ebm_info(in);
  in.finish();
  return record;
}

TEST(EbmInfoJsonTest, ReadsAndWrites) {
  // The unknown key `extra` is ignored, a null `boulevard` means a plain EBM, and the integer -1
  // is accepted where a double is stored.
  const std::optional<EbmInfo> plain =
      read(R"({"terms": [[0], [1, 2]], "tree_terms": [0, 1, 1], "term_means": [0.5, -1], "boulevard": null,
               "extra": true})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->terms, (Terms{{0}, {1, 2}}));
  EXPECT_EQ(plain->tree_terms, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(plain->term_means, (std::vector<double>{0.5, -1.0}));
  EXPECT_FALSE(plain->boulevard);

  // Both structs can also be given as arrays, with the values in field order and no keys.
  const std::optional<EbmInfo> boulevard = read(R"([[[0]], [0], [0], [0.5, 1, 0]])");
  ASSERT_TRUE(boulevard);
  EXPECT_EQ(boulevard->boulevard, (EbmBoulevard{0.5, 1.0, 0.0}));
  EXPECT_EQ(read("null"), std::nullopt);

  const json::Json written = ebm_info_json(boulevard);
  // Pins the key order and that whole doubles keep their fraction: the 1 read above is written as
  // 1.0.
  EXPECT_EQ(written.dump(),
            R"({"terms":[[0]],"tree_terms":[0],"term_means":[0.0],)"
            R"("boulevard":{"learning_rate":0.5,"subsample":1.0,"reg_lambda":0.0}})");
  EXPECT_EQ(read(written.dump()), boulevard);
  EXPECT_EQ(read(ebm_info_json(plain).dump()), plain);
  EXPECT_TRUE(ebm_info_json(std::nullopt).is_null());
}

TEST(EbmInfoJsonTest, Refusals) {
  const auto read_error = [](std::string_view text) { return error_text([&] { read(text); }, ErrorKind::Json); };
  // A missing field shows up only when the object closes, so column 49 is the closing brace.
  EXPECT_EQ(read_error(R"({"terms": [], "tree_terms": [], "term_means": []})"),
            "missing field `boulevard` at line 1 column 49");
  EXPECT_EQ(read_error(R"({"terms": [[-1]]})"), "invalid value: integer `-1`, expected u32 at line 1 column 14");
  EXPECT_EQ(read_error(R"([[], [], []])"), "invalid length 3, expected struct EbmInfo with 4 elements at line 1 column 12");
  // Column 49 is the inner object's brace here, not the end of the text at column 50.
  EXPECT_EQ(read_error(R"([[], [], [], {"learning_rate": 1, "subsample": 1}])"),
            "missing field `reg_lambda` at line 1 column 49");
  EXPECT_EQ(read_error(R"([[], [], [], [1, 1]])"),
            "invalid length 2, expected struct EbmBoulevard with 3 elements at line 1 column 19");
  EXPECT_EQ(read_error("\"ebm\""), "invalid type: string \"ebm\", expected struct EbmInfo at line 1 column 5");
}

}  // namespace
}  // namespace lorvane::ebm
