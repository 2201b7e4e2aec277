// Growing the trees of a round: slots, samples shared or drawn per tree, linear leaves.
#include "training/grow.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "training/api.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

TEST(TreeSlots, GroupsAndParallelTrees) {
  const Rows rows = make_rows(13, 300);
  std::vector<float> classes(rows.n);
  for (std::size_t r = 0; r < rows.n; ++r) classes[r] = static_cast<float>(r % 3);
  const data::DMatrix dtrain = matrix(rows).with_label_matrix(classes, 1);
  const model::BoostedModel model =
      train(params(R"({"objective": "multi:softprob", "num_class": 3, "num_parallel_tree": 2, "eta": 0.3,
                       "max_depth": 2, "subsample": 0.8})"),
            dtrain, 1);
  ASSERT_EQ(model.num_trees(), 6u);
  // Slots 0, 1 (group 0) and 2, 3 (group 1): bags 0 and 1 differ, so the two
  // parallel trees of a group differ while each is scaled by 0.3 / 2.
  EXPECT_NE(model.trees()[0], model.trees()[1]);
  EXPECT_EQ(model.tree_weights.values, std::vector<float>(6, 1.0f));
}

TEST(TreeGrowth, LinearLeavesFromTheSecondRound) {
  const data::DMatrix dtrain = matrix(train_rows());
  const model::BoostedModel model = train(params(R"({"linear_tree": true, "max_depth": 2})"), dtrain, 2);
  ASSERT_EQ(model.num_trees(), 2u);
  EXPECT_FALSE(model.trees()[0].linear.has_value());
  ASSERT_GT(model.trees()[1].nodes.size(), 1u);
  EXPECT_TRUE(model.trees()[1].linear.has_value());
}

TEST(TreeGrowth, GradientSamplesPerGroupOrPerTree) {
  const data::DMatrix dtrain = matrix(train_rows(), true);
  const std::string common =
      R"("objective": "binary:logistic", "sampling_method": "gradient_based", "subsample": 0.5,
          "num_parallel_tree": 2, "max_depth": 3})";
  const model::BoostedModel approx = train(params(R"({"tree_method": "approx", )" + common), dtrain, 1);
  const model::BoostedModel hist = train(params(R"({"tree_method": "hist", )" + common), dtrain, 1);
  EXPECT_EQ(approx.trees()[0], approx.trees()[1]);
  EXPECT_NE(hist.trees()[0], hist.trees()[1]);
}

}  // namespace
}  // namespace lorvane::training
