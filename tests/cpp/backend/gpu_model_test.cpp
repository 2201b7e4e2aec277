/*
 * Holds the GPU predictor to the processor's results bit for bit. Random forests from one helper
 * are converted with to_gpu and predicted on both sides over several matrix forms and iteration
 * ranges, while the kernel's float addition is checked alone on awkward operands. The other tests
 * cover the text of the device probe's warning, the reuse of pooled sets between predictions, and
 * a model and a matrix that are refused. No test here skips itself when the machine lacks a usable
 * adapter.
 */
#include "backend/gpu_model.h"

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "backend/probe.h"
#include "error.h"
#include "model/model_fixture.h"
#include "model/predict.h"
#include "rng.h"
#include "tree/random_trees.h"

namespace lorvane::backend {
namespace {

using model::BoostedModel;
namespace tt = tree::testing;

// Comparing bit patterns tells -0.0 from 0.0 and lets equal NaNs match, which a float comparison
// would not. The size check comes first because the loop indexes both spans by the length of
// `got`. A failed ASSERT leaves only this helper, so the calling test goes on to its next
// combination.
void expect_same_bits(std::span<const float> got, std::span<const float> expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
        << "margin " << i << ": " << got[i] << " against " << expected[i];
  }
}

BoostedModel random_model(Rng& rng, const tt::Shape& shape, std::size_t n_outputs, std::size_t parallel,
                          std::size_t rounds, bool weighted) {
  BoostedModel model(model::testing::squared_error());
  model.n_features = shape.n_features;
  model.n_outputs = n_outputs;
  model.num_parallel_tree = parallel;
  model.base_score.assign(n_outputs, 0.25f);
  // A tree with vector leaves serves all outputs at once, while scalar trees are needed per
  // output. With 3 outputs and 2 parallel trees a round has 6 scalar trees, so 6 rounds make 36.
  const std::size_t per_round = shape.leaf_width > 1 ? parallel : parallel * n_outputs;
  std::vector<tree::RegTree> trees;
  for (std::size_t t = 0; t < rounds * per_round; ++t) trees.push_back(tt::random_tree(rng, shape));
  // Sets that stay lists: the last tree's ranges overlap.
  if (shape.wide_categories) trees.back() = tt::overlapping_category_tree();
  // Read before the move below, which leaves `trees` without a usable size; the weight list must
  // have one entry per tree.
  const std::size_t n_trees = trees.size();
  model.set_trees(std::move(trees));
  if (weighted) {
    std::vector<float> weights(n_trees, 1.0f);
    // The weights cycle through 0.5, 0 and 1, so a weighted forest mixes scaled, silenced and
    // unchanged trees.
    for (std::size_t t = 0; t < n_trees; ++t) weights[t] = t % 3 == 0 ? 0.5f : (t % 3 == 1 ? 0.0f : 1.0f);
    model.tree_weights = model::TreeWeights::from_list(std::move(weights));
  }
  return model;
}

TEST(GpuModel, MarginsEqualTheProcessorsBitForBit) {
  struct Case {
    const char* what;
    tt::Shape shape;
    std::size_t outputs;
    std::size_t parallel;
    bool weighted;
  };
  const Case cases[] = {
      {"scalar, categorical", {6, 2, 12, 0}, 1, 1, false},
      {"categorical sets of every lookup form", {6, 2, 12, 0, true}, 1, 1, false},
      {"3 outputs, 2 parallel trees, DART weights", {6, 2, 10, 0}, 3, 2, true},
      {"vector leaves", {5, 1, 8, 3}, 3, 1, true},
  };
  // One seeded generator feeds every case in turn, so runs repeat exactly, but adding or
  // reordering cases changes the random data of the later ones.
  Rng rng(42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BoostedModel model = random_model(rng, c.shape, c.outputs, c.parallel, 6, c.weighted);
    const std::shared_ptr<const GpuModel> gpu = to_gpu(model);
    for (std::size_t n_rows : {1, 16, 17, 300}) {
      SCOPED_TRACE(n_rows);
      const std::vector<float> cells = tt::random_cells(rng, c.shape, n_rows);
      for (const data::DMatrix& data : tt::matrix_forms(rng, cells, n_rows, c.shape.n_features)) {
        // The second range takes rounds 2, 3 and 4 of the 6, so both the start and the end of the
        // forest must be cut at the right tree.
        for (const model::Iterations& range :
             {model::Iterations::all(), model::Iterations::between(model::IterationBound::included(2),
                                                                   model::IterationBound::excluded(5))}) {
          const model::Margins expected = model::predict_margin(model, data, range);
          const model::Margins got = gpu->predict_margin(data, range);
          EXPECT_EQ(got.n_rows, expected.n_rows);
          EXPECT_EQ(got.n_outputs, expected.n_outputs);
          expect_same_bits(got.values, expected.values);
        }
      }
    }
  }
}

// Every addition of the kernel is one correctly rounded binary32 sum, whether
// the device or the integer path computes it.
TEST(GpuModel, KernelAdditionsMatchTheProcessors) {
  const Context& context = Context::shared();
  Rng rng(3);
  // The last two bit patterns aim at rounding and subnormals: 0x33800000 is 2^-24, half a unit in
  // the last place of 1.0, so 1.0 plus it is a tie that rounds back to 1.0; 0x00400001 is
  // subnormal, and doubling it gives the normal number 0x00800002.
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), 1.0f,
                           std::bit_cast<float>(0x33800000u), std::bit_cast<float>(0x00400001u)};
  std::vector<float> initial;
  for (float a : special) initial.push_back(a);
  for (int i = 0; i < 500; ++i) {
    float x = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next_u64()));
    // Random bits can form a NaN; replacing it means a NaN result arises only from adding opposite
    // infinities.
    if (std::isnan(x)) x = 1.5f;
    initial.push_back(x);
  }
  std::vector<float> leaves(std::begin(special), std::end(special));
  for (int i = 0; i < 12; ++i) {
    float x = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next_u64()));
    if (std::isnan(x)) x = -2.5f;
    leaves.push_back(x);
  }
  for (float leaf : leaves) {
    std::vector<float> expected(initial);
    for (float& value : expected) value = value + leaf;
    for (bool soft : {false, true}) {
      SCOPED_TRACE(testing::Message() << "leaf " << leaf << (soft ? ", integer path" : ", device path"));
      // A chain of one leaf makes each result a single addition, so a mismatch points to one pair
      // of operands and not to an accumulated error.
      const std::vector<float> got = sum_chain_on_gpu(context, std::span(&leaf, 1), initial, soft);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // IEEE 754 does not fix the sign or payload of a NaN result, so only its being NaN is
        // compared here.
        if (std::isnan(expected[i])) {
          EXPECT_TRUE(std::isnan(got[i])) << initial[i];
        } else {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
              << initial[i] << " + " << leaf;
        }
      }
    }
  }
}

