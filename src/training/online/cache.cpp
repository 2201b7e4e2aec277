#include "training/online/cache.h"

#include <cmath>
#include <string>

#include "checked.h"
#include "data/ghist.h"
#include "error.h"
#include "text.h"
#include "training/margins.h"
#include "training/walk.h"
#include "tree/builder/shared.h"

namespace lorvane::training::online {

namespace {

// Fails unless every leaf of the first tree holds eta times the Newton value
// of the rows the cache routed to it (within 0.001 × (|v| + 1)).
void check_first_tree(const config::TrainingParams& params, const tree::RegTree& tree, const TreeCache& cached) {
  const tree::builder::BuilderConfig config(params);
  const tree::SplitRegularisers& p = config.regularisers;
  const float eta = static_cast<float>(params.eta);
  for (std::size_t j = 0; j < tree.nodes.size(); ++j) {
    const tree::Node& node = tree.nodes[j];
    if (!node.is_leaf()) continue;
    const double grad = cached.nodes[j].sum.grad;
    const double hess = cached.nodes[j].sum.hess;
    if (!(hess > 0.0)) continue;
    const double weight = hess < p.min_child_weight ? 0.0 : tree::capped_weight(p, grad, hess);
    const float expected = tree::to_f32(weight) * eta;
    const float stored = node.leaf_value;
    const float allowed = (std::fabs(expected) + 1.0f) * 0.001f;
    if (!(allowed >= std::fabs(stored - expected)))
      throw LorvaneError::incompatible_model(
          "model",
          format("leaf {} of the first tree holds {}, but these parameters give {} on this data: the approximate "
                 "mode updates only models trained with these parameters on this data (not, for example, an "
                 "imported LightGBM model, whose first tree carries the label average)",
                 j, stored, expected));
  }
}

}  // namespace

void add_to_node(NodeCache& node, const tree::GradStats& pair, std::span<const std::uint32_t> bins,
                 std::size_t total_bins) {
  node.sum += pair;
  if (node.hist.empty()) node.hist.assign(total_bins, tree::GradStats{});
  tree::GradStats* hist = node.hist.data();
  for (const std::uint32_t bin : bins) hist[bin] += pair;
}

std::vector<std::uint32_t> row_bins(const data::HistCuts& cuts, const data::DMatrix& data, std::size_t row) {
  std::vector<std::uint32_t> bins;
  data.for_each_in_row(row, [&](std::size_t column, float value) { bins.push_back(cuts.bin_of(column, value)); });
  return bins;
}

Cache build_cache(const config::TrainingParams& params, const data::DMatrix& data, const model::BoostedModel& model,
                  double tolerance) {
  Cache cache;
  cache.tolerance = tolerance;
  cache.cuts = data::HistCuts::from_dmatrix(data, static_cast<std::size_t>(params.max_bin));
  const data::GHistIndex index = data::GHistIndex::from_dmatrix(data, cache.cuts.clone());
  cache.no_missing = index.dense;
  const objective::LossPtr loss = params.loss(1);
  const std::size_t n_rows = data.n_rows();
  const std::size_t total_bins = cache.cuts.total_bins();

  std::size_t internal = 0;
  for (const tree::RegTree& tree : model.trees())
    for (const tree::Node& node : tree.nodes) internal += node.is_leaf() ? 0 : 1;
  (void)checked_product("the online update cache", {internal, total_bins, sizeof(tree::GradStats)});

  std::vector<float> margins(n_rows, model.base_score.front());
  const data::MetaInfo info = data.info();
  cache.tree_caches.reserve(model.num_trees());
  for (std::size_t t = 0; t < model.num_trees(); ++t) {
    const tree::RegTree& tree = model.trees()[t];
    TreeCache cached;
    cached.gpairs.resize(n_rows);
    loss->gradient_info(margins, info, cached.gpairs);
    cached.nodes.resize(tree.nodes.size());
    index.bins.visit([&](const auto& ids) {
      std::vector<std::uint32_t> row_ids;
      for (std::size_t row = 0; row < n_rows; ++row) {
        const tree::GradStats pair{static_cast<double>(cached.gpairs[row].grad),
                                   static_cast<double>(cached.gpairs[row].hess)};
        row_ids.assign(ids.begin() + static_cast<std::ptrdiff_t>(index.row_ptr[row]),
                       ids.begin() + static_cast<std::ptrdiff_t>(index.row_ptr[row + 1]));
        const RowCells cells(data, row);
        std::size_t id = 0;
        for (;;) {
          const tree::Node& node = tree.nodes[id];
          if (node.is_leaf()) {
            cached.nodes[id].sum.grad += pair.grad;
            cached.nodes[id].sum.hess += pair.hess;
            break;
          }
          add_to_node(cached.nodes[id], pair, row_ids, total_bins);
          const bool left = tree::goes_left(tree.categories, node, cells(node.split_feature));
          id = static_cast<std::size_t>(left ? node.left : node.right);
        }
      }
    });
    if (t == 0) check_first_tree(params, tree, cached);
    add_tree_margins(tree, data, margins, 1, false, 0);
    cache.tree_caches.push_back(std::move(cached));
  }
  return cache;
}

}  // namespace lorvane::training::online
