#include "inference/refit.h"

#include <cmath>

#include "error.h"
#include "inference/boulevard.h"
#include "model/predict.h"
#include "training/boulevard/recursion.h"

namespace lorvane::inference {

namespace {

using training::boulevard::Recursion;
using training::boulevard::RecursionConfig;

bool is_boulevard_ebm(const model::BoostedModel& model) { return model.ebm && model.ebm->boulevard.has_value(); }

}  // namespace

std::vector<bool> row_sample(std::size_t n, Rng& rng, double subsample) {
  if (subsample >= 1.0) return std::vector<bool>(n, true);
  std::vector<bool> keep(n, false);
  bool any = false;
  for (std::size_t r = 0; r < n; ++r) {
    keep[r] = subsample > rng.next_f64();
    any = any || keep[r];
  }
  if (!any && n > 0) keep[rng.below(n)] = true;
  return keep;
}

void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves, std::size_t rows) {
  const std::size_t n_trees = trees.size();
  LORVANE_ENSURE(leaves.size() >= rows * n_trees, "leaf matrix shorter than rows × trees");
  std::vector<std::uint64_t> counts;
  for (std::size_t t = 0; t < n_trees; ++t) {
    std::vector<tree::Node>& nodes = trees[t].nodes;
    counts.assign(nodes.size(), 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::uint32_t node = leaves[r * n_trees + t];
      LORVANE_ENSURE(node < nodes.size(), "leaf index outside its tree");
      ++counts[node];
    }
    // Children always follow their parent, so a reverse scan finishes both
    // children before the split that holds them.
    for (std::size_t j = nodes.size(); j-- > 0;) {
      const tree::Node& node = nodes[j];
      if (node.is_leaf()) continue;
      counts[j] = counts[static_cast<std::size_t>(node.left)] + counts[static_cast<std::size_t>(node.right)];
    }
    for (std::size_t j = 0; j < nodes.size(); ++j) nodes[j].sum_hess = static_cast<float>(counts[j]);
  }
}

model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values) {
  const bool ebm = is_boulevard_ebm(model);
  if (!ebm && !model.boulevard) {
    throw LorvaneError::incompatible_model(
        "model", "not a Boulevard fit: train it with `booster = boulevard` (or `booster = ebm` with `ebm_boulevard`)");
  }
  check_data(model, values, "values", true);
  const std::vector<float>& labels = *values.labels();
  for (const float label : labels) {
    if (!std::isfinite(label)) throw LorvaneError::invalid_data("values", "labels must be finite");
  }
  const std::size_t n = values.n_rows();
  double label_sum = -0.0;
  for (std::size_t r = 0; r < n; ++r) label_sum += static_cast<double>(labels[r]);
  if (ebm) {
    throw LorvaneError::incompatible_model(
        "model", "the honest refit of a Boulevard explainable boosting machine is not available in this build");
  }

  const BoulevardInfo& info = *model.boulevard;
  const float base = info.intercept_from_labels ? static_cast<float>(label_sum / static_cast<double>(n))
                                                : model.base_score.at(0);
  const model::LeafIds leaves = model::predict_leaf(model, values, model::Iterations::all());
  const std::size_t n_trees = model.num_trees();
  model::BoostedModel refit = model.clone();
  const std::span<tree::RegTree> trees = refit.trees_mut();

  const std::size_t slots = std::max<std::size_t>(model.num_parallel_tree, 1);
  RecursionConfig config;
  config.truncation = info.truncation;
  config.dropout = info.dropout;
  config.learning_rate = info.learning_rate;
  config.num_parallel_tree = slots;
  config.seed = info.seed;
  config.stream = training::boulevard::kRefitStream;
  Recursion recursion(config, n);

  const double base_wide = static_cast<double>(base);
  std::vector<double> totals;
  std::vector<std::uint64_t> counts;
  const training::boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, Rng& rng,
                                                std::size_t round, std::size_t first_slot) {
    std::vector<std::vector<float>> outputs;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const std::size_t t = round * slots + first_slot + i;
      LORVANE_ENSURE(t < n_trees, "refit round past the model's trees");
      std::vector<tree::Node>& nodes = trees[t].nodes;
      const std::vector<bool> keep = row_sample(n, rng, info.subsample);
      totals.assign(nodes.size(), 0.0);
      counts.assign(nodes.size(), 0);
      const std::vector<double>& offset = offsets[i];
      for (std::size_t r = 0; r < n; ++r) {
        if (!keep[r]) continue;
        const std::uint32_t leaf = leaves.ids[r * n_trees + t];
        totals[leaf] = ((static_cast<double>(labels[r]) - base_wide) - offset[r]) + totals[leaf];
        ++counts[leaf];
      }
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        if (!nodes[j].is_leaf()) continue;
        const double denominator = static_cast<double>(counts[j]) + info.reg_lambda;
        nodes[j].leaf_value = denominator > 0.0 ? static_cast<float>(totals[j] / denominator) : 0.0f;
      }
      std::vector<float> output(n);
      for (std::size_t r = 0; r < n; ++r) output[r] = nodes[leaves.ids[r * n_trees + t]].leaf_value;
      outputs.push_back(std::move(output));
    }
    return outputs;
  };
  const std::size_t rounds = n_trees / refit.trees_per_iteration();
  for (std::size_t m = 0; m < rounds; ++m) recursion.step(fit);

  const double numerator = slots <= 1 ? 1.0 + (1.0 - info.dropout) * info.learning_rate : 1.0;
  const float factor = static_cast<float>(numerator / static_cast<double>(std::max<std::size_t>(rounds, 1)));
  for (tree::RegTree& tree : trees) tree.scale_leaves(factor);
  update_covers(trees, leaves.ids, n);
  refit.base_score.assign(1, base);
  refit.best_iteration.reset();
  for (const tree::RegTree& tree : trees) {
    for (const tree::Node& node : tree.nodes) {
      if (!std::isfinite(node.leaf_value)) {
        throw LorvaneError::invalid_data("values", "the refitted leaves overflow f32");
      }
    }
  }
  return refit;
}

}  // namespace lorvane::inference
