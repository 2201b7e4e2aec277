// Budget mode: the derived settings, the generalization score, the refusals
// and the stopping rules.
#include "training/budget.h"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "model/io.h"
#include "thrown.h"
#include "training/training_rows.h"

namespace lorvane::training::budget {
namespace {

using testing::matrix;
using testing::params;
using testing::train_rows;

// Across the table a larger budget gives a smaller rate and never less patience or fewer rounds.
// The limit is 1000 at budgets 0.5 and 1.0, 2239 at 2.0, and 4000 at 3.0 and 4.99.
TEST(BudgetConfig, DerivesRatePatienceAndRoundLimit) {
  const struct {
    double budget;
    double rate;
    std::size_t patience;
    std::size_t limit;
  } cases[] = {
      {0.5, 0.31622776601683794, 3, 1000}, {1.0, 0.1, 3, 1000},           {2.0, 0.02238721138568339, 10, 2239},
      {3.0, 0.005011872336272725, 18, 4000}, {4.99, 2.54976e-4, 18, 4000},
  };
  for (const auto& c : cases) {
    // The members are budget, iteration limit and stopping rounds, in that order; nullopt asks for
    // the derived value.
    const BudgetConfig config{c.budget, std::nullopt, std::nullopt};
    // The tolerance is relative because the rates span three orders of magnitude; a fixed one
    // would be too loose for the smallest.
    EXPECT_NEAR(config.learning_rate(), c.rate, c.rate * 1e-4) << c.budget;
    EXPECT_EQ(config.patience(), c.patience) << c.budget;
    EXPECT_EQ(config.effective_iteration_limit(), c.limit) << c.budget;
  }
  // An explicit setting replaces the derived one, here 10 instead of 1000. The extra parentheses
  // keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((BudgetConfig{1.0, 10, std::nullopt}.effective_iteration_limit()), 10u);
  EXPECT_EQ((BudgetConfig{1.0, std::nullopt, 7}.patience()), 7u);
}

// Both ends of the budget range are excluded. NaN needs its own case because it fails ordered
// comparisons, so a check for "too low or too high" would let it through. A limit of 0 is an
// error, not another way to leave the setting unset.
TEST(BudgetConfig, RefusesOutOfRangeSettings) {
  const struct {
    BudgetConfig config;
    const char* text;
  } cases[] = {
      {{5.0, std::nullopt, std::nullopt}, "invalid parameter `budget`: must be in (0, 5), got 5"},
      {{0.0, std::nullopt, std::nullopt}, "invalid parameter `budget`: must be in (0, 5), got 0"},
      {{-1.5, std::nullopt, std::nullopt}, "invalid parameter `budget`: must be in (0, 5), got -1.5"},
      {{std::nan(""), std::nullopt, std::nullopt}, "invalid parameter `budget`: must be in (0, 5), got NaN"},
      {{1.0, 0, std::nullopt}, "invalid parameter `iteration_limit`: must be at least 1"},
      {{1.0, 3, 0}, "invalid parameter `stopping_rounds`: must be at least 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text([&] { c.config.validate(); }), c.text);
}

// Fills just the three fields the score tests set; the rest keep their value-initialised state.
tree::builder::budget::ChildRecord record(double ratio, std::array<double, 5> folds, std::size_t rows) {
  tree::builder::budget::ChildRecord r{};
  r.ratio = ratio;
  r.fold_weights = folds;
  r.rows = rows;
  return r;
}

TEST(TreeGeneralization, WeighsRatiosByTheirFoldStability) {
  // A tree without child records scores 0 in both modes, so the weighted average must not divide
  // by an empty weight sum.
  EXPECT_EQ(tree_generalization({}, false), 0.0);
  EXPECT_EQ(tree_generalization({}, true), 0.0);
  // Equal positive fold values: stability 1, so o = r.
  const std::vector<tree::builder::budget::ChildRecord> steady{record(0.9, {2, 2, 2, 2, 2}, 10),
                                                                 record(1.2, {2, 2, 2, 2, 2}, 10)};
  // The unweighted score is the larger of the two ratios, not their mean of 1.05. Equal row counts
  // give the two records equal weights in the weighted mode below, where 0.9 is raised to 0.95 and
  // 1.2 is cut to 1.05, giving 1.0.
  EXPECT_DOUBLE_EQ(tree_generalization(steady, false), 1.2);
  // Weighted: clamped to [0.95, 1.05], then averaged with equal weights.
  EXPECT_DOUBLE_EQ(tree_generalization(steady, true), (0.95 + 1.05) / 2);
  // Mixed signs lower the stability to its floor of 0.5.
  const std::vector<tree::builder::budget::ChildRecord> unsteady{record(1.0, {1, -1, 1, -1, 1}, 4)};
  // Stability has a small say: the ratio is scaled by 0.99 + 0.01 * stability, so even the floor
  // of 0.5 only lowers 1.0 to 0.995.
  EXPECT_DOUBLE_EQ(tree_generalization(unsteady, false), (0.99 + 0.01 * 0.5) * 1.0);
}

TEST(TrainWithBudget, RefusesTunedSettingsAndUnsuitableData) {
  const data::DMatrix data = matrix(train_rows());
  std::vector<float> two_columns;
  // Labels are laid out row by row, y then -y, which makes the 256 rows a [256, 2] matrix.
  for (const float y : train_rows().y) two_columns.insert(two_columns.end(), {y, -y});
  const data::DMatrix two_column_label = matrix(train_rows()).with_label_matrix(two_columns, 2);
  const BudgetConfig config{1.0, 5, std::nullopt};
  // Each case names its own matrix, so the same default parameters can fail on the label's shape
  // while others fail on the parameters. The last case breaks both rules and pins that the
  // objective is reported first.
  const struct {
    const char* json;
    const data::DMatrix* data;
    const char* text;
  } cases[] = {
      {R"({"eta": 0.1, "max_depth": 3, "subsample": 0.5})", &data,
       "invalid parameter `budget`: budget mode derives the learning rate, tree shape, and round count itself; "
       "leave `eta`, `max_depth`, `subsample` at the default"},
      {R"({"objective": "multi:softprob", "num_class": 3})", &data,
       "invalid parameter `objective`: `multi:softprob` is not supported by budget mode (it needs a single-output "
       "objective with a pointwise loss)"},
      // The objective is served on one label column: the label's shape is at fault.
      {"{}", &two_column_label,
       "invalid labels in dataset `dtrain`: budget mode trains one output from a one-column label, got label shape "
       "[256, 2]"},
      // An objective that is refused on one column stays refused for itself.
      {R"({"objective": "reg:absoluteerror"})", &two_column_label,
       "invalid parameter `objective`: `reg:absoluteerror` is not supported by budget mode (it needs a "
       "single-output objective with a pointwise loss)"},
  };
  for (const auto& c : cases) {
    const config::TrainingParams p = params(c.json);
    EXPECT_EQ(thrown_text([&] { (void)train_with_budget(p, *c.data, config); }), c.text) << c.json;
  }
  // Thread count, bin count and base score do not compete with what the budget derives, so setting
  // them must not trigger the refusal.
  const config::TrainingParams allowed = params(R"({"nthread": 2, "max_bin": 64, "base_score": 0.5})");
  EXPECT_NO_THROW((void)train_with_budget(allowed, data, config));
  const std::vector<float> cells(20, 1.0f);
  const data::DMatrix unlabelled = data::DMatrix::from_dense_vec(cells, 10, 2);
  // Both the error kind and the text are checked. The expected text comes from the error's own
  // factory, so this test does not fix the general wording.
  EXPECT_EQ(thrown_display(ErrorKind::EmptyDataset, [&] { (void)train_with_budget(allowed, unlabelled, config); }),
            LorvaneError::empty_dataset("train_with_budget: dtrain has no labels").display());
}

TEST(TrainWithBudget, StopsAsTheRulesSay) {
  const config::TrainingParams p = params(R"({"base_score": 0.5})");
  // Constant labels: the first tree is a single leaf.
  std::vector<float> cells(400);
  // Features take values 0 to 36, so there are thresholds to try. With labels equal to the base
  // score of 0.5 the residuals are zero, and the missing split comes from the labels, not from
  // constant columns.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i % 37);
  const data::DMatrix constant =
      data::DMatrix::from_dense_vec(cells, 200, 2).with_label_matrix(std::vector<float>(200, 0.5f), 1);
  const BudgetResult flat = train_with_budget(p, constant, BudgetConfig{1.0, std::nullopt, std::nullopt});
  // The single-leaf tree that ends training stays in the model, so the count is 1, not 0.
  EXPECT_EQ(flat.model.num_trees(), 1u);
  EXPECT_EQ(flat.stop_reason, BudgetStop::NoSplit);

  const data::DMatrix data = matrix(train_rows());
  const BudgetResult capped = train_with_budget(p, data, BudgetConfig{2.0, 7, std::nullopt});
  // Seven is an upper bound, as another rule may stop training sooner.
  EXPECT_LE(capped.model.num_trees(), 7u);
  EXPECT_DOUBLE_EQ(capped.learning_rate, (BudgetConfig{2.0, 7, std::nullopt}.learning_rate()));
  // The learning rate is not carried in the tree weights, which stay at 1.
  for (std::size_t t = 0; t < capped.model.num_trees(); ++t) EXPECT_EQ(capped.model.tree_weights.weight(t), 1.0f);
}

TEST(TrainWithBudget, DoesNotDependOnTheThreadCount) {
  // Leaves above 4,096 rows take the parallel paths of the builder.
  const data::DMatrix data = matrix(testing::make_rows(11, 12000));
  const BudgetConfig config{1.5, 12, std::nullopt};
  const BudgetResult one = train_with_budget(params(R"({"nthread": 1})"), data, config);
  const BudgetResult eight = train_with_budget(params(R"({"nthread": 8})"), data, config);
  // Must be fatal, because the loop below indexes both models with one count.
  ASSERT_EQ(one.model.num_trees(), eight.model.num_trees());
  // Guards against a trivial pass in which both runs stop after one tree.
  EXPECT_GT(one.model.num_trees(), 1u);
  for (std::size_t t = 0; t < one.model.num_trees(); ++t)
    EXPECT_EQ(one.model.trees()[t].nodes, eight.model.trees()[t].nodes);
}

}  // namespace
}  // namespace lorvane::training::budget
