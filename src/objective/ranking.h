// `LambdaMart`: the pairwise ranking loss of "rank:pairwise", "rank:ndcg" and
// "rank:map".
//
// Life cycle: `build_loss` fixes the pair count K and the kind; the engine checks
// the data with `validate_info` (query groups, labels in the kind's domain, one
// weight per query) and then asks for gradients every round. Inside each query
// every pair of rows with different labels, whose upper member lies among the
// first K positions by score, pushes the preferred row up and the other down with
// a logistic pair strength scaled by the change of the kind's measure (1 for
// pairwise). Pair formation is deterministic and queries are independent, so the
// result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objective/loss.h"

namespace lorvane::objective {

class LambdaMart final : public Loss {
 public:
  // Stored by number: keep the order.
  enum class Kind : std::uint8_t { Pairwise, Ndcg, Map };

  // The widest vector forms of the pair computation the loss may use where
  // the processor has them; every form gives the same bits (tests compare
  // them), the default takes the fastest.
  enum class Kernels : std::uint8_t { Widest, UpToAvx2, Portable };

  // `pair_count` (K) is at least 1 (`LambdaRank` checks it).
  LambdaMart(std::size_t pair_count, Kind kind, Kernels kernels = Kernels::Widest);

  std::size_t pair_count() const { return pair_count_; }
  Kind kind() const { return kind_; }

  std::string name() const override;
  // The whole input as one query.
  void gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                std::span<GradPair> out) const override;
  void gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                        const data::GroupInfo* groups, std::span<GradPair> out) const override;
  void pred_transform(std::span<float>) const override {}
  void validate_info(const data::MetaInfo& info) const override;
  metric::EvalMetric default_metric() const override;

 private:
  std::size_t pair_count_;
  Kind kind_;
  Kernels kernels_;
};

}  // namespace lorvane::objective
