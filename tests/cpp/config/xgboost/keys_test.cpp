/*
 * Checks that `canonical_key` maps a parameter name or one of its aliases to an entry of `KEYS`,
 * and throws for other names with a message that may suggest a close match. Aliases stop there:
 * `Flat`, tested last, records which settings were given and knows them under canonical names
 * only, so a name has to be resolved before it is looked up.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "config/xgboost/schema.h"
#include "error.h"

namespace lorvane::config::xgboost {
namespace {

TEST(CanonicalKey, ResolvesAliasesAndKeepsCanonicalKeys) {
  EXPECT_EQ(canonical_key("learning_rate"), "eta");
  EXPECT_EQ(canonical_key("min_split_loss"), "gamma");
  EXPECT_EQ(canonical_key("reg_lambda"), "lambda");
  EXPECT_EQ(canonical_key("reg_alpha"), "alpha");
  EXPECT_EQ(canonical_key("random_state"), "seed");
  EXPECT_EQ(canonical_key("n_jobs"), "nthread");
  for (std::string_view key : KEYS) {
    // The copy has its own buffer, so the pointer comparison below can tell the table's text from
    // the argument's. Returning a view of the argument would leave it dangling once the caller's
    // string is gone.
    const std::string copy(key);
    const std::string_view canonical = canonical_key(copy);
    EXPECT_EQ(canonical, key);
    // The result is the table's entry, not a view of the argument.
    EXPECT_EQ(canonical.data(), key.data());
  }
}

TEST(CanonicalKey, KeysAreUniqueSnakeCase) {
  std::set<std::string_view> seen;
  for (std::string_view key : KEYS) {
    EXPECT_TRUE(seen.insert(key).second) << key;
    for (char c : key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << key;
  }
  // The count has to be changed together with the table when a key is added or removed.
  EXPECT_EQ(seen.size(), 70u);
}

TEST(CanonicalKey, MissingBelongsToTheData) {
  try {
    // This name gets `InvalidParameter` and a hint to where it belongs, not the `UnknownName` of
    // the cases below. If nothing is thrown, `FAIL` ends the test by returning.
    canonical_key("missing");
    FAIL() << "accepted `missing`";
  } catch (const LorvaneError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(error.display(),
              "invalid parameter `missing`: belongs to the data, not the training parameters: set it when "
              "constructing the DMatrix (`DMatrix::from_dense_with_missing`)");
  }
}

// (key as passed, display text of the refusal)
struct UnknownCase {
  std::string key;
  std::string display;
};

TEST(CanonicalKey, UnknownKeysSuggestTheNearestName) {
  // The noted limits fit a third of the name's byte length: 13 bytes allow 4 edits, 8 allow 2.
  // Two-byte `et` is still matched one edit away. `max_leafs` reaches `max_leaves` with two edits,
  // f to v and an added e.
  const UnknownCase cases[] = {
      {"LEARNING_RATE", "unknown parameter `LEARNING_RATE`"},  // distance 12, threshold 4
      {"Eta", "unknown parameter `Eta` (did you mean `eta`?)"},
      {"max_dept", "unknown parameter `max_dept` (did you mean `max_depth`?)"},
      {"etaa", "unknown parameter `etaa` (did you mean `eta`?)"},
      {"et", "unknown parameter `et` (did you mean `eta`?)"},
      {"lr", "unknown parameter `lr`"},
      {"n_job", "unknown parameter `n_job` (did you mean `n_jobs`?)"},
      // Ties at the same distance go to the alphabetically first candidate.
      {"colsample_by", "unknown parameter `colsample_by` (did you mean `colsample_bynode`?)"},
      {"bagging_fraction", "unknown parameter `bagging_fraction` (did you mean `neg_bagging_fraction`?)"},
      {"updater", "unknown parameter `updater` (did you mean `updater`?)"},
      {"feature_selector", "unknown parameter `feature_selector` (did you mean `feature_selector`?)"},
      {"lambdarank_pair_method",
       "unknown parameter `lambdarank_pair_method` (did you mean `lambdarank_pair_method`?)"},
      {"max_cat_to_onehot", "unknown parameter `max_cat_to_onehot` (did you mean `max_cat_to_onehot`?)"},
      {"max_cat_threshold", "unknown parameter `max_cat_threshold` (did you mean `max_cat_threshold`?)"},
      {"max_leaf", "unknown parameter `max_leaf`"},  // distance 3, threshold 2
      {"max_leafs", "unknown parameter `max_leafs` (did you mean `max_leaves`?)"},
      {"", "unknown parameter ``"},
      {"learning-rate", "unknown parameter `learning-rate` (did you mean `learning_rate`?)"},
      {" eta", "unknown parameter ` eta` (did you mean `eta`?)"},
      // Distance counts characters: "étà" is two substitutions from "eta", and
      // its 5 UTF-8 bytes give a threshold of 1.
      {"\xC3\xA9t\xC3\xA0", "unknown parameter `\xC3\xA9t\xC3\xA0`"},
      {"\xC3\xA9ta", "unknown parameter `\xC3\xA9ta` (did you mean `eta`?)"},
  };
  for (const UnknownCase& c : cases) {
    try {
      canonical_key(c.key);
      // `ADD_FAILURE` does not return, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.key;
    } catch (const LorvaneError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::UnknownName) << c.key;
      EXPECT_EQ(error.display(), c.display);
      // The error keeps the bare name; the quotes and the suggestion belong to the display text.
      EXPECT_EQ(error.message(), c.key);
    }
  }
}

TEST(Flat, IsSetAnswersForEveryKeyAndNoOther) {
  Flat flat;
  for (std::string_view key : KEYS) EXPECT_FALSE(flat.is_set(key)) << key;
  flat.present("eta", Json(0.1));
  flat.present("base_score", Json(nullptr));
  flat.present("model_shrink_rate", Json(0));
  EXPECT_TRUE(flat.is_set("eta"));
  EXPECT_TRUE(flat.is_set("base_score"));  // given as null is given
  EXPECT_TRUE(flat.is_set("model_shrink_rate"));  // given as 0 is given
  EXPECT_FALSE(flat.is_set("gamma"));
  // An alias counts as not set even though its canonical key `eta` was given above; an unknown
  // name gets the same answer and no exception.
  EXPECT_FALSE(flat.is_set("learning_rate"));
  EXPECT_FALSE(flat.is_set("no_such_key"));
}

}  // namespace
}  // namespace lorvane::config::xgboost
