// Data preparation by tree method: its refusals and the approximate index.
#include "training/prepare.h"

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "rng.h"
#include "training/api.h"
#include "training/train.h"
#include "training/training_rows.h"

namespace lorvane::training {
namespace {

using namespace testing;

// Each case trains through the public entry point and compares the whole message, so a change of
// wording or of which check fires first shows up here. The text "no error" stands for a run that
// was accepted.
TEST(Prepare, Refusals) {
  const data::DMatrix dtrain = matrix(train_rows());
  const std::uint8_t categorical[] = {1, 0, 0, 0, 0};
  // The same rows as dtrain with the first column marked categorical, so the refusal of symmetric
  // growth below turns on the data and not on the parameters.
  const data::DMatrix with_category = matrix(train_rows()).with_feature_types(categorical);
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "exact", "grow_policy": "lossguide",
                                               "max_depth": 0, "max_leaves": 4})"),
                                   dtrain, 1); }),
            "invalid parameter `grow_policy`: `lossguide` growth requires `tree_method=hist`");
  // Differs from the case above in the tree method alone, so what is refused there is the pairing
  // of lossguide growth with exact.
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "approx", "grow_policy": "lossguide",
                                               "max_depth": 0, "max_leaves": 4})"),
                                   dtrain, 1); }),
            "no error");
  // Both the sampling method and the growth policy are set, and the message has to be the one
  // about sampling.
  EXPECT_EQ(error_text([&] { train(params(R"({"tree_method": "exact", "sampling_method": "gradient_based",
                                               "subsample": 0.5, "grow_policy": "symmetric"})"),
                                   dtrain, 1); }),
            "invalid parameter `sampling_method`: `gradient_based` sampling requires `tree_method=hist` or `approx`; "
            "`exact` supports only `uniform`");
  EXPECT_EQ(error_text([&] { train(params(R"({"grow_policy": "symmetric"})"), with_category, 1); }),
            "invalid parameter `grow_policy`: `symmetric` growth does not support categorical features");
  // Symmetric growth on the rows without a category is accepted, over two rounds.
  EXPECT_EQ(error_text([&] { train(params(R"({"grow_policy": "symmetric", "max_depth": 3})"), dtrain, 2); }),
            "no error");
  EXPECT_EQ(error_text([&] { train(params(R"({"device": "metal"})"), dtrain, 1); }),
            "invalid parameter `device`: `metal` requires building with the `metal` feature on macOS");
}

// Trees are compared for equality, not by their predictions. That rests on the training rows
// having few enough distinct values for the sketch to keep them all; with more, the cuts of the
// two methods could differ.
TEST(ApproxMethod, MatchesHistWhenEveryValueIsACut) {
  // Squared error gives every row the same hessian, while the logistic one is p(1 - p), 0.25 at p
  // = 0.5 and 0.09 at p = 0.9, so the sketch is weighted differently as the margins move.
  for (const bool binary : {false, true}) {
    const data::DMatrix dtrain = matrix(train_rows(), binary);
    const std::string objective = binary ? R"("binary:logistic")" : R"("reg:squarederror")";
    // Holds the tail of the JSON object including its closing brace; each call below supplies the
    // opening brace and the tree method. The quotes around the objective are part of the string.
    const std::string common = R"("max_depth": 3, "objective": )" + objective + "}";
    const model::BoostedModel hist = train(params(R"({"tree_method": "hist", )" + common), dtrain, 5);
    const model::BoostedModel approx = train(params(R"({"tree_method": "approx", )" + common), dtrain, 5);
    ASSERT_EQ(hist.num_trees(), approx.num_trees());
    for (std::size_t t = 0; t < hist.num_trees(); ++t) EXPECT_EQ(hist.trees()[t], approx.trees()[t]) << t;
  }
}

// One flag drives both passes of the loop: an unset flag must leave the trees as they were, and a
// set one must stop whichever step builds the index for that method.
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
    // The run is built by hand so that preparation can be called alone, which pins the exception
    // to that step and not to a later round.
    training::Run run{p, dtrain, dtrain.info(), p.loss(1)};
    run.cancel = cancel;
    if (method == "hist") {
      // The histogram method builds its index during preparation, so the cancellation surfaces
      // here.
      EXPECT_THROW((void)run.prepare(), Cancelled);
    } else {
      // The approximate index is sketched from the gradients, later.
      const Prepared prepared = run.prepare();
      // Preparation above had to return normally with the flag already set; the first step to
      // notice it is the one that fills the index.
      EXPECT_THROW(prepared.fill_approx_cache(p, dtrain, pairs), Cancelled);
      // A cancelled fill leaves the cell empty, so no partly built index can be taken for a
      // finished one.
      EXPECT_FALSE(prepared.approx()->approx_cell->is_filled());
      EXPECT_THROW((void)approx_index(256, dtrain, pairs, false, cancel), Cancelled);
    }
    // The flag outlives the pass, so without this reset the armed training of the next method
    // would be cancelled.
    flag.store(false);
  }
}

