// `Cox`: the loss of "survival:cox", proportional-hazards regression by the
// negative partial log-likelihood (Breslow form for tied times).
//
// Life cycle: `build_loss` creates it (it has no parameters); every round the
// engine asks for gradients. A margin is a log hazard ratio and predictions are
// hazard ratios exp(margin). Labels: |label| is the row's time; a label above 0
// is an observed event, one at or below 0 a row censored at that time. Weights
// scale each row's pair but do not enter the risk sets.
#pragma once

#include "objective/loss.h"

namespace lorvane::objective::survival {

class Cox final : public Loss {
 public:
  std::string name() const override { return "survival:cox"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // exp, in 32 bits.
  void pred_transform(std::span<float> values) const override;
  // ln, in 32 bits.
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  metric::EvalMetric default_metric() const override;
};

}  // namespace lorvane::objective::survival
