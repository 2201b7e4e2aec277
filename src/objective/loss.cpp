/*
 * Supplies the default behaviour of the loss interface and the numeric helpers its implementations
 * share. The gradient defaults form a chain, from the per-round form through the meta-information
 * and grouped forms down to `gradient`, each dropping what the next does not take, so a loss
 * overrides the level whose data it needs. The first-margin estimate enters that chain at zero
 * margins and reduces the pairs with `fit_stump`. The block driver checks buffer sizes, then runs
 * a callback over the rows, serially or as pool tasks.
 */
#include "objective/loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "parallel.h"

namespace lorvane::objective {

void Loss::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                            const data::GroupInfo* groups, std::span<GradPair> out) const {
  gradient(margins, labels, weights, out);
}

void Loss::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                         std::span<GradPair> out) const {
  // Missing labels become an empty span, which the block driver counts as zero rows; it then fails
  // its size check if there are margins.
  gradient_grouped(margins, info.labels.value_or(std::span<const float>()), info.weights, info.groups, out);
}

// Drops the round index. The first-margin estimate calls `gradient_info` directly, so an override
// of this form has no effect on it.
void Loss::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info,
                            std::span<GradPair> out, std::size_t iteration) const {
  gradient_info(margins, info, out);
}

std::vector<float> Loss::base_margins_info(const data::MetaInfo& info) const {
  return newton_step_margins(info, [this](std::span<float> values) { pred_transform(values); });
}

std::vector<float> Loss::newton_step_margins(const data::MetaInfo& info,
                                             const std::function<void(std::span<float>)>& to_probs) const {
  // Only the layout check is guarded; an error thrown while computing the gradient still reaches
  // the caller.
  try {
    data::check_layout(info);
  } catch (const LorvaneError&) {
    // The engine refuses the non-finite margin with its own message.
    return {std::numeric_limits<float>::quiet_NaN()};
  }
  // One zero margin per row, which is why this estimate suits single-output losses only.
  const std::vector<float> margins(info.n_rows, 0.0f);
  std::vector<GradPair> pairs = zero_pairs(info.n_rows);
  gradient_info(margins, info, pairs);
  std::vector<float> value = fit_stump(pairs, 1);
  to_probs(value);
  // Undoes `to_probs`. A loss that keeps the default no-op here returns the value as `to_probs`
  // left it.
  probs_to_margins(value);
  return value;
}

namespace detail {

void run_row_blocks(std::size_t k, std::size_t labels_per_row, std::span<const float> margins,
                    std::span<const float> labels, Weights weights, std::span<GradPair> out,
                    BlockCallback callback, void* context) {
  LORVANE_ENSURE(labels_per_row > 0, "a gradient reads at least one label per row");
  const std::size_t n_rows = labels.size() / labels_per_row;
  // Zero outputs are handled apart to avoid dividing by zero. The remainder test matters because
  // 10 margins at k = 3 would otherwise pass for 3 rows.
  const bool cells_fit = k == 0 ? margins.empty() && out.empty()
                                : margins.size() % k == 0 && margins.size() / k == n_rows &&
                                      out.size() == margins.size();
  LORVANE_ENSURE(cells_fit, "margins and gradient buffer hold n_rows x n_outputs cells");
  LORVANE_ENSURE(!weights || weights->size() == n_rows, "one weight per label row");
  if (n_rows == 0) return;

  // Row offsets become cell offsets here: with k = 3, row 8,192 starts at margin 24,576. Blocks
  // write disjoint parts of `out`, so tasks need no lock there, but the callback itself may run on
  // several threads at once.
  const auto run = [&](std::size_t begin, std::size_t end) {
    const std::size_t rows = end - begin;
    const RowBlock block{begin, margins.subspan(begin * k, rows * k),
                         labels.subspan(begin * labels_per_row, rows * labels_per_row),
                         weights ? Weights(weights->subspan(begin, rows)) : std::nullopt,
                         out.subspan(begin * k, rows * k)};
    callback(context, block);
  };
  // With k = 0 the callback still runs once, over rows without cells.
  if (n_rows < kGradientParallelRows || k == 0 || parallel::max_threads() < 2) {
    run(0, n_rows);
    return;
  }
  // Whole blocks of 8,192 rows; the last one also takes the remainder, so that no
  // block is shorter than the others.
  const std::size_t blocks = n_rows / kGradientBlockRows;
  // For 20,000 rows there are two blocks, 0 to 8,192 and 8,192 to 20,000. The row threshold above
  // guarantees at least two.
  parallel::for_chunks(blocks, 1, /*parallel=*/true, [&](std::size_t b, std::size_t, std::size_t) {
    const std::size_t begin = b * kGradientBlockRows;
    run(begin, b + 1 == blocks ? n_rows : begin + kGradientBlockRows);
  });
}

}  // namespace detail

// The pairs (1, 2) and (-3, 2) with k = 1 sum to -2 and 4, giving a step of 0.5. Without rows
// every step is zero.
std::vector<float> fit_stump(std::span<const GradPair> pairs, std::size_t k) {
  LORVANE_ENSURE(k > 0, "fit_stump needs at least one output");
  std::vector<double> grad_sums(k, 0.0);
  std::vector<double> hess_sums(k, 0.0);
  const std::size_t rows = pairs.size() / k;
  for (std::size_t r = 0; r < rows; ++r) {
    const GradPair* row = pairs.data() + r * k;
    for (std::size_t j = 0; j < k; ++j) {
      grad_sums[j] += static_cast<double>(row[j].grad);
      hess_sums[j] += static_cast<double>(row[j].hess);
    }
  }
  std::vector<float> step(k);
  for (std::size_t j = 0; j < k; ++j) {
    // std::max would keep a NaN sum when it comes first; a NaN hessian sum
    // counts as the floor.
    const double hess = hess_sums[j] > 1e-6 ? hess_sums[j] : 1e-6;
    // Zero or negative hessian sums also use the floor, so a gradient sum of 0.002 then steps to
    // -2000. A NaN gradient sum passes through.
    step[j] = static_cast<float>(-grad_sums[j] / hess);
  }
  return step;
}

void refuse_labels() { throw LorvaneError::invalid_data("labels", "outside the objective's valid domain"); }

void refuse_base_score() {
  throw LorvaneError::invalid_parameter("base_score", "is outside the objective's valid output domain");
}

void require_positive_base_score(double base_score) {
  // Written as a negation because `base_score <= 0.0` would be false for NaN and let it through.
  if (!(base_score > 0.0)) refuse_base_score();
}

double weighted_label_mean(const data::MetaInfo& info) {
  const std::span<const float> labels = info.labels.value_or(std::span<const float>());
  if (info.weights) {
    const std::span<const float> weights = *info.weights;
    double total = 0.0;
    for (float w : weights) total += static_cast<double>(w);
    // Also catches a negative or NaN total.
    if (!(total > 0.0)) return 0.0;
    // Bounds the reads when the lengths differ, though the total still covers all weights. Labels
    // 2 and 6 with weights 1 and 3 give 0.5 + 4.5 = 5.
    const std::size_t n = std::min(weights.size(), labels.size());
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      mean += static_cast<double>(weights[i]) * (static_cast<double>(labels[i]) / total);
    return mean;
  }
  if (labels.empty()) return 0.0;
  const double count = static_cast<double>(labels.size());
  double mean = 0.0;
  // Dividing before adding keeps the running sum near the size of the labels.
  for (float y : labels) mean += static_cast<double>(y) / count;
  return mean;
}

}  // namespace lorvane::objective
