// `Xendcg`: the listwise ranking loss of "rank:xendcg".
//
// Life cycle: `build_loss` hands it the training seed; the engine checks the data
// with `validate_info` (query groups, whole labels 0 to 31, one weight per query)
// and asks for gradients every round through `gradient_info_at`, whose round index
// changes the perturbation. Inside each query the softmax of the scores is
// compared with a target distribution of randomly perturbed gains 2^label − u,
// u uniform in [0, 1), and the difference becomes gradients by a three-term
// expansion with a diagonal hessian. The noise is drawn per row from the
// stateless generator keyed by (seed, round, query index), so results are
// reproducible and independent of the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objective/loss.h"

namespace lorvane::objective {

class Xendcg final : public Loss {
 public:
  explicit Xendcg(std::uint64_t seed) : seed_(seed) {}

  std::uint64_t seed() const { return seed_; }

  std::string name() const override { return "rank:xendcg"; }
  // The whole input as one query, round 0.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                     std::span<GradPair> out) const override;
  void gradient_info_at(std::span<const float> margins, const data::MetaInfo& info, std::span<GradPair> out,
                        std::size_t iteration) const override;
  void pred_transform(std::span<float>) const override {}
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

  // The gradients of every query at round `iteration`.
  void query_gradients(std::span<const float> scores, std::span<const float> labels, Weights weights,
                       const data::GroupInfo* groups, std::span<GradPair> out, std::size_t iteration) const;

 private:
  std::uint64_t seed_;
};

}  // namespace lorvane::objective
