/*
 * Checks the whole path from LightGBM text to a BoostedModel, and the mapping of objective lines
 * on its own. Texts come from the fixture's model_text, mostly with small edits to single fields,
 * and a refusal is compared by its full message. Several cases break two things at once to pin
 * down which fault is reported, since parsing, conversion and validation find faults at different
 * stages. The edits search for literal fixture lines, so a change to the fixture's wording or
 * field order can break them.
 */
#include "model/lightgbm/import.h"

#include <gtest/gtest.h>

#include "model/lightgbm/lightgbm_fixture.h"
#include "model/lightgbm/objective.h"
#include "model/model_fixture.h"

namespace lorvane::model::lightgbm {
namespace {

using model::testing::error_text;
using testing::model_text;
using testing::stump_fields;

const std::string kPrefix = "model format error: LightGBM model: ";

std::string import_error(const std::string& text) { return error_text([&] { import_lightgbm_text(text); }); }

TEST(LightgbmImport, Assembly) {
  // The fixture's `max_feature_idx=2` gives 3 features, numbered 0 to 2, so splits on features 0
  // and 1 are both valid.
  const BoostedModel model = import_lightgbm_text(model_text({stump_fields(), stump_fields("1")}));
  EXPECT_EQ(model.num_trees(), 2u);
  EXPECT_EQ(model.n_features, 3u);
  EXPECT_EQ(model.base_score, std::vector<float>{0.0f});
  EXPECT_EQ(model.objective.name(), "reg:squarederror");

  // Three classes take one tree each per round, so 30 trees make 10 rounds; the 31st tree added
  // below starts a round that is never filled.
  std::vector<std::string> trees(30, stump_fields());
  const BoostedModel classes = import_lightgbm_text(model_text(trees, "", "multiclass num_class:3", 3));
  EXPECT_EQ(classes.num_boost_rounds(), 10u);
  EXPECT_EQ(classes.num_class, 3u);
  EXPECT_EQ(classes.base_score, (std::vector<float>{0, 0, 0}));
  trees.push_back(stump_fields());
  EXPECT_EQ(import_error(model_text(trees, "", "multiclass num_class:3", 3)),
            kPrefix + "31 trees do not fill whole iterations of 3");

  // Trees convert in parallel chunks; the first broken one in order is named.
  std::vector<std::string> many(120, stump_fields());
  // Tree 97 is broken as well, and its chunk may finish first; the message still has to name tree
  // 33, so that the result does not depend on thread timing.
  many[97] = stump_fields("9");
  many[33] = stump_fields("7");
  EXPECT_EQ(import_error(model_text(many)), kPrefix + "tree 33: node 0: split feature 7 is out of range");
}

TEST(LightgbmImport, FirstBrokenTreeInFileOrderIsNamed) {
  // Each case breaks two trees; the earlier is named, whatever broke in either:
  // a field the conversion refuses, a node the validation refuses, a repeated
  // key, a span that differs from `tree_sizes`. An edit is made before the
  // sizes are recorded (the sizes agree) or after (they do not).
  struct Edit {
    std::size_t tree;
    std::string from, to;
    bool sized;
  };
  // Serves as the expected size of a block: the indices 0 to 5 have one digit each, so unedited
  // trees are equally long.
  const std::string block = "Tree=0\n" + stump_fields() + "\n\n";
  // Converts, but a child points back at the root (an empty `from` replaces the tree).
  const std::string looped = "num_leaves=3\nnum_cat=0\nsplit_feature=0 0\nthreshold=1 2\nleft_child=1 0\n"
                             "right_child=-1 -2\nleaf_value=1 2 3\n";
  // Shortening `leaf_value=-1.5 2.25` to `leaf_value=-1.5` drops ` 2.25`, which is 5 bytes, after
  // the size was recorded.
  const std::string short_span = std::to_string(block.size() - 5) + " bytes but `tree_sizes` records " +
                                 std::to_string(block.size());
  // The cases pair faults from different stages in both orders. In the last one the repeated key
  // in tree 4 is a parsing fault, yet tree 3 is named although its bad feature shows up only in
  // conversion. The repeated `leaf_value` in tree 2 also changes the span, and the key is reported
  // rather than the size.
  const struct {
    std::vector<Edit> edits;
    std::string message;
  } cases[] = {
      {{{1, "decision_type=8", "decision_type=16", true}, {5, "leaf_value=-1.5 2.25", "leaf_value=-1.5", false}},
       kPrefix + "tree 1: node 0: unknown decision_type 16"},
      {{{5, "decision_type=8", "decision_type=16", true}, {1, "leaf_value=-1.5 2.25", "leaf_value=-1.5", false}},
       kPrefix + "tree 1 spans " + short_span},
      {{{2, "", looped, true}, {4, "split_feature=0", "split_feature=7", true}},
       "model format error: tree 2 contains invalid nodes"},
      {{{0, "split_feature=0", "split_feature=7", true}, {3, "", looped, true}},
       kPrefix + "tree 0: node 0: split feature 7 is out of range"},
      {{{2, "shrinkage=1", "shrinkage=1\nleaf_value=4 4", false}, {4, "decision_type=8", "decision_type=16", true}},
       kPrefix + "tree 2: duplicate key `leaf_value`"},
      {{{4, "shrinkage=1", "shrinkage=1\nnum_leaves=2", true}, {3, "split_feature=0", "split_feature=7", true}},
       kPrefix + "tree 3: node 0: split feature 7 is out of range"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trees(6, stump_fields());
    const auto apply = [&](bool sized) {
      for (const Edit& edit : c.edits) {
        if (edit.sized != sized) continue;
        std::string& fields = trees[edit.tree];
        if (edit.from.empty()) {
          fields = edit.to;
        } else {
          // The `from` text has to occur in the tree: if find returned npos, replace would throw
          // std::out_of_range.
          fields.replace(fields.find(edit.from), edit.from.size(), edit.to);
        }
      }
    };
    // The order matters: edits marked sized go in first, then the sizes are taken, then the
    // remaining edits make their trees disagree with the record.
    apply(true);
    std::string sizes = "tree_sizes=";
    for (std::size_t i = 0; i < trees.size(); ++i) {
      // Has to spell a block just as model_text does, from the `Tree=` line to both trailing
      // newlines; otherwise even untouched trees would fail the size check.
      sizes += (i ? " " : "") + std::to_string(("Tree=" + std::to_string(i) + "\n" + trees[i] + "\n\n").size());
    }
    apply(false);
    EXPECT_EQ(import_error(model_text(trees, sizes + "\n")), c.message) << c.message;
  }
}

TEST(LightgbmImport, HeaderMessages) {
  const std::string tree = stump_fields();
  std::string text = model_text({tree});
  // Swaps the first occurrence in a fresh copy of the one-tree model, so the cases do not affect
  // one another.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string edited = text;
    edited.replace(edited.find(from), from.size(), to);
    return import_error(edited);
  };
  EXPECT_EQ(replaced("max_feature_idx=2", "max_feature_idx=3"),
            kPrefix + "`feature_names` lists 3 features, `max_feature_idx` implies 4");
  EXPECT_EQ(replaced("label_index=0", "label_index=x"), kPrefix + "invalid `label_index` value `x`");
  // A label index of -1 is accepted. The offset found in `text` fits the new string because both
  // are built from the same tree; 13 is the length of `label_index=0`.
  EXPECT_NO_THROW(import_lightgbm_text(model_text({tree}).replace(text.find("label_index=0"), 13, "label_index=-1")));
  EXPECT_EQ(replaced("num_tree_per_iteration=1", "num_tree_per_iteration=2"),
            kPrefix + "1 trees do not hold one whole iteration of 2 trees");
  EXPECT_EQ(replaced("feature_names=a b c\n", "feature_names=a b c\naverage_output=\n"),
            kPrefix + "`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages "
                      "their trees in predictions but sums them in raw scores and SHAP values, which no single margin "
                      "can express");
  // Two trees fill one iteration of 2, so the whole-iteration check passes and the objective's
  // single output is what conflicts.
  EXPECT_EQ(import_error(model_text({tree, tree}, "", "regression", 1).replace(text.find("num_tree_per_iteration=1"),
                                                                            24, "num_tree_per_iteration=2")),
            kPrefix + "`num_tree_per_iteration` 2 does not match the 1 outputs of objective `regression`");
  EXPECT_EQ(replaced("Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0", "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=7"),
            kPrefix + "tree 0: node 0: split feature 7 is out of range");
  // The objective value is quoted with at most 64 of its bytes.
  const std::string padded = "multiclass num_class:" + std::string(80, '0') + "3";
  std::string mismatch = model_text({tree, tree, tree, tree}, "", padded, 3);
  mismatch.replace(mismatch.find("num_tree_per_iteration=3"), 24, "num_tree_per_iteration=2");
  EXPECT_EQ(import_error(mismatch), kPrefix + "`num_tree_per_iteration` 2 does not match the 3 outputs of objective `" +
                                        padded.substr(0, 64) + "`");
  // A tree whose child points back at the root fails the model validation.
  EXPECT_EQ(error_text([&] {
              import_lightgbm_text(model_text({"num_leaves=3\nnum_cat=0\nsplit_feature=0 0\nthreshold=1 2\n"
                                               "left_child=1 0\nright_child=-1 -2\nleaf_value=1 2 3"}));
            }).rfind("model format error: ", 0),
            0u);
}

TEST(LightgbmObjective, Mapping) {
  const FieldMap parameters = {{"poisson_max_delta_step", "0.5"}, {"alpha", "1.5"}};
  const FieldMap none;
  // With no parameters given, the empty map is used, so a case that omits them exercises the
  // defaults.
  const auto mapped = [&](std::string_view line, std::uint64_t classes = 1, const FieldMap* params = nullptr) {
    return map_objective(line, classes, params ? *params : none);
  };
  EXPECT_EQ(mapped("regression").objective.name(), "reg:squarederror");
  // Both multiclass forms have three columns, but softmax counts them as outputs of one objective,
  // whereas one-versus-all becomes a logistic objective with three targets.
  const MappedObjective multi = mapped("multiclass num_class:3", 3);
  EXPECT_EQ(multi.objective.name(), "multi:softprob");
  EXPECT_EQ(multi.n_outputs, 3u);
  const MappedObjective ova = mapped("multiclassova num_class:3 sigmoid:1", 3);
  EXPECT_EQ(ova.objective.name(), "binary:logistic");
  EXPECT_EQ(ova.n_targets, 3u);
  EXPECT_EQ(mapped("binary sigmoid:1.0").objective.name(), "binary:logistic");
  // The step comes from the parameters block, not from the objective line; without it the default
  // 0.7 applies.
  EXPECT_EQ(mapped("poisson", 1, &parameters).max_delta_step, 0.5);
  EXPECT_EQ(mapped("poisson").max_delta_step, 0.7);

  // A refusal quotes the line as given, and an unknown option is named by its key, so `sigmoid:1`
  // appears as `sigmoid`. For `binary` the sigmoid has to be present and equal to 1, since the
  // logistic objective has no scale to carry another value.
  const struct {
    std::optional<std::string_view> line;
    std::uint64_t classes;
    std::string message;
  } refusals[] = {
      {std::nullopt, 1,
       "the model has no objective (trained with a custom objective); lorvane cannot tell its prediction transform"},
      {"regression", 3, "objective `regression` with `num_class` 3"},
      {"multiclass num_class:3", 4, "objective `multiclass num_class:3` does not match `num_class` 4"},
      {"binary sigmoid:2", 1,
       "objective `binary sigmoid:2`: `sigmoid` 2 scales the logistic transform, which lorvane's logistic objectives "
       "fix at 1"},
      {"binary", 1, "objective `binary` has no `sigmoid`"},
      {"regression sqrt", 1,
       "objective `regression sqrt` uses `reg_sqrt`, whose transform `sign(x) * x^2` no lorvane objective applies"},
      {"regression foo", 1, "objective `regression foo` has an unknown option `foo`"},
      {"regression sigmoid:1", 1, "objective `regression sigmoid:1` has an unknown option `sigmoid`"},
      {"cross_entropy_lambda", 1,
       "objective `cross_entropy_lambda` predicts `log(1 + exp(x))`, a transform no lorvane objective applies"},
      {"custom", 1, "unsupported objective `custom`"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(error_text([&] { map_objective(c.line, c.classes, none); }), kPrefix + c.message);
  // The value 1.5 parses as a number but is refused for `quantile`, while the `x` given to `huber`
  // below already fails as a number.
  EXPECT_EQ(error_text([&] { mapped("quantile", 1, &parameters); }).rfind(kPrefix + "objective `quantile`: ", 0), 0u);
  const FieldMap bad = {{"alpha", "x"}};
  EXPECT_EQ(error_text([&] { mapped("huber", 1, &bad); }), kPrefix + "invalid parameter `alpha` value `x`");
}

}  // namespace
}  // namespace lorvane::model::lightgbm
