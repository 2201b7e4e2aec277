/*
 * Checks how a boosted model turns iteration bounds into ranges, counts trees per iteration, keeps
 * tree weights, caches its compact forest and cuts shrunk prefixes. The tests start from fixture
 * stumps, change a few public fields and compare results exactly, error messages included, so
 * rewording a message breaks a test here. The cache tests depend on call order: the forest is
 * built by the first `compact_forest` call, kept, and dropped when the trees change. Comparing the
 * returned pointers tells a kept forest from a rebuilt one.
 */
#include "model/model.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/model_fixture.h"

namespace lorvane::model {
namespace {

using testing::error_text;
using testing::leaf;
using testing::stump;
using testing::stump_model;
using B = IterationBound;

// The largest `std::size_t`. Adding one to it wraps to 0, which is the case the overflow tests
// need.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(ResolveIterationsTest, RangesOfATenIterationModel) {
  BoostedModel model = stump_model(10);
  model.best_iteration = 4;
  struct Case {
    Iterations iterations;
    IndexRange expected;
  };
  // Results are half-open. `best_iteration` is an index, so 4 gives the default range 0..5. An
  // included end of 9 becomes 10, an excluded start of 2 becomes 3, and 3..3 is a valid empty
  // range, not an inverted one.
  const Case cases[] = {
      {Iterations::default_range(), {0, 5}},
      {Iterations::all(), {0, 10}},
      {Iterations::between(B::included(2), B::included(9)), {2, 10}},
      {Iterations::between(B::excluded(2), B::excluded(9)), {3, 9}},
      {Iterations::between(B::included(3), B::excluded(3)), {3, 3}},
      {Iterations::between(B::unbounded(), B::excluded(10)), {0, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(model.resolve_iterations(c.iterations, "iterations"), c.expected);

  // With no best iteration the default range falls back to all ten.
  model.best_iteration.reset();
  EXPECT_EQ(model.resolve_iterations(Iterations::default_range(), "iterations"), (IndexRange{0, 10}));
}

TEST(ResolveIterationsTest, RefusalsNameTheArgument) {
  const BoostedModel model = stump_model(10);
  // Returns a closure so that the call runs inside the `try` of `error_text`. The bounds and name
  // are copied because the closure outlives this lambda's parameters; the model is held by
  // reference.
  const auto resolve = [&](Iterations iterations, std::string_view what) {
    return [=, &model] { model.resolve_iterations(iterations, what); };
  };
  // The end 11 is one past the ten iterations. This range is well formed and only wrong for this
  // model, hence `IncompatibleModel`, while the refusals below are `InvalidParameter`.
  EXPECT_EQ(error_text(resolve(Iterations::between(B::included(0), B::excluded(11)), "iterations"),
                       ErrorKind::IncompatibleModel),
            "incompatible model for `iterations`: 0..11 is out of range for a model with 10 iterations");
  // Both ends lie inside the model, so only their order is wrong. The message quotes the name
  // passed in, here `slice`.
  EXPECT_EQ(error_text(resolve(Iterations::between(B::included(5), B::excluded(3)), "slice"),
                       ErrorKind::InvalidParameter),
            "invalid parameter `slice`: 5..3 is an inverted range");
  // Overflowing bounds are refused before any range test.
  EXPECT_EQ(error_text(resolve(Iterations::between(B::excluded(kMax), B::unbounded()), "iterations"),
                       ErrorKind::InvalidParameter),
            "invalid parameter `iterations`: range bound overflows");
  // An included end needs one added. Wrapped, it would turn 0..=max into the empty range 0..0
  // without any error.
  EXPECT_EQ(error_text(resolve(Iterations::between(B::included(0), B::included(kMax)), "iterations"),
                       ErrorKind::InvalidParameter),
            "invalid parameter `iterations`: range bound overflows");
}

TEST(ResolveIterationsTest, LinearModelsHaveNoIterations) {
  BoostedModel model = stump_model(0);
  model.linear = LinearModel{{0.0f, 0.0f, 0.0f}, {0.0f}};
  // These three all mean the whole model, and an explicit included start of 0 counts as that too.
  for (const Iterations& accepted : {Iterations::default_range(), Iterations::all(),
                                     Iterations::between(B::included(0), B::unbounded())}) {
    EXPECT_EQ(model.resolve_iterations(accepted, "iterations"), (IndexRange{0, 0}));
  }
  // An excluded end of 0 would also resolve to 0..0, the accepted result, yet it is refused: the
  // bounds as written decide, not the range they give.
  for (const Iterations& refused : {Iterations::between(B::included(1), B::unbounded()),
                                    Iterations::between(B::unbounded(), B::excluded(0)),
                                    Iterations::between(B::excluded(0), B::unbounded())}) {
    EXPECT_EQ(error_text([&] { model.resolve_iterations(refused, "iterations"); }, ErrorKind::IncompatibleModel),
              "incompatible model for `iterations`: gblinear models have no boosting iterations to select; pass "
              "`..`");
  }
}

TEST(IterationArithmeticTest, TreesPerIteration) {
  BoostedModel empty = stump_model(0);
  empty.n_outputs = 3;
  empty.num_parallel_tree = 2;
  // 3 outputs times 2 parallel trees make 6 trees per iteration, even while the model holds no
  // trees.
  EXPECT_EQ(empty.trees_per_iteration(), 6u);
  EXPECT_EQ(empty.num_boost_rounds(), 0u);

  // Vector leaves: one tree per parallel tree, whatever the outputs.
  BoostedModel vector_model = empty.with_trees({testing::vector_stump(3), testing::vector_stump(3),
                                                testing::vector_stump(3), testing::vector_stump(3)});
  // `with_trees` keeps the 3 outputs and 2 parallel trees, but each vector leaf covers the outputs
  // at once. Four trees are thus 2 rounds, and iteration 1 owns trees 2 and 3.
  EXPECT_EQ(vector_model.trees_per_iteration(), 2u);
  EXPECT_EQ(vector_model.num_boost_rounds(), 2u);
  EXPECT_EQ(vector_model.tree_range({1, 2}), (IndexRange{2, 4}));

  BoostedModel model = stump_model(10);
  model.n_outputs = 2;
  EXPECT_EQ(model.effective_num_trees(), 10u);
  // Best iteration 1 keeps two iterations of two trees each, so (1 + 1) * 2 = 4.
  model.best_iteration = 1;
  EXPECT_EQ(model.effective_num_trees(), 4u);
  // One more than this index would wrap to 0 and leave no trees; the count is capped at the ten
  // present.
  model.best_iteration = kMax;
  EXPECT_EQ(model.effective_num_trees(), 10u);
}

TEST(IterationArithmeticTest, CheckIterationSize) {
  // 2 * 2^63 is 2^64, which wraps to 0 in 64 bits. The product with one output below still fits
  // exactly.
  EXPECT_EQ(error_text([] { BoostedModel::check_iteration_size(2, std::size_t{1} << 63); },
                       ErrorKind::InvalidParameter),
            "invalid parameter `num_parallel_tree`: 9223372036854775808 parallel trees for 2 outputs overflow the "
            "trees per iteration");
  EXPECT_NO_THROW(BoostedModel::check_iteration_size(1, kMax));
}

TEST(TreeWeightsOnModelTest, PushTreeWeightedMakesWeightsExplicit) {
  BoostedModel model = stump_model(0);
  // Even a weight of 1 on an empty model is stored, so the list exists from the first weighted
  // push.
  model.push_tree_weighted(stump(0), 1.0f);
  ASSERT_TRUE(model.tree_weights.values);
  EXPECT_EQ(*model.tree_weights.values, (std::vector<float>{1.0f}));

  BoostedModel three = stump_model(3);
  // The three earlier trees have no stored weights, so they get 1.0 first. Otherwise 0.5 would
  // land on tree 0.
  three.push_tree_weighted(stump(1), 0.5f);
  EXPECT_EQ(three.num_trees(), 4u);
  EXPECT_EQ(*three.tree_weights.values, (std::vector<float>{1.0f, 1.0f, 1.0f, 0.5f}));
}

TEST(TreeWeightsOnModelTest, NonUnitWeights) {
  BoostedModel model = stump_model(2);
  EXPECT_FALSE(model.has_non_unit_tree_weights());
  model.tree_weights.values = {1.0f, 1.0f};
  EXPECT_FALSE(model.has_non_unit_tree_weights());
  // NaN is unequal to 1, so it counts as a non-unit weight.
  model.tree_weights.values = {1.0f, std::nanf("")};
  EXPECT_TRUE(model.has_non_unit_tree_weights());
  model.tree_weights.values = {1.0f, 1.0f, 0.5f};  // weights past the trees are not looked at
  EXPECT_FALSE(model.has_non_unit_tree_weights());
  BoostedModel empty = stump_model(0);
  empty.tree_weights.values = {0.5f};
  EXPECT_FALSE(empty.has_non_unit_tree_weights());
}

TEST(CompactCacheTest, RebuiltAfterTreesChange) {
  BoostedModel model = stump_model(2);
  EXPECT_FALSE(model.compact_forest_is_built());
  const auto first = model.compact_forest();
  EXPECT_EQ(first->trees.size(), 2u);
  EXPECT_EQ(model.compact_forest(), first);  // built once

  model.push_tree_weighted(stump(2), 1.0f);
  EXPECT_FALSE(model.compact_forest_is_built());
  EXPECT_EQ(model.compact_forest()->trees.size(), 3u);
  EXPECT_EQ(first->trees.size(), 2u);  // a held forest outlives the reset

  // A changed leaf is seen by the next walk.
  const std::vector<float> row = {0.0f, 0.0f, 0.0f};
  const auto before = model.compact_forest();
  // Tree 0 splits feature 0 at 0.5, so the zero row goes left to node 1, whose value is -1. The
  // position indexes the forest's nodes, and a leaf's payload holds the bits of its float.
  const std::uint32_t leaf_at = before->leaf_position(0, row);
  EXPECT_EQ(std::bit_cast<float>(before->nodes[leaf_at].payload), -1.0f);
  model.trees_mut()[0].nodes[1].leaf_value = -7.0f;
  EXPECT_FALSE(model.compact_forest_is_built());
  const auto after = model.compact_forest();
  EXPECT_EQ(std::bit_cast<float>(after->nodes[after->leaf_position(0, row)].payload), -7.0f);

  model.set_trees({leaf(1.0f)});
  EXPECT_EQ(model.compact_forest()->trees.size(), 1u);
}

TEST(CompactCacheTest, CopiesKeepABuiltForestAndBuildTheirOwnOtherwise) {
  BoostedModel built = stump_model(2);
  const auto forest = built.compact_forest();
  const BoostedModel copy = built.clone();
  EXPECT_TRUE(copy.compact_forest_is_built());
  // Pointer equality: the copy shares the built forest. The unbuilt pair below is compared by
  // content, since each side has its own.
  EXPECT_EQ(copy.compact_forest(), forest);  // no rebuild
  EXPECT_EQ(copy.trees(), built.trees());

  const BoostedModel unbuilt = stump_model(2);
  const BoostedModel unbuilt_copy = unbuilt;
  EXPECT_FALSE(unbuilt_copy.compact_forest_is_built());
  EXPECT_EQ(*unbuilt_copy.compact_forest(), *forest);
  EXPECT_FALSE(unbuilt.compact_forest_is_built());

  // Changing a copy leaves the original's forest alone.
  BoostedModel changed = built;
  // Until this push `changed` shares the forest of `built`, so the push must drop only its own
  // reference.
  changed.push_tree_weighted(stump(1), 1.0f);
  EXPECT_EQ(built.compact_forest(), forest);
  EXPECT_EQ(changed.compact_forest()->trees.size(), 3u);
}

TEST(CompactCacheTest, ConcurrentFirstUseBuildsOnce) {
  const BoostedModel model = stump_model(50);
  std::vector<std::shared_ptr<const tree::CompactForest>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that is already full size, so no lock is needed.
  // `k` is captured by value because the loop moves on.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    threads.emplace_back([&, k] { seen[k] = model.compact_forest(); });
  }
  for (std::thread& t : threads) t.join();
  // Equal pointers, not just equal forests, show that one build served all eight threads.
  for (const auto& forest : seen) EXPECT_EQ(forest, seen[0]);
}

TEST(CompactCacheTest, LayoutLimitIsAnErrorNotACrash) {
  // With 2^28 features the index 2^27 is in range for the model. The push succeeds, and only
  // building the compact forest fails.
  BoostedModel model = stump_model(0, std::size_t{1} << 28);
  model.push_tree_weighted(stump(std::uint32_t{1} << 27), 1.0f);
  EXPECT_EQ(error_text([&] { model.compact_forest(); }),
            "model format error: feature index 134217728 does not fit the compact split encoding");
  // A failed build leaves the cache unset rather than half filled.
  EXPECT_FALSE(model.compact_forest_is_built());
}

TEST(WithTreesTest, KeepsTheHeaderOnly) {
  BoostedModel model = stump_model(4);
  model.best_iteration = 1;
  model.tree_weights.values = std::vector<float>(4, 0.5f);
  model.shrinkage = Shrinkage{{1.0, 1.0, 1.0, 1.0}, {0.5f}};
  model.num_class = 0;
  model.max_delta_step = 0.25;
  const BoostedModel out = model.with_trees({leaf(2.0f)});
  EXPECT_EQ(out.num_trees(), 1u);
  EXPECT_EQ(out.base_score, model.base_score);
  EXPECT_EQ(out.objective, model.objective);
  EXPECT_EQ(out.max_delta_step, 0.25);
  EXPECT_EQ(out.n_features, model.n_features);
  // These three fields describe the old trees by position, so they must not follow the header onto
  // new ones.
  EXPECT_FALSE(out.best_iteration);
  EXPECT_FALSE(out.tree_weights.is_present());
  EXPECT_FALSE(out.shrinkage);
}

// Five iterations of two trees (two outputs), factors 1, 0.5, 0.5, 0.25, 0.5.
BoostedModel shrunk_model() {
  BoostedModel model = stump_model(10);
  model.n_outputs = 2;
  model.n_targets = 2;
  // An iteration's weight is the product of the factors after it: 1 for iteration 4, 0.5 for 3,
  // 0.125 for 2, 0.0625 for 1 and 0.03125 for 0. The intercepts are multiplied by all five
  // factors, while the record keeps them unscaled.
  const Shrinkage record{{1.0, 0.5, 0.5, 0.25, 0.5}, {0.5f, -2.0f}};
  ShrinkageScaling closed = record.scaling(5, 2);
  model.tree_weights.values = std::move(closed.weights);
  model.base_score = std::move(closed.intercepts);
  model.shrinkage = record;
  model.best_iteration = 4;
  return model;
}

TEST(ShrunkPrefixTest, PrefixesAreValidShrunkModels) {
  const BoostedModel model = shrunk_model();
  ASSERT_NO_THROW(model.validate_structure());

  const BoostedModel prefix = BoostedModel::shrunk_prefix(model, *model.shrinkage, 3);
  EXPECT_EQ(prefix.num_trees(), 6u);
  EXPECT_EQ(prefix.trees()[5], model.trees()[5]);
  // Weights are computed anew from the first three factors, not copied from the full model.
  // Iteration 2 is now last and returns to 1, iteration 1 gets 0.5, and iteration 0 gets 0.5 * 0.5
  // = 0.25.
  EXPECT_EQ(*prefix.tree_weights.values, (std::vector<float>{0.25f, 0.25f, 0.5f, 0.5f, 1.0f, 1.0f}));
  EXPECT_EQ(prefix.base_score, (std::vector<float>{0.125f, -0.5f}));  // times factors 0, 1 and 2
  EXPECT_EQ(prefix.shrinkage->factors, (std::vector<double>{1.0, 0.5, 0.5}));
  EXPECT_EQ(prefix.shrinkage->base_score, model.shrinkage->base_score);
  EXPECT_FALSE(prefix.best_iteration);
  EXPECT_NO_THROW(prefix.validate_structure());

  const BoostedModel whole = BoostedModel::shrunk_prefix(model, *model.shrinkage, 5);
  EXPECT_EQ(whole.trees(), model.trees());
  EXPECT_EQ(whole.tree_weights, model.tree_weights);
  EXPECT_EQ(whole.base_score, model.base_score);

  // With no iterations no factor applies, so the base score returns to the unscaled 0.5 and -2,
  // and the weights are absent.
  const BoostedModel none = BoostedModel::shrunk_prefix(model, *model.shrinkage, 0);
  EXPECT_EQ(none.num_trees(), 0u);
  EXPECT_FALSE(none.tree_weights.is_present());
  EXPECT_EQ(none.base_score, model.shrinkage->base_score);
  EXPECT_TRUE(none.shrinkage->factors.empty());
  EXPECT_NO_THROW(none.validate_structure());
}

}  // namespace
}  // namespace lorvane::model
