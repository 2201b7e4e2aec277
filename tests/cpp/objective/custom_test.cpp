/*
 * Checks that a loss built from caller-supplied functions passes data to them unchanged and falls
 * back to plain defaults where a function is absent. A helper builds the loss around a simple
 * gradient function that can copy its inputs into a shared record. The tests then call the loss
 * and read that record, the output pairs or the returned values. The record is overwritten on each
 * gradient call, so it has to be read before the next one.
 */
#include "objective/custom.h"

#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "loss_cells.h"

namespace lorvane::objective {
namespace {

using testing::meta_of;

// Records what the gradient function was given; writes grad = margin, hess = 1.
struct Seen {
  std::vector<float> labels;
  // Optional so that a call without weights can be told apart from one with an empty weight
  // vector.
  std::optional<std::vector<float>> weights;
};

std::shared_ptr<CustomLoss> make_custom(std::size_t outputs, float base_margin, std::shared_ptr<Seen> seen = nullptr,
                                        std::optional<CustomLoss::TransformFunction> transform = std::nullopt,
                                        std::optional<CustomLoss::SplitGradientFunction> split = std::nullopt) {
  // Captures the record by value, so the shared pointer keeps it alive as long as the loss holds
  // the function.
  auto gradient = [seen](std::span<const float> margins, std::span<const float> labels, Weights weights,
                         std::span<GradPair> out) {
    if (seen) {
      // Copied, because spans do not own their data and the test reads the values after the call
      // has returned.
      seen->labels.assign(labels.begin(), labels.end());
      seen->weights = weights ? std::optional<std::vector<float>>(std::vector<float>(weights->begin(), weights->end()))
                              : std::nullopt;
    }
    // The length comes from the output, so the margins must hold at least as many values, one per
    // row and output.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = GradPair{margins[i], 1.0f};
  };
  return std::make_shared<CustomLoss>("custom", metric::EvalMetric(metric::EvalMetric::Kind::Rmse), gradient, outputs,
                                      std::move(transform), std::move(split), base_margin);
}

TEST(CustomLossTest, ValidateInfoAcceptsOneLabelPerRowOrPerOutput) {
  const auto loss = make_custom(3, 0.0f);
  // Six labels can be read as 6 rows of 1 column or 2 rows of 3 columns, both valid for 3 outputs.
  // Two columns match neither one label per row nor one per output. Absent labels pass this check
  // too.
  const std::vector<float> six(6, 1.0f);
  EXPECT_NO_THROW(loss->validate_info(meta_of(&six, nullptr, 1)));
  EXPECT_NO_THROW(loss->validate_info(meta_of(&six, nullptr, 3)));
  EXPECT_NO_THROW(loss->validate_info(meta_of(nullptr)));
  try {
    loss->validate_info(meta_of(&six, nullptr, 2));
    FAIL() << "two label columns accepted";
  } catch (const LorvaneError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_STREQ(e.what(),
                 "invalid labels: a 2-column label matrix, but custom objective `custom` has 3 outputs (one label "
                 "per row or per output expected)");
  }
}

TEST(CustomLossTest, BaseMarginsAndDefaults) {
  // The single base margin is repeated once per output.
  EXPECT_EQ(make_custom(2, 0.5f)->base_margins_info(meta_of(nullptr)), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(make_custom(3, 0.0f)->base_margins_info(meta_of(nullptr)), (std::vector<float>{0.0f, 0.0f, 0.0f}));

  const auto loss = make_custom(2, 0.0f);
  EXPECT_EQ(loss->name(), "custom");
  EXPECT_EQ(loss->n_outputs(), 2u);
  EXPECT_EQ(loss->default_metric().name(), "rmse");
  EXPECT_FALSE(loss->const_hess());
  EXPECT_TRUE(loss->requires_labels());
  EXPECT_FALSE(loss->pointwise_loss().has_value());
  EXPECT_FALSE(loss->split_gradient(0, {}).has_value());
  // No domain is imposed on the base score: even a huge negative value passes, as the loss cannot
  // know what the caller's outputs mean.
  EXPECT_NO_THROW(loss->validate_base_score(-1e30));
  // Without a transform every transform is the identity.
  for (const auto transform :
       {&Loss::pred_transform, &Loss::eval_transform, &Loss::margins_to_probs, &Loss::probs_to_margins}) {
    EXPECT_EQ(testing::transformed({-2.0f, 3.0f}, transform, *loss), (std::vector<float>{-2.0f, 3.0f}));
  }
}

TEST(CustomLossTest, FunctionsAreCalledAsGiven) {
  const auto seen = std::make_shared<Seen>();
  const auto doubling = [](std::span<float> values) {
    for (float& v : values) v *= 2.0f;
  };
  const auto split = [](std::size_t iteration, std::span<const GradPair> pairs) -> std::optional<SplitGradient> {
    // Puts both arguments into the result: the iteration comes back as the width, and the first
    // pair shows that the pairs arrived. It needs at least one pair.
    return SplitGradient{std::vector<GradPair>(pairs.begin(), pairs.begin() + 1), iteration};
  };
  const auto loss = make_custom(2, 0.0f, seen, doubling, split);

  // The labels go as the data holds them (a 2-column matrix) with row weights.
  const std::vector<float> labels{1.0f, 2.0f, 3.0f, 4.0f};
  const std::vector<float> weights{0.5f, 1.5f};
  const std::vector<float> margins{0.1f, 0.2f, 0.3f, 0.4f};
  // Two rows by two outputs, which fits the four margins, the 2-column labels and one weight per
  // row.
  std::vector<GradPair> out = zero_pairs(4);
  loss->gradient_info_at(margins, meta_of(&labels, &weights, 2), out, 5);
  EXPECT_EQ(seen->labels, labels);
  EXPECT_EQ(seen->weights, weights);
  // The pair is exactly what the function wrote. Had the loss applied row weights itself, the
  // second row's 1.5 would have turned it into (0.6, 1.5).
  EXPECT_EQ(out[3], (GradPair{0.4f, 1.0f}));
  // Without labels the function still runs and sees an empty span. The record from the first call
  // is replaced, weights included.
  loss->gradient_info(margins, meta_of(nullptr), out);
  EXPECT_TRUE(seen->labels.empty());
  EXPECT_FALSE(seen->weights.has_value());

  EXPECT_EQ(testing::transformed({1.0f, 2.0f}, &Loss::pred_transform, *loss), (std::vector<float>{2.0f, 4.0f}));
  EXPECT_EQ(testing::transformed({1.0f, 2.0f}, &Loss::eval_transform, *loss), (std::vector<float>{2.0f, 4.0f}));
  EXPECT_EQ(testing::transformed({1.0f, 2.0f}, &Loss::margins_to_probs, *loss), (std::vector<float>{2.0f, 4.0f}));
  // The given transform covers the three directions above but not this one: the values stay 1 and
  // 2 instead of being halved, as an inverse of doubling would do.
  EXPECT_EQ(testing::transformed({1.0f, 2.0f}, &Loss::probs_to_margins, *loss), (std::vector<float>{1.0f, 2.0f}));

  const std::optional<SplitGradient> reduced = loss->split_gradient(3, out);
  ASSERT_TRUE(reduced.has_value());
  // Width 3 is the iteration passed in, and four pairs have been cut to one, so the result came
  // from the supplied function.
  EXPECT_EQ(reduced->width, 3u);
  EXPECT_EQ(reduced->pairs.size(), 1u);
}

}  // namespace
}  // namespace lorvane::objective
