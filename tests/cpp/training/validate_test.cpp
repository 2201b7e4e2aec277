// Request validation: each rule's message, in the order the rules run.
#include "training/validate.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Checks the guards around training: the request before it starts, the gradients, and the finished
// model. Request tests go through a helper that returns the error's display text, or "no error",
// so one string comparison covers both refusal and acceptance. The loss is built inside the
// guarded call, so a LorvaneError raised there is reported as text too. Tests mostly start from a
// small well-formed matrix and change one property, which keeps other rules from firing first.
std::string check(const config::TrainingParams& p, const data::DMatrix& dtrain, std::span<const EvalSet> evals = {},
                  std::size_t early_stopping_rounds = 0) {
  return error_text([&] {
    const objective::LossPtr loss = p.loss(dtrain.n_targets());
    validate_request(RequestView{p, dtrain, evals, early_stopping_rounds}, *loss);
  });
}

// Builds a matrix with no missing cells and labels alternating 0, 1, 0, 1, which suit both
// regression and binary objectives. Tests replace the labels or attach margins, weights or groups
// by chaining on the returned temporary.
data::DMatrix small(std::size_t rows = 10, std::size_t features = 5) {
  std::vector<float> x(rows * features);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7);
  std::vector<float> y(rows);
  for (std::size_t r = 0; r < rows; ++r) y[r] = static_cast<float>(r % 2);
  return data::DMatrix::from_dense_with_missing(x, rows, features, NAN).with_label_matrix(y, 1);
}

TEST(ValidateRequest, EarlyStoppingNeedsAnEvaluationSet) {
  EXPECT_EQ(check(params("{}"), small(), {}, 3),
            "invalid parameter `early_stopping_rounds`: requires at least one evaluation dataset");
}

TEST(ValidateRequest, EvaluationSetShapes) {
  const data::DMatrix dtrain = small();
  const data::DMatrix narrow = small(4, 4);
  // An EvalSet holds a pointer to its matrix, so the matrix must be a named object that outlives
  // the check.
  const EvalSet narrow_set[] = {{&narrow, "narrow"}};
  EXPECT_EQ(check(params("{}"), dtrain, narrow_set),
            "dimension mismatch: dataset feature count (expected 5, got 4)");

  // The 20 cells form 4 rows of 5 features, matching the training width, so the feature count rule
  // passes and the missing labels are what gets reported.
  const data::DMatrix unlabelled = data::DMatrix::from_dense_with_missing(std::vector<float>(20, 1.0f), 4, 5, NAN);
  const EvalSet unlabelled_set[] = {{&unlabelled, "holdout"}};
  EXPECT_EQ(check(params("{}"), dtrain, unlabelled_set),
            "invalid labels in dataset `holdout`: missing; the objective needs labels");
}

TEST(ValidateRequest, BaseMarginLengths) {
  const config::TrainingParams p = params(R"({"objective": "multi:softprob", "num_class": 3})");
  std::vector<float> y(10);
  for (std::size_t r = 0; r < 10; ++r) y[r] = static_cast<float>(r % 3);
  auto with_margins = [&](std::size_t length) {
    return small().with_label_matrix(y, 1).with_base_margin(std::vector<float>(length, 0.0f));
  };
  // With 10 rows and 3 outputs, a margin may hold one value per row (10) or one per row and output
  // (30). A length of 20 is neither, and the message names the full size.
  EXPECT_EQ(check(p, with_margins(10)), "no error");
  EXPECT_EQ(check(p, with_margins(30)), "no error");
  EXPECT_EQ(check(p, with_margins(20)), "dimension mismatch: base_margin length (expected 30, got 20)");
}

TEST(ValidateRequest, BaggingRules) {
  const config::TrainingParams by_query =
      params(R"({"objective": "rank:ndcg", "bagging_by_query": true, "subsample": 0.5})");
  EXPECT_EQ(check(by_query, small()),
            "invalid group_sizes: `bagging_by_query` requires query group sizes on the training dataset");
  // The two groups add up to the 10 training rows.
  const std::size_t sizes[] = {5, 5};
  EXPECT_EQ(check(by_query, small().with_group_sizes(sizes)), "no error");

  const config::TrainingParams balanced = params(R"({"objective": "binary:logistic", "pos_bagging_fraction": 0.5})");
  EXPECT_EQ(check(balanced, small()), "no error");
  std::vector<float> halves(10, 0.5f);
  EXPECT_EQ(check(balanced, small().with_label_matrix(halves, 1)),
            "invalid labels: balanced bagging requires labels exactly 0 or 1");
  // Labels that are all 0 still pass: the rule looks at each value, not at whether both classes
  // occur.
  EXPECT_EQ(check(balanced, small().with_label_matrix(std::vector<float>(10, 0.0f), 1)), "no error");
}

TEST(ValidateRequest, Constraints) {
  // Five features allow indices 0 to 4, so 0 is accepted and 7 is the index named.
  EXPECT_EQ(check(params(R"({"interaction_constraints": [[0, 7]]})"), small()),
            "feature index 7 out of bounds (num_features = 5)");
  // Six entries for five features; the rule is about the length of the list.
  EXPECT_EQ(check(params(R"({"monotone_constraints": [1, 0, 0, 0, 0, 1]})"), small()),
            "invalid parameter `monotone_constraints`: contains more entries than the training matrix has features");
}