// Compares field by field without stopping, so a failure names each field that differs.
void expect_same_index(const data::GHistIndex& got, const data::GHistIndex& expected, const std::string& label) {
  EXPECT_TRUE(got.cuts.identical(expected.cuts)) << label;
  EXPECT_EQ(got.bins, expected.bins) << label;
  EXPECT_EQ(got.row_ptr, expected.row_ptr) << label;
  EXPECT_EQ(got.feature_major, expected.feature_major) << label;
  EXPECT_EQ(got.marked_rows, expected.marked_rows) << label;
  EXPECT_EQ(got.dense, expected.dense) << label;
  EXPECT_EQ(got.lone_bin_with_missing, expected.lone_bin_with_missing) << label;
}

// Tree after tree with new hessians, the shared indexes equal the index each
// tree would bin for itself; a tree whose cuts come out the same as the last
// index's gets that very index, one whose cuts move gets a new one.
TEST(ApproxIndexes, EveryTreeGetsItsOwnIndexAndIdenticalCutsShareOne) {
  constexpr std::size_t kRows = 3000;
  constexpr std::size_t kCols = 30;
  // Indicators and columns of a few counts, stored sparse; and the same with
  // one column of many values, whose cuts follow the hessians.
  std::vector<std::uint64_t> indptr = {0};
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  // NaN fills the cells that the sparse matrix does not store, so both matrices have the same
  // gaps.
  std::vector<float> cells(kRows * kCols, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < kCols; ++c) {
      const std::uint64_t x = splitmix_at(61, r * kCols + c);
      // Column c keeps about one row in c + 2: half of the rows in column 0, about 97 of 3000 in
      // column 29.
      if (x % (c + 2) != 0) continue;
      // The value comes from the same x as the filter, so a column may show fewer than four
      // values: column 22 keeps only multiples of 24, where x % 4 is 0 and the value is 1.
      const float value = c < 20 ? 1.0f : static_cast<float>(1 + x % 4);
      indices.push_back(static_cast<std::uint32_t>(c));
      values.push_back(value);
      // Only the dense copy gets the many-valued column 0. Its roughly 1500 filled cells hold far
      // more distinct values than 256 bins can separate, so the cuts must depend on the weights.
      cells[r * kCols + c] = c == 0 ? static_cast<float>(x % 10007) / 13.0f : value;
    }
    // Runs once per row, also for a row with no stored cell, because the row pointers need kRows +
    // 1 entries.
    indptr.push_back(values.size());
  }
  const data::DMatrix few = data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), kCols);
  const data::DMatrix many = data::DMatrix::from_dense_vec(cells, kRows, kCols);
  for (const bool sparse : {true, false}) {
    const data::DMatrix& dtrain = sparse ? few : many;
    const ApproxIndexes indexes(dtrain, 256, {});
    // Keeps the previous index alive while the next is made, so a new index cannot land at the old
    // address and pass for the same one.
    std::shared_ptr<const data::GHistIndex> last;
    for (std::uint64_t tree = 0; tree < 4; ++tree) {
      std::vector<objective::GradPair> pairs(kRows);
      for (std::size_t r = 0; r < kRows; ++r) {
        // The third tree has hessians of 0 on most rows: count columns of
        // four values keep their cuts while enough of their cells weigh.
        const float hess = static_cast<float>(1 + splitmix_at(62 + tree, r) % 50) / 64.0f;
        // Hessians are multiples of 1/64, so float sums over all 3000 rows are exact in any order.
        // In the third tree only the 750 rows divisible by 4 keep a weight.
        pairs[r] = {0.5f, tree == 2 && r % 4 != 0 ? 0.0f : hess};
      }
      const std::string label = std::string(sparse ? "sparse" : "dense") + ", tree " + std::to_string(tree);
      const std::shared_ptr<const data::GHistIndex> index =
          parallel::with_threads(4, [&] { return indexes.index_for(dtrain, pairs); });
      expect_same_index(*index, approx_index(256, dtrain, pairs, false), label);
      // Compares addresses, not contents: the sparse matrix must get the same object back, the
      // dense one a new object. The first tree has no predecessor to compare with.
      if (tree > 0) EXPECT_EQ(index == last, sparse) << label;
      last = index;
    }
  }
}

}  // namespace
}  // namespace lorvane::training
