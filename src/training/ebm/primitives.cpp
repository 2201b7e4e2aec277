#include "training/ebm/primitives.h"

#include "tree/sampler.h"

namespace lorvane::training::ebm {

std::vector<objective::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration) {
  std::vector<objective::GradPair> out(margins.size(), objective::GradPair{});
  run.loss->gradient_info_at(margins, run.info, out, iteration);
  return out;
}

tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows,
                   const std::vector<std::uint32_t>& features, std::uint64_t seed) {
  tree::ColumnSampler sampler = tree::ColumnSampler::with_tree_set(features, seed);
  tree::builder::GrownTree grown =
      prepared.build_tree(params, dtrain, SlotGradients{pairs, rows, nullptr}, sampler, TreeExtras{nullptr, 0, false});
  return std::move(grown.first);
}

}  // namespace lorvane::training::ebm