TEST(GpuModel, ProbePassesAndReportsAReassociatingDevice) {
  const Context& context = Context::shared();
  EXPECT_EQ(context.probe_warning(), std::nullopt);
  const float expected[] = {0.0f, 0.0f};
  // 2^-20 is about 0.0000009536743, the number quoted in the expected warning; the first sums
  // agree, so the text must come from the second pair.
  const float got[] = {0.0f, std::ldexp(1.0f, -20)};
  EXPECT_EQ(compare_probe_sums("llvmpipe", got, expected),
            "the adapter llvmpipe reassociates float additions (a probe summed to 0.0000009536743 instead of 0); its "
            "predictions could differ from the CPU's");
  EXPECT_EQ(compare_probe_sums("llvmpipe", expected, expected), std::nullopt);
}

TEST(GpuModel, PoolReusesASetForSmallerPredictions) {
  Rng rng(5);
  const tt::Shape shape{4, 0, 6, 0};
  const BoostedModel model = random_model(rng, shape, 1, 1, 3, false);
  const std::shared_ptr<const GpuModel> gpu = to_gpu(model);
  auto predict = [&](std::size_t n_rows) {
    const std::vector<float> cells = tt::random_cells(rng, shape, n_rows);
    gpu->predict_margin(data::DMatrix::from_dense_vec(cells, n_rows, shape.n_features), model::Iterations::all());
  };
  // The order of sizes matters: 300 rows create the first set, 100 rows fit into it, and 500 rows
  // outgrow it, so a second set joins the pool beside the first.
  predict(300);
  EXPECT_EQ(gpu->idle_sets(), 1u);
  predict(100);
  EXPECT_EQ(gpu->idle_sets(), 1u);
  predict(500);
  EXPECT_EQ(gpu->idle_sets(), 2u);
}

// The linear model is refused on conversion, whereas the narrow matrix is refused only on
// prediction, after to_gpu has succeeded.
TEST(GpuModel, Refusals) {
  BoostedModel linear = model::testing::stump_model(0);
  linear.linear = model::LinearModel{};
  EXPECT_EQ(model::testing::error_text([&] { to_gpu(linear); }, ErrorKind::IncompatibleModel),
            "incompatible model for `model`: gblinear models predict from their linear weights, not the tree forest");
  // Too few columns for the model.
  const BoostedModel model = model::testing::stump_model(2, 3);
  const std::shared_ptr<const GpuModel> gpu = to_gpu(model);
  const data::DMatrix narrow = data::DMatrix::from_dense_vec({1.0f, 2.0f}, 1, 2);
  EXPECT_EQ(model::testing::error_text([&] { gpu->predict_margin(narrow, model::Iterations::all()); },
                                       ErrorKind::DimensionMismatch),
            "dimension mismatch: prediction feature count (expected 3, got 2)");
}

}  // namespace
}  // namespace lorvane::backend
