// The training-objective interface `Loss`, the gradient driver the built-in
// losses fill their buffers with, and the shared first-margin estimators.
//
// Life cycle of a loss (one per training run, prediction transform or model check):
//   1. `Objective::build_loss` builds it; it is held through a `LossPtr`, shared by
//      every thread of the pool, and never changes afterwards.
//   2. Before training the engine asks `requires_labels` and `validate_info`; with a
//      `base_score` it calls `validate_base_score` and `probs_to_margins`, without
//      one `base_margins_info` (exactly `n_outputs` values, all finite).
//   3. Every round: `gradient_info_at` with the round's margins and index, then
//      `split_gradient` on the filled buffer.
//   4. Evaluation: `eval_transform` on a copy of the margins, then the metrics.
//      Prediction of values: `pred_transform`.
// Margins, predictions and gradient buffers are row-major rows x `n_outputs`; the
// cell of row r and output j is at r * n_outputs + j. A loss keeps no reference to
// the arrays it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "data/meta.h"
#include "metric/metric.h"
#include "objective/grad_pair.h"

namespace lorvane::objective {

// One weight per row, or none (every row weighs 1).
using Weights = std::optional<std::span<const float>>;

// A reduced gradient buffer for split search: `width` pairs per row.
struct SplitGradient {
  std::vector<GradPair> pairs;
  std::size_t width = 0;
};

// The unweighted loss of one single-output cell.
using PointwiseLoss = std::function<double(float margin, float label)>;

class Loss {
 public:
  virtual ~Loss() = default;

  // 1. The objective name the loss reports.
  virtual std::string name() const = 0;
  // 2. Margins (and gradient cells) per row.
  virtual std::size_t n_outputs() const { return 1; }
  // 3. One pair per cell of every row; `labels` holds the loss's labels per row.
  virtual void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        std::span<GradPair> out) const = 0;
  // 4. As `gradient`, for losses that need the query groups; ignores them by default.
  virtual void gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                Weights weights, const data::GroupInfo* groups,
                                std::span<GradPair> out) const;
  // 5. Labels, weights and groups taken from the meta information.
  virtual void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                             std::span<GradPair> out) const;
  // 6. The form called every round; `iteration` is the 0-based round.
  virtual void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info,
                                std::span<GradPair> out, std::size_t iteration) const;
  // 7. True when hessians do not depend on the margins.
  virtual bool const_hess() const { return false; }
  // 8. Margins to predictions on the response scale, in place.
  virtual void pred_transform(std::span<float> values) const = 0;
  // 9. The initial margin of each output from labels and weights (n_outputs
  // values; NaN when the labels cannot be used). The default, for single-output
  // losses, takes one Newton step from zero margins.
  virtual std::vector<float> base_margins_info(const data::MetaInfo& info) const;
  // 10. Applied to margins before metrics score them.
  virtual void eval_transform(std::span<float> values) const { pred_transform(values); }
  // 11. The inverse of the output transform, for a user-given `base_score`.
  virtual void probs_to_margins(std::span<float> values) const {}
  // 12. Throws for a `base_score` outside the objective's output domain.
  virtual void validate_base_score(double base_score) const {}
  // 13. Initial margins back to the scale of a `base_score`.
  virtual void margins_to_probs(std::span<float> values) const { pred_transform(values); }
  // 14. Throws for labels, bounds, groups or weights the loss cannot use.
  virtual void validate_info(const data::MetaInfo& info) const {}
  // 15. Whether training needs labels.
  virtual bool requires_labels() const { return true; }
  // 16. A reduced buffer for split search, or none to use the full one.
  virtual std::optional<SplitGradient> split_gradient(std::size_t iteration,
                                                      std::span<const GradPair> pairs) const {
    return std::nullopt;
  }
  // 17. The loss of one cell, for procedures that need loss values.
  virtual std::optional<PointwiseLoss> pointwise_loss() const { return std::nullopt; }
  // 18. The metric evaluated when the user configures none.
  virtual metric::EvalMetric default_metric() const = 0;

 protected:
  // The default `base_margins_info` with `to_probs` in place of
  // `pred_transform`: one Newton step from zero margins, through `to_probs` and
  // `probs_to_margins`; one NaN when the labels or weights do not fit the rows.
  std::vector<float> newton_step_margins(const data::MetaInfo& info,
                                         const std::function<void(std::span<float>)>& to_probs) const;
};