TEST(ValidateRequest, BoosterRestrictions) {
  const data::DMatrix dtrain = small();
  const EvalSet evals[] = {{&dtrain, "train"}};
  // Early stopping is off here, so the evaluation set alone triggers the refusal, although the
  // message names `early_stopping_rounds`.
  EXPECT_EQ(check(params(R"({"booster": "ebm"})"), dtrain, evals, 0),
            "invalid parameter `early_stopping_rounds`: `booster = ebm`: eval sets and early stopping are not "
            "supported; evaluate the trained model");
  // A single row with weight 2 among ones is enough to be refused.
  const std::vector<float> weights{1, 1, 1, 1, 2, 1, 1, 1, 1, 1};
  EXPECT_EQ(check(params(R"({"booster": "boulevard"})"), small().with_weights(weights)),
            "invalid weights: `booster = boulevard`: row weights other than 1 are not supported");
  // Uniform weights of 1 are refused as well, so their presence counts, not their values. The
  // all-zero base margin below is treated the same way.
  const std::vector<float> feature_weights(5, 1.0f);
  EXPECT_EQ(check(params(R"({"booster": "gblinear"})"), small().with_feature_weights(feature_weights)),
            "invalid feature_weights: gblinear does not sample columns");
  EXPECT_EQ(check(params(R"({"model_shrink_rate": 0.1})"), small().with_base_margin(std::vector<float>(10, 0.0f))),
            "invalid base_margin in dataset `dtrain`: model shrinkage (`model_shrink_rate`) is not supported with a "
            "`base_margin`");
}

TEST(ValidateRequest, MissingTrainingLabels) {
  const data::DMatrix unlabelled = data::DMatrix::from_dense_with_missing(std::vector<float>(20, 1.0f), 4, 5, NAN);
  // Missing labels on the training matrix give a different error from missing labels on an
  // evaluation set, which names the dataset.
  EXPECT_EQ(check(params("{}"), unlabelled), "empty dataset: train: dtrain has no labels");
}

TEST(ValidateTrainingData, NeedsNoEvaluationSets) {
  // This entry point takes only parameters and a matrix; a plain valid pair must pass.
  EXPECT_EQ(error_text([] { validate_training_data(params(R"({"max_depth": 2})"), small()); }), "no error");
}

TEST(ValidateTrainedModel, WrapsTheStructuralFault) {
  model::BoostedModel model(model::ModelObjective::named("reg:squarederror"));
  model.base_score = {0.5f, 0.5f};  // one intercept too many for one output
  model.n_features = 5;
  const std::string text = error_text([&] { validate_trained_model(model); });
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // wrapped detail free.
  EXPECT_EQ(text.rfind("model format error: training produced an invalid model: ", 0), 0u) << text;
}

// The first non-finite cell is named whatever its place: the head, the ends
// and the middle of a block of pairs, a chunk's last pair, the next chunk's
// first, the ragged tail, and either half of the pair. Earlier offending cells
// win over later ones in other blocks and chunks.
TEST(CheckGradients, NamesTheFirstNonFiniteCell) {
  // This loss has one output, so a pair's index is also its row and the output named is 0.
  const objective::LossPtr loss = params(R"({"objective": "reg:squarederror"})").loss(1);
  constexpr std::size_t kPairs = 65536 + 70;
  std::vector<objective::GradPair> clean(kPairs);
  // Gradients run from 0.5 down to about -0.5, so the accepted baseline holds both signs.
  for (std::size_t i = 0; i < kPairs; ++i) clean[i] = {0.5f - 0.001f * static_cast<float>(i % 1000), 1.0f};
  EXPECT_EQ(error_text([&] { check_gradients(*loss, clean); }), "no error");
  struct Case {
    std::vector<std::size_t> at;  // cells made bad; the first is named
    bool hessian;
    float value;
  };
  // Some cases list the later cell first: {31, 30} must name row 30, and {kPairs - 3, 9000} must
  // name row 9000 although the other bad cell is near the end.
  const Case cases[] = {
      {{0}, false, INFINITY},         {{15}, true, NAN},          {{16}, false, -INFINITY},
      {{17, 40000}, true, INFINITY},  {{31, 30}, false, NAN},     {{65535, 65536}, true, NAN},
      {{65536}, false, INFINITY},     {{kPairs - 1}, true, -INFINITY}, {{kPairs - 3, 9000}, false, NAN},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps bad cells from carrying over into the next.
    std::vector<objective::GradPair> pairs = clean;
    for (const std::size_t i : c.at) (c.hessian ? pairs[i].hess : pairs[i].grad) = c.value;
    const std::size_t first = *std::min_element(c.at.begin(), c.at.end());
    const std::string text = error_text([&] { check_gradients(*loss, pairs); });
    // The comma after the row number stops row 30 from matching a longer number such as 300.
    EXPECT_NE(text.find("not finite at row " + std::to_string(first) + ", output 0 "), std::string::npos)
        << c.at.front() << ": " << text;
  }
}

}  // namespace
}  // namespace lorvane::training
