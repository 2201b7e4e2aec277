// Data preparation by tree method: its refusals and the approximate index.
#include "training/prepare.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "training/api.h"
#include "training/train.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

TEST(Prepare, Refusals) {
  const data::DMatrix dtrain = matrix(train_rows());
  const std::uint8_t categorical[] = {1, 0, 0, 0, 0};
  const data::DMatrix with_category = matrix(train_rows()).with_feature_types(categorical);
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "exact", "grow_policy": "lossguide",
                                               "max_depth": 0, "max_leaves": 4})"),
                                   dtrain, 1); }),
            "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`");
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "approx", "grow_policy": "lossguide",
                                               "max_depth": 0, "max_leaves": 4})"),
                                   dtrain, 1); }),
            "no error");
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "exact", "sampling_method": "gradient_based",
                                               "subsample": 0.5, "grow_policy": "symmetric"})"),
                                   dtrain, 1); }),
            "invalid parameter `sampling_method`: `gradient_based` sampling requires `tree_method=hist` or `approx`; "
            "`exact` supports only `uniform`");
  EXPECT_EQ(error_text([&] { train(params(R"({"grow_policy": "symmetric"})"), with_category, 1); }),
            "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features");
  EXPECT_EQ(error_text([&] { train(params(R"({"grow_policy": "symmetric", "max_depth": 3})"), dtrain, 2); }),
            "no error");
  EXPECT_EQ(error_text([&] { train(params(R"({"device": "metal"})"), dtrain, 1); }),
            "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS");
}

TEST(ApproxMethod, MatchesHistWhenEveryValueIsACut) {
  for (const bool binary : {false, true}) {
    const data::DMatrix dtrain = matrix(train_rows(), binary);
    const std::string objective = binary ? R"("binary:logistic")" : R"("reg:squarederror")";
    const std::string common = R"("max_depth": 3, "objective": )" + objective + "}";
    const model::BoostedModel hist = train(params(R"({"tree_method": "hist", )" + common), dtrain, 5);
    const model::BoostedModel approx = train(params(R"({"tree_method": "approx", )" + common), dtrain, 5);
    ASSERT_EQ(hist.num_trees(), approx.num_trees());
    for (std::size_t t = 0; t < hist.num_trees(); ++t) EXPECT_EQ(hist.trees()[t], approx.trees()[t]) << t;
  }
}

TEST(Prepare, ARequestedCancellationStopsTheSketchAndTheBinning) {
  const data::DMatrix dtrain = matrix(train_rows());
  const std::vector<objective::GradPair> pairs(dtrain.n_rows(), objective::GradPair{0.5f, 1.0f});
  std::atomic<bool> flag{false};
  const Cancellation cancel(flag);
  for (const std::string method : {"hist", "approx"}) {
    const config::TrainingParams p = params(R"({"max_depth": 3, "tree_method": ")" + method + R"("})");
    // Idle, it changes no tree.
    const model::BoostedModel plain = train(p, dtrain, 3);
    const TrainResult armed = Trainer{.params = p, .dtrain = dtrain, .num_boost_round = 3}.cancel_on(cancel).train();
    ASSERT_EQ(armed.model.num_trees(), plain.num_trees()) << method;
    for (std::size_t t = 0; t < plain.num_trees(); ++t) EXPECT_EQ(armed.model.trees()[t], plain.trees()[t]) << method;

    flag.store(true);
    training::Run run{p, dtrain, dtrain.info(), p.loss(1)};
    run.cancel = cancel;
    if (method == "hist") {
      EXPECT_THROW((void)run.prepare(), Cancelled);
    } else {
      // The approximate index is sketched from the gradients, later.
      const Prepared prepared = run.prepare();
      EXPECT_THROW(prepared.fill_approx_cache(p, dtrain, pairs), Cancelled);
      EXPECT_FALSE(prepared.approx()->approx_cell->is_filled());
      EXPECT_THROW((void)approx_index(256, dtrain, pairs, false, cancel), Cancelled);
    }
    flag.store(false);
  }
}

}  // namespace
}  // namespace lorvane::training