using LossPtr = std::shared_ptr<const Loss>;

// The rows of one block of the gradient driver.
struct RowBlock {
  std::size_t first_row = 0;
  std::span<const float> margins;  // rows x k
  std::span<const float> labels;   // rows x labels per row
  Weights weights;                 // one per row, or none
  std::span<GradPair> out;         // rows x k
};

// The driver goes parallel from this many rows, in blocks of `kGradientBlockRows`
// rows; the last block takes the remainder, so no block is shorter.
inline constexpr std::size_t kGradientParallelRows = 16384;
inline constexpr std::size_t kGradientBlockRows = 8192;

namespace detail {
using BlockCallback = void (*)(void* context, const RowBlock& block);
// The driver proper, behind one indirect call per block so that the pool's
// headers stay out of every loss.
void run_row_blocks(std::size_t k, std::size_t labels_per_row, std::span<const float> margins,
                    std::span<const float> labels, Weights weights, std::span<GradPair> out,
                    BlockCallback callback, void* context);
}  // namespace detail

// Runs `block_fn(const RowBlock&)` over the rows (labels length / labels_per_row)
// with k cells each: once over all rows, or, from 16,384 rows in a pool of two or
// more threads, over blocks of 8,192 rows as pool tasks. Margins and `out` must
// hold rows x k cells and weights one per row (an internal error otherwise).
// Cells depend on their own row only, so the output does not depend on the
// schedule.
template <class BlockFn>
void rowwise_cells(std::size_t k, std::size_t labels_per_row, std::span<const float> margins,
                   std::span<const float> labels, Weights weights, std::span<GradPair> out,
                   BlockFn&& block_fn) {
  using Fn = std::remove_reference_t<BlockFn>;
  detail::run_row_blocks(
      k, labels_per_row, margins, labels, weights, out,
      [](void* context, const RowBlock& block) { (*static_cast<Fn*>(context))(block); },
      const_cast<void*>(static_cast<const void*>(std::addressof(block_fn))));
}

// A block function for one output per row from a per-cell rule
// rule(margin, label, weight) -> GradPair; the weight is 1 without weights.
template <class Rule>
auto elementwise_gradient(Rule rule) {
  return [rule](const RowBlock& block) {
    const float* margins = block.margins.data();
    const float* labels = block.labels.data();
    GradPair* out = block.out.data();
    const std::size_t rows = block.out.size();
    if (block.weights) {
      const float* weights = block.weights->data();
      for (std::size_t r = 0; r < rows; ++r) out[r] = rule(margins[r], labels[r], weights[r]);
    } else {
      for (std::size_t r = 0; r < rows; ++r) out[r] = rule(margins[r], labels[r], 1.0f);
    }
  };
}

// One Newton step from zero for each of k outputs: -G_j / max(H_j, 1e-6) over the
// complete rows of k cells, sums in 64-bit in row order, rounded to 32 bits.
std::vector<float> fit_stump(std::span<const GradPair> pairs, std::size_t k);

// The refusals the losses share, with their fixed texts.
// Throws `InvalidData` "labels": "outside the objective's valid domain".
[[noreturn]] void refuse_labels();
// Refuses at the first label `refused` answers true for; a view without labels passes.
template <class Refused>
void refuse_labels_if(const data::MetaInfo& info, Refused refused) {
  if (!info.labels) return;
  for (const float label : *info.labels) {
    if (refused(label)) refuse_labels();
  }
}
// Throws `InvalidParameter` "base_score": "is outside the objective's valid output domain".
[[noreturn]] void refuse_base_score();
// Refuses a `base_score` that is not above 0 (NaN included).
void require_positive_base_score(double base_score);

// The weighted mean of the labels (64-bit, row order); 0 without labels or when
// the weights sum to 0.
double weighted_label_mean(const data::MetaInfo& info);

}  // namespace lorvane::objective
