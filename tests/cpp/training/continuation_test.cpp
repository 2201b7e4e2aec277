// Continued training and leaf refresh (`process_type` update).
#include "training/continuation.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.h"
#include "training/api.h"
#include "training/refresh.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Trains on the shared rows, so models made here have the same five features as the default
// continuation matrix.
model::BoostedModel trained(const char* json, std::size_t rounds) {
  return train(params(json), matrix(train_rows()), rounds);
}

// Continues training from `init` and returns the error text, or "no error" when training succeeds.
// A null `data` selects the shared rows; a test passes its own matrix when the data itself is what
// should be refused.
std::string continue_with(const char* json, const model::BoostedModel& init, std::size_t rounds,
                          const data::DMatrix* data = nullptr) {
  const data::DMatrix dtrain = matrix(train_rows());
  const config::TrainingParams p = params(json);
  return error_text([&] {
    Trainer{.params = p, .dtrain = data ? *data : dtrain, .num_boost_round = rounds, .init_model = &init}.train();
  });
}

// Each call changes one setting against a model that is otherwise compatible, so the message shows
// which rule fired. The booster rule is tried in both directions, and the objective and
// parallel-tree rules compare with what the model stores.
TEST(Continuation, Rules) {
  const model::BoostedModel trees = trained(R"({"max_depth": 2})", 10);
  const model::BoostedModel linear = trained(R"({"booster": "gblinear"})", 2);
  EXPECT_EQ(continue_with(R"({"booster": "gblinear"})", trees, 1),
            "incompatible model for `booster`: a tree model cannot be trained further with booster=gblinear");
  EXPECT_EQ(continue_with(R"({"max_depth": 2})", linear, 1),
            "incompatible model for `booster`: a gblinear model can only be trained further with booster=gblinear");
  EXPECT_EQ(continue_with(R"({"objective": "reg:pseudohubererror"})", trees, 1),
            "incompatible model for `objective`: `reg:pseudohubererror` does not match the model's objective "
            "`reg:squarederror`");
  EXPECT_EQ(continue_with(R"({"num_parallel_tree": 2})", trees, 1),
            "incompatible model for `num_parallel_tree`: 2 does not match the model's num_parallel_tree 1");
  EXPECT_EQ(continue_with(R"({"model_shrink_rate": 0.1})", trees, 1),
            "invalid parameter `model_shrink_rate`: model shrinkage is not supported with continued training");
  const Rows narrow_rows = make_rows(5, 20);
  std::vector<float> four(narrow_rows.n * 4);
  // Copies the first four columns of each wider row. Labels are kept, so the feature count is the
  // mismatch that gets reported, 4 against the model's 5.
  for (std::size_t r = 0; r < narrow_rows.n; ++r)
    for (std::size_t f = 0; f < 4; ++f) four[r * 4 + f] = narrow_rows.x[r * kFeatures + f];
  const data::DMatrix narrow =
      data::DMatrix::from_dense_with_missing(four, narrow_rows.n, 4, NAN).with_label_matrix(narrow_rows.y, 1);
  EXPECT_EQ(continue_with(R"({"max_depth": 2})", trees, 1, &narrow),
            "dimension mismatch: continued-training feature count (expected 5, got 4)");
}

