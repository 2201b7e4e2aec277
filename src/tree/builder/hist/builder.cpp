/*
 * Sets up the growth of one tree and picks how it runs. The constructor settles the split search
 * from the parameters. build_inner gives the backend the index and the pairs, then either lets the
 * symmetric builder do the whole job or takes a Grower through its three stages: root entry,
 * growth by policy, finish.
 */
#include "tree/builder/hist/builder.h"

#include <utility>

#include "error.h"
#include "tree/builder/hist/grower.h"
#include "tree/builder/oblivious.h"

namespace lorvane::tree::builder {

namespace {

// Extra trees are checked first, so with both options set the search kind is ExtraTrees, and
// path_smooth then decides nothing here.
SearchMode search_mode(const config::TrainingParams& params) {
  if (params.extra_trees) return SearchMode{SearchMode::Kind::ExtraTrees, *params.extra_trees};
  if (params.path_smooth > 0.0) return SearchMode{SearchMode::Kind::PathSmooth, 0};
  return SearchMode{};
}

}  // namespace

HistTreeBuilder::HistTreeBuilder(const config::TrainingParams& params, std::shared_ptr<hist::HistogramBackend> backend,
                                 std::unique_ptr<HistReuse> reuse, std::uint64_t quant_seed)
    : search(search_mode(params)),
      path_smooth(params.path_smooth),
      config(params),
      reuse(std::move(reuse)),
      backend(std::move(backend)),
      quant_seed(quant_seed) {
  // Read through `this->` because the parameter of the same name has been moved from and would be
  // null here.
  LORVANE_ENSURE(this->backend != nullptr, "a histogram tree builder needs a backend");
}

GrownTree HistTreeBuilder::build_inner(const data::GHistIndex& index, std::span<const objective::GradPair> gpairs,
                                       std::span<const std::uint32_t> rows, ColumnSampler& sampler,
                                       bool keep_leaf_rows) const {
  backend->prepare(index, gpairs);
  const config::GrowPolicy policy = config.params.grow_policy;
  if (policy == config::GrowPolicy::Symmetric) {
    return SymmetricTreeBuilder{config, *backend}.build(index, gpairs, rows, sampler, keep_leaf_rows);
  }
  growth::Grower grower(*this, index, gpairs, sampler, keep_leaf_rows);
  growth::NodeEntry root = grower.root(rows);
  switch (policy) {
    case config::GrowPolicy::Depthwise:
      grower.grow_depthwise(std::move(root));
      break;
    case config::GrowPolicy::Lossguide:
      grower.grow_lossguide(std::move(root));
      break;
    case config::GrowPolicy::Symmetric:
      panic("internal error: entered unreachable code: symmetric trees return above");
  }
  return grower.finish();
}

}  // namespace lorvane::tree::builder
