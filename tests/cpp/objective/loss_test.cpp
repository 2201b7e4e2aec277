/*
 * Exercises the shared machinery behind the loss classes: the driver that cuts rows into blocks
 * and may run them on several threads, the default methods of Loss, and the helpers fit_stump and
 * weighted_label_mean. A small squared-error loss serves as the probe, logging the blocks it
 * receives while computing real gradients. Driver tests feed it generated rows under a chosen
 * thread count, then compare the logged layout or the gradient pairs. The remaining tests use
 * inputs small enough to work out by hand.
 */
#include "objective/loss.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "parallel.h"

namespace lorvane::objective {
namespace {

// Squared error whose block calls are recorded, so the driver's block layout
// can be observed.
class RecordingLoss final : public Loss {
 public:
  explicit RecordingLoss(std::size_t k = 1) : k_(k) {}

  std::string name() const override { return "test:squared"; }
  std::size_t n_outputs() const override { return k_; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override {
    // The driver may call this lambda from several threads at once, so whatever it shares between
    // blocks needs protection. The output spans do not, as each block writes to its own part.
    rowwise_cells(k_, k_, margins, labels, weights, out, [&](const RowBlock& block) {
      {
        // The inner scope releases the lock before the gradient work starts; holding it longer
        // would make the blocks run one after another.
        std::lock_guard lock(mutex_);
        blocks_.emplace_back(block.first_row, block.out.size() / k_);
      }
      const auto rule = elementwise_gradient(
          [](float m, float y, float w) { return GradPair{(m - y) * w, w}; });
      if (k_ == 1) {
        rule(block);
        return;
      }
      for (std::size_t i = 0; i < block.out.size(); ++i) {
        // Weights are per row while cells are per output, hence the division: with k_ = 3, cells 0
        // to 2 use the first weight and cell 3 the second. The index is relative to the block, as
        // are the block's spans.
        const float w = block.weights ? (*block.weights)[i / k_] : 1.0f;
        block.out[i] = GradPair{(block.margins[i] - block.labels[i]) * w, w};
      }
    });
  }
  // This doubling and the +1 in probs_to_margins are deliberately not inverses, so a test can tell
  // from the result which ones ran and in what order.
  void pred_transform(std::span<float> values) const override {
    for (float& v : values) v = 2.0f * v;
  }
  void probs_to_margins(std::span<float> values) const override {
    for (float& v : values) v = v + 1.0f;
  }
  metric::EvalMetric default_metric() const override { return metric::EvalMetric(metric::EvalMetric::Kind::Rmse); }

  // Threads can log their blocks in any order, so a sorted copy is needed before comparing with an
  // expected layout.
  std::vector<std::pair<std::size_t, std::size_t>> sorted_blocks() const {
    auto blocks = blocks_;
    std::sort(blocks.begin(), blocks.end());
    return blocks;
  }
  void clear() const { blocks_.clear(); }

 private:
  std::size_t k_;
  // The log and its lock are mutable because gradient is const in the Loss interface.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::size_t, std::size_t>> blocks_;
};

// Margins and labels hold k values per row, stored row after row; weights hold one value per row.
struct Rows {
  std::vector<float> margins;
  std::vector<float> labels;
  std::vector<float> weights;
};

Rows make_rows(std::size_t n_rows, std::size_t k) {
  Rows rows;
  rows.margins.resize(n_rows * k);
  rows.labels.resize(n_rows * k);
  rows.weights.resize(n_rows);
  // The periods 97, 13 and 5 do not divide the block size of 8192 rows, so the data differ from
  // block to block. A block that read from the wrong offset would change the output: with k = 1,
  // row 8192 has margin index 44 and label 2, while row 0 has 0 for both.
  for (std::size_t i = 0; i < n_rows * k; ++i) {
    rows.margins[i] = static_cast<float>(i % 97) * 0.25f;
    rows.labels[i] = static_cast<float>(i % 13);
  }
  for (std::size_t r = 0; r < n_rows; ++r) rows.weights[r] = 0.5f + static_cast<float>(r % 5);
  return rows;
}

using Blocks = std::vector<std::pair<std::size_t, std::size_t>>;

// Uses a fresh loss per call, so the log holds the blocks of this run alone. The gradient pairs
// are handed over when the caller passes a vector for them.
Blocks run_blocks(int threads, std::size_t n_rows, std::size_t k, std::vector<GradPair>* out = nullptr) {
  const RecordingLoss loss(k);
  const Rows rows = make_rows(n_rows, k);
  std::vector<GradPair> pairs = zero_pairs(n_rows * k);
  parallel::with_threads(threads, [&] { loss.gradient(rows.margins, rows.labels, rows.weights, pairs); });
  if (out) *out = std::move(pairs);
  return loss.sorted_blocks();
}

TEST(GradientDriver, BlockLayout) {
  struct Case {
    int threads;
    std::size_t rows;
    std::size_t k;
    Blocks blocks;
  };
  // Several threads get blocks of 8192 rows, and a remainder too short for a block joins the last
  // one: 20000 rows give 8192 and 8192 + 3616 = 11808. Hence 16383 rows stay whole, while 16384 is
  // the smallest count that splits. Sizes count rows, not cells, so k = 3 changes nothing. One
  // thread takes everything in a single block.
  const Case cases[] = {
      {4, 16383, 1, {{0, 16383}}},
      {4, 16384, 1, {{0, 8192}, {8192, 8192}}},
      {4, 20000, 3, {{0, 8192}, {8192, 11808}}},
      {4, 24576, 1, {{0, 8192}, {8192, 8192}, {16384, 8192}}},
      {1, 1000000, 1, {{0, 1000000}}},
      {2, 40000, 1, {{0, 8192}, {8192, 8192}, {16384, 8192}, {24576, 15424}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.threads << " threads");
    EXPECT_EQ(run_blocks(c.threads, c.rows, c.k), c.blocks);
  }
}

TEST(GradientDriver, OutputDoesNotDependOnThreads) {
  // 16384 rows is the smallest input that is split. Exact equality is a fair demand because a cell
  // is computed from its own margin, label and weight, with no sum whose order could vary.
  for (std::size_t rows : {16384u, 1000000u}) {
    std::vector<GradPair> one;
    std::vector<GradPair> many;
    run_blocks(1, rows, 1, &one);
    run_blocks(4, rows, 1, &many);
    EXPECT_EQ(one, many);
  }
  std::vector<GradPair> one;
  std::vector<GradPair> many;
  run_blocks(1, 20000, 3, &one);
  run_blocks(4, 20000, 3, &many);
  EXPECT_EQ(one, many);
  // Row 19,999's last cell: margin index 59,999 % 97 = 53, label 59,999 % 13 = 4,
  // weight 0.5 + 19,999 % 5.
  EXPECT_EQ(many.back(), (GradPair{(53 * 0.25f - 4.0f) * 4.5f, 4.5f}));
}

TEST(GradientDriver, ZeroRowsWriteNothing) {
  const RecordingLoss loss;
  std::vector<GradPair> out;
  loss.gradient({}, {}, std::nullopt, out);
  EXPECT_TRUE(loss.sorted_blocks().empty());
}

TEST(GradientDriver, MissingWeightsWeighOne) {
  const RecordingLoss loss;
  const std::vector<float> margins{3.0f, -1.0f};
  const std::vector<float> labels{1.0f, 1.0f};
  std::vector<GradPair> out = zero_pairs(2);
  loss.gradient(margins, labels, std::nullopt, out);
  EXPECT_EQ(out, (std::vector<GradPair>{{2.0f, 1.0f}, {-2.0f, 1.0f}}));
}

TEST(GradientDriver, LengthMismatchIsAnInvariantFailure) {
  const RecordingLoss loss;
  const std::vector<float> three(3, 0.0f);
  const std::vector<float> two(2, 0.0f);
  std::vector<GradPair> out = zero_pairs(3);
  // Each of the three calls breaks one length: margins here, then the output, then the weights.
  EXPECT_THROW(loss.gradient(two, three, std::nullopt, out), InternalError);
  std::vector<GradPair> short_out = zero_pairs(2);
  EXPECT_THROW(loss.gradient(three, three, std::nullopt, short_out), InternalError);
  EXPECT_THROW(loss.gradient(three, three, std::span<const float>(two), out), InternalError);
}

TEST(LossDefaults, GradientInfoAtIgnoresTheIteration) {
  const RecordingLoss loss;
  const std::vector<float> margins{0.5f, 2.0f, -1.0f};
  const std::vector<float> labels{1.0f, 0.0f, 3.0f};
  const std::vector<float> weights{1.0f, 2.0f, 0.5f};
  data::MetaInfo info;
  info.labels = labels;
  info.weights = weights;
  info.n_rows = 3;
  std::vector<GradPair> first = zero_pairs(3);
  std::vector<GradPair> later = zero_pairs(3);
  // The info object holds views, so the three vectors above must stay alive through both calls.
  loss.gradient_info_at(margins, info, first, 0);
  loss.gradient_info_at(margins, info, later, 17);
  EXPECT_EQ(first, later);
  EXPECT_EQ(first[1], (GradPair{4.0f, 2.0f}));
}

TEST(LossDefaults, BaseMarginTakesOneNewtonStepThroughTheTransforms) {
  const RecordingLoss loss;
  const std::vector<float> labels{1.0f, 2.0f, 6.0f};
  data::MetaInfo info;
  info.labels = labels;
  info.n_rows = 3;
  // Zero margins: G = -9, H = 3, so the step is 3; pred_transform doubles it and
  // probs_to_margins adds 1.
  EXPECT_EQ(loss.base_margins_info(info), std::vector<float>{7.0f});
  // A layout the check refuses gives one NaN.
  info.n_rows = 4;
  // Three labels cannot fill four rows. The refusal comes back as a NaN margin, not as an
  // exception, so a caller has to test for it.
  const std::vector<float> margin = loss.base_margins_info(info);
  ASSERT_EQ(margin.size(), 1u);
  EXPECT_TRUE(std::isnan(margin[0]));
}

TEST(LossDefaults, TransformsChainToPredTransform) {
  const RecordingLoss loss;
  std::vector<float> values{1.0f, -2.0f};
  loss.eval_transform(values);
  loss.margins_to_probs(values);
  // Both defaults forward to pred_transform, so the values are doubled twice: 1 becomes 2, then 4.
  EXPECT_EQ(values, (std::vector<float>{4.0f, -8.0f}));
  EXPECT_FALSE(loss.const_hess());
  EXPECT_TRUE(loss.requires_labels());
  EXPECT_FALSE(loss.split_gradient(0, {}).has_value());
  EXPECT_FALSE(loss.pointwise_loss().has_value());
  EXPECT_NO_THROW(loss.validate_base_score(-1e300));
}

TEST(FitStump, NewtonStepPerOutput) {
  // k = 2 over 5 pairs: the fifth (incomplete row) is ignored.
  const std::vector<GradPair> pairs{{1.0f, 1.0f}, {2.0f, 4.0f}, {3.0f, 1.0f}, {-6.0f, 4.0f}, {100.0f, 1.0f}};
  // Pairs alternate between the outputs. Output 0 sums to G = 4, H = 2 and gives -4 / 2 = -2;
  // output 1 sums to G = -4, H = 8 and gives 0.5.
  EXPECT_EQ(fit_stump(pairs, 2), (std::vector<float>{-2.0f, 0.5f}));

  const std::vector<float> empty = fit_stump({}, 3);
  ASSERT_EQ(empty.size(), 3u);
  for (float v : empty) {
    EXPECT_EQ(v, 0.0f);
    // With no pairs the step is the negated zero sum, hence -0.0. EXPECT_EQ treats both zeros as
    // equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(v));
  }

  // A zero hessian sum acts as 1e-6, so the step is -1 / 1e-6 = -1000000 instead of an infinity. A
  // NaN sum below must end at the same floor, so a comparison with NaN has to fall on the floor's
  // side.
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{1.0f, 0.0f}}, 1), std::vector<float>{-1000000.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fit_stump(std::vector<GradPair>{{1.0f, nan}}, 1), std::vector<float>{-1000000.0f});
  EXPECT_THROW(fit_stump({}, 0), InternalError);
}

TEST(FitStump, SumsInDoublePrecision) {
  // 2^24 + 1 ones would stall at 2^24 in 32-bit accumulation.
  std::vector<GradPair> pairs((1u << 24) + 1, GradPair{1.0f, 1.0f});
  // The extra pair makes H one larger than G, so the exact ratio rounds to the float just below 1
  // in size. Sums stalled at 2^24 would give exactly -1 and fail.
  pairs.push_back(GradPair{0.0f, 1.0f});
  const double g = 16777217.0;
  const double h = 16777218.0;
  EXPECT_EQ(fit_stump(pairs, 1)[0], static_cast<float>(-g / h));
}

TEST(WeightedLabelMean, Cases) {
  const std::vector<float> labels{1.0f, 2.0f, 3.0f};
  const std::vector<float> weights{1.0f, 1.0f, 2.0f};
  const std::vector<float> zero_weights{0.0f, 0.0f, 0.0f};
  data::MetaInfo info;
  info.n_rows = 3;
  info.labels = labels;
  info.weights = weights;
  // (1 * 1 + 1 * 2 + 2 * 3) / 4 = 2.25; without weights the rows count equally and the mean is 2.
  EXPECT_EQ(weighted_label_mean(info), 2.25);
  info.weights = std::nullopt;
  EXPECT_EQ(weighted_label_mean(info), 2.0);
  info.weights = zero_weights;
  // A zero weight total gives 0, not the NaN of 0 / 0, and absent labels below give 0 too.
  EXPECT_EQ(weighted_label_mean(info), 0.0);
  info.labels = std::nullopt;
  info.weights = std::nullopt;
  EXPECT_EQ(weighted_label_mean(info), 0.0);
}

}  // namespace
}  // namespace lorvane::objective
