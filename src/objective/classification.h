// The binary-classification losses: the logistic loss behind "binary:logistic",
// "reg:logistic" and "binary:logitraw", and the hinge loss of "binary:hinge".
//
// Life cycle: `build_loss` creates one from the objective (wrapping the logistic
// loss in `MultiTarget` for "reg:logistic" and "binary:logistic" on a label
// matrix); the engine validates labels and any `base_score`, takes the initial
// margin, then asks for gradients every round and for the transforms when it
// evaluates and predicts. Immutable and shared by every pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

// Which objective a `LogisticLoss` serves; stored as a byte by position.
enum class LogisticMode : std::uint8_t {
  Binary,      // "binary:logistic"
  Regression,  // "reg:logistic"
  Raw,         // "binary:logitraw": predictions stay margins
};

// The margin of a probability, with the probability first held to
// [1e-6, 0.999999] (a NaN stays NaN); every value in place.
void clamped_logit_inplace(std::span<float> values);

class LogisticLoss final : public Loss {
 public:
  LogisticLoss(float scale_pos_weight, LogisticMode mode) : scale_pos_weight_(scale_pos_weight), mode_(mode) {}

  float scale_pos_weight() const { return scale_pos_weight_; }
  LogisticMode mode() const { return mode_; }

  std::string name() const override;
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // The sigmoid for all three names: metrics of "binary:logitraw" (log loss)
  // score probabilities although its predictions are margins.
  void eval_transform(std::span<float> values) const override;
  void probs_to_margins(std::span<float> values) const override;
  void validate_base_score(double base_score) const override;
  // The scalar sigmoid (none when raw): base scores are a handful of values
  // written into model files, and keep the arithmetic they have always had.
  void margins_to_probs(std::span<float> values) const override;
  // Refuses the first label outside [0, 1] (NaN included).
  void validate_info(const data::MetaInfo& info) const override;
  std::optional<PointwiseLoss> pointwise_loss() const override;
  metric::EvalMetric default_metric() const override;

 private:
  bool raw() const { return mode_ == LogisticMode::Raw; }

  float scale_pos_weight_;
  LogisticMode mode_;
};

// "binary:hinge": labels 0/1 read as -1/+1; predictions are class indicators.
class Hinge final : public Loss {
 public:
  std::string name() const override { return "binary:hinge"; }
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // 1 for a value above 0, else 0 (NaN gives 0).
  void pred_transform(std::span<float> values) const override;
  // The initial margin is the shared Newton step through the class indicator:
  // 1 when positive labels outweigh negative ones, else 0.
  void margins_to_probs(std::span<float>) const override {}
  metric::EvalMetric default_metric() const override;
};

}  // namespace lorvane::objective