// The marking a continuation may use is the one the model's splits show: a
// feature split by category must stay categorical, one split by threshold must
// stay numeric, and the first feature that breaks either is named with its side.
TEST(Continuation, RefusesAnotherCategoricalMarking) {
  using Types = std::vector<std::uint8_t>;
  // In these vectors 1 marks a categorical column and 0 a numeric one, with one entry per feature.
  const auto marked = [](const Types& types) { return matrix(train_rows()).with_feature_types(types); };
  // Trains ten rounds under one marking, then continues for two under another. Only the marking
  // differs between the matrices, so an error can be traced to it.
  const auto continued = [&](const Types& trained_types, const Types& continued_types, const char* json,
                             const char* continue_json) {
    const data::DMatrix first = marked(trained_types);
    const model::BoostedModel init = train(params(json), first, 10);
    const data::DMatrix second = marked(continued_types);
    // A null `continue_json` reuses the training parameters; the refresh case needs its own to
    // switch the process type.
    return continue_with(continue_json ? continue_json : json, init, 2, &second);
  };
  // The two messages name opposite sides: this one is for a column the model split by category but
  // the matrix calls numeric, the next for the reverse.
  const std::string model_side =
      "incompatible model for `init_model`: feature {} is categorical in the model (it has categorical splits) but "
      "not in the training matrix; mark the same categorical columns as in training";
  const std::string matrix_side =
      "incompatible model for `init_model`: feature {} is categorical in the training matrix but not in the model "
      "(it has numeric splits); mark the same categorical columns as in training";
  const auto named = [](const std::string& pattern, int feature) { return format(pattern, feature); };
  // Depth decides which features the model has splits on, and so which markings can clash.
  // Dropping the mark on feature 3 is refused at depth 3 but accepted at depth 2, where no split
  // uses it.
  const struct {
    Types trained;
    Types continued;
    const char* json;
    std::string error;
    const char* continue_json = nullptr;  // when it differs from `json`
  } cases[] = {
      {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, R"({"max_depth": 2})", named(model_side, 0)},
      {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, R"({"max_depth": 2})", named(matrix_side, 0)},
      {{1, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, R"({"max_depth": 3})", named(model_side, 3)},
      // Feature 0 differs one way and feature 3 the other: the lower is named.
      {{0, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, R"({"max_depth": 3})", named(matrix_side, 0)},
      {{1, 0, 0, 1, 0}, {1, 0, 0, 1, 0}, R"({"max_depth": 3})", "no error"},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, R"({"max_depth": 3})", "no error"},
      // Trees of depth 2 never split feature 3, so the model holds no marking for it.
      {{0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, R"({"max_depth": 2})", "no error"},
      {{1, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, R"({"max_depth": 2})", "no error"},
      // A refresh keeps the model's splits and is held to the same rule.
      {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, R"({"max_depth": 2})", named(model_side, 0),
       R"({"max_depth": 2, "process_type": "update"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(continued(c.trained, c.continued, c.json, c.continue_json), c.error) << c.json;
}

// With zero rounds there are no trees to compare with, so three parallel trees are accepted here,
// although a model with trees refuses a different number.
TEST(Continuation, AModelWithoutTreesSkipsTheTreeRules) {
  const model::BoostedModel empty = trained(R"({"max_depth": 2})", 0);
  EXPECT_EQ(continue_with(R"({"num_parallel_tree": 3})", empty, 1), "no error");
}

TEST(Continuation, TakesTheNewObjectiveParameters) {
  std::vector<float> positive(train_rows().n);
  // Labels run from 1 to 5 because Tweedie regression cannot take negative targets, which the
  // shared labels are not guaranteed to avoid.
  for (std::size_t r = 0; r < positive.size(); ++r) positive[r] = 1.0f + static_cast<float>(r % 5);
  const data::DMatrix dtrain = matrix(train_rows()).with_label_matrix(positive, 1);
  const model::BoostedModel first =
      train(params(R"({"objective": "reg:tweedie", "tweedie_variance_power": 1.2})"), dtrain, 2);
  // Same objective name with another variance power: this is not a mismatch, and the continued
  // model must report the new 1.7, not the 1.2 it started with.
  const model::BoostedModel continued =
      Trainer{.params = params(R"({"objective": "reg:tweedie", "tweedie_variance_power": 1.7})"),
              .dtrain = dtrain,
              .num_boost_round = 1,
              .init_model = &first}
          .train()
          .model;
  // Fatal on purpose, since the next line dereferences the pointer.
  ASSERT_NE(continued.objective.builtin(), nullptr);
  EXPECT_EQ(continued.objective.builtin()->tweedie().power(), 1.7);
  // Two trees from the first model plus one new round: continuing appends to the earlier trees.
  EXPECT_EQ(continued.num_trees(), 3u);
}

TEST(CheckUpdate, Rules) {
  const model::BoostedModel model = trained(R"({"max_depth": 2})", 10);
  EXPECT_EQ(continue_with(R"({"process_type": "update", "subsample": 0.8})", model, 1),
            "invalid parameter `process_type`: `update` keeps the existing splits and refreshes them from every row, "
            "so it applies no sampling, growth, or split-search options; leave `subsample` at the default");
  // Choosing a grow policy is accepted in update mode, unlike the sampling option above.
  EXPECT_EQ(continue_with(R"({"process_type": "update", "grow_policy": "lossguide"})", model, 1), "no error");
  // An update reworks existing iterations and cannot add any, so the model's round count is the
  // upper limit. Eleven fails against ten, and the next check shows that exactly ten is allowed.
  EXPECT_EQ(continue_with(R"({"process_type": "update"})", model, 11),
            "incompatible model for `num_boost_round`: 11 exceeds the 10 iterations `process_type=update` can refresh");
  EXPECT_EQ(continue_with(R"({"process_type": "update"})", model, 10), "no error");
  EXPECT_EQ(continue_with(R"({"process_type": "update", "booster": "dart"})", model, 1),
            "invalid parameter `process_type`: `update` refreshes gbtree models only (booster=gbtree)");
}

TEST(Refresh, RecomputesStatisticsAndLeaves) {
  const data::DMatrix dtrain = matrix(train_rows());
  // Half of the rows are sampled for each tree, so the stored hessian sums cover a bag. That gives
  // the refresh, which uses every row, something visible to change.
  const model::BoostedModel model = trained(R"({"max_depth": 3, "num_parallel_tree": 2, "subsample": 0.5})", 10);
  // Captures the model and matrix by reference, so both refreshes below start from the same
  // unmodified trees.
  auto refreshed = [&](const char* json, std::size_t rounds) {
    return Trainer{.params = params(json), .dtrain = dtrain, .num_boost_round = rounds, .init_model = &model}
        .train()
        .model;
  };
  // With refresh_leaf off, node statistics are renewed but predictions must stay put. The result
  // holds just the three refreshed rounds, not all ten.
  const model::BoostedModel kept =
      refreshed(R"({"max_depth": 3, "num_parallel_tree": 2, "process_type": "update", "refresh_leaf": false})", 3);
  ASSERT_EQ(kept.num_trees(), 6u);  // three rounds of two parallel trees
  bool statistics_changed = false;
  for (std::size_t t = 0; t < 6; ++t) {
    const tree::RegTree& before = model.trees()[t];
    const tree::RegTree& after = kept.trees()[t];
    // The splits are kept, so node i is the same node in both trees; the size check protects the
    // paired indexing below.
    ASSERT_EQ(before.nodes.size(), after.nodes.size());
    for (std::size_t i = 0; i < before.nodes.size(); ++i) {
      if (before.nodes[i].is_leaf()) {
        EXPECT_EQ(before.nodes[i].leaf_value, after.nodes[i].leaf_value);
      }
      // One changed node is enough, because a node's sum may come out equal by chance.
      statistics_changed |= before.nodes[i].sum_hess != after.nodes[i].sum_hess;
    }
  }
  EXPECT_TRUE(statistics_changed);  // every row now counts, not the bag

  // With refresh_leaf, round 0's leaves are eta ÷ P times the Newton step of
  // the initial margins; the root's sum_hess counts every row.
  const model::BoostedModel renewed =
      refreshed(R"({"max_depth": 3, "num_parallel_tree": 2, "eta": 0.3, "process_type": "update"})", 1);
  const tree::RegTree& first = renewed.trees()[0];
  // Squared error has a hessian of 1 per row, so the root's sum equals the row count, where the
  // bagged tree held fewer.
  EXPECT_EQ(first.nodes[0].sum_hess, static_cast<float>(dtrain.n_rows()));
  // Feeding pairs of gradient 1 and hessian 1 turns the sums into row counts, checking the routing
  // separately from the objective. Totals are indexed by node id, so entry 0 is the root.
  const std::vector<tree::GradStats> totals = node_stats_batched(
      first, dtrain, std::vector<objective::GradPair>(dtrain.n_rows(), objective::GradPair{1.0f, 1.0f}));
  EXPECT_EQ(totals[0].hess, static_cast<double>(dtrain.n_rows()));
  for (const tree::Node& node : first.nodes) {
    if (!node.is_leaf()) continue;
    // Both sides are booleans, so this demands an exact match: a leaf has value 0 if and only if
    // no rows reach it. An empty leaf therefore must not end up as NaN from 0 / 0.
    EXPECT_EQ(node.leaf_value == 0.0f, node.sum_hess == 0.0f);
  }
}

TEST(Refresh, NodeStatisticsFollowTheTreesRules) {
  // One categorical split on feature 0 (category 3 left), then a numeric split
  // on feature 1 below 0.5 whose missing values go right.
  tree::RegTree tree;
  const std::uint32_t left_ids[] = {3};
  // Expanding node 0 creates nodes 1 and 2, and expanding node 2 creates 3 and 4, so the root must
  // be split first. The `false` in each split sends missing values right.
  tree.expand(0, tree::SplitSpec::categorical(0, false, left_ids), 0.0f, 0.0f, 0.0f, 0.0f);
  tree.expand(2, tree::SplitSpec::numeric(1, false, 0.5f), 0.0f, 0.0f, 0.0f, 0.0f);
  // Four rows of two columns: (3.7, 0), (2, missing), (2, 0.25) and (1, 0.75). Just the first has
  // category 3; the other three go on to the numeric split.
  const std::vector<float> x{3.7f, 0.0f, 2.0f, NAN, 2.0f, 0.25f, 1.0f, 0.75f};
  const data::DMatrix data = data::DMatrix::from_dense_with_missing(x, 4, 2, NAN);
  // Gradients are distinct powers of two, so a sum reveals exactly which rows reached a node: 10
  // can only be 2 + 8, the second and fourth rows.
  const std::vector<objective::GradPair> pairs{{1, 1}, {2, 1}, {4, 1}, {8, 1}};
  const std::vector<tree::GradStats> totals = node_stats_batched(tree, data, pairs);
  // Inner nodes hold the sum of their children, not just leaf totals: 15 = 1 + 14 at the root and
  // 14 = 4 + 10 at node 2.
  EXPECT_EQ(totals[0].grad, 15.0);
  EXPECT_EQ(totals[1].grad, 1.0);   // 3.7 reads as category 3
  EXPECT_EQ(totals[2].grad, 14.0);
  EXPECT_EQ(totals[3].grad, 4.0);   // 0.25 < 0.5
  EXPECT_EQ(totals[4].grad, 10.0);  // missing goes right, as does 0.75
}

}  // namespace
}  // namespace lorvane::training
