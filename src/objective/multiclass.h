// "multi:softmax" and "multi:softprob": the multinomial log loss of K classes,
// K outputs per row turned into class probabilities by the softmax.
//
// The two objectives train identically; prediction reduces a "multi:softmax"
// model's probabilities to a class index. Life cycle: `build_loss` creates one
// from `Multiclass` (K >= 2); the engine checks the labels, takes the centred
// log class frequencies as initial margins, then asks for gradients every round
// and for the softmax when it evaluates and predicts. Immutable and shared by
// every pool thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "objective/loss.h"

namespace lorvane::objective {

class Softmax final : public Loss {
 public:
  Softmax(std::size_t num_class, bool softprob) : num_class_(num_class), softprob_(softprob) {}

  std::size_t num_class() const { return num_class_; }
  bool softprob() const { return softprob_; }

  std::string name() const override { return softprob_ ? "multi:softprob" : "multi:softmax"; }
  std::size_t n_outputs() const override { return num_class_; }
  // `labels` holds one class index per row.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  // The softmax of each row of K values; a trailing partial row is normalised on
  // its own.
  void pred_transform(std::span<float> values) const override;
  std::vector<float> base_margins_info(const data::MetaInfo& info) const override;
  // Refuses the first label that is not a whole number in [0, K).
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::size_t num_class_;
  bool softprob_;
};

}  // namespace lorvane::objective
