/*
 * Gives the trees of a Boulevard model new leaf values from new rows while their splits stay as
 * they are. `honest_refit` checks the model and the labels, then hands an EBM to `ebm_refit` or
 * runs a single recursion itself. Both look up each row's leaf in each tree once and give the
 * recursion a callback that writes leaves into a clone and returns the row outputs. Leaves are
 * scaled only after a recursion's last round, since the callback works with unscaled ones; covers
 * and the finiteness check follow.
 */
#include "inference/refit.h"

#include <cmath>

#include "ebm/info.h"
#include "error.h"
#include "inference/boulevard.h"
#include "model/predict.h"
#include "training/boulevard/recursion.h"

namespace lorvane::inference {

namespace {

using training::boulevard::Recursion;
using training::boulevard::RecursionConfig;

// Must hold before `ebm_refit` is called, which dereferences both optionals untested.
bool is_boulevard_ebm(const model::BoostedModel& model) { return model.ebm && model.ebm->boulevard.has_value(); }

// Meant for the final, scaled leaves: a mean that is finite as a double can still leave the f32
// range when it is narrowed.
void check_finite_leaves(std::span<const tree::RegTree> trees) {
  for (const tree::RegTree& tree : trees) {
    for (const tree::Node& node : tree.nodes) {
      if (!std::isfinite(node.leaf_value)) {
        throw LorvaneError::invalid_data("values", "the refitted leaves overflow f32");
      }
    }
  }
}

// The refit of a Boulevard EBM: stage by stage, each stage's recursion replayed
// on `values` on top of the stages before it, every tree re-centred over the
// new rows; then the term means recomputed on them.
model::BoostedModel ebm_refit(const model::BoostedModel& model, const data::DMatrix& values, double label_sum) {
  const ebm::EbmInfo& info = *model.ebm;
  const ebm::EbmBoulevard& settings = *info.boulevard;
  const std::vector<float>& labels = *values.labels();
  const std::size_t n = values.n_rows();
  const double mean = label_sum / static_cast<double>(n);
  // Each row's prediction from the mean and the stages finished so far; a stage fits what this
  // leaves over.
  std::vector<double> base(n, mean);
  const model::LeafIds leaves = model::predict_leaf(model, values, model::Iterations::all());
  const std::size_t n_trees = model.num_trees();
  const std::vector<ebm::EbmStage> stages = info.stages();
  model::BoostedModel refit = model.clone();
  const std::span<tree::RegTree> trees = refit.trees_mut();

  std::vector<double> totals;
  std::vector<std::uint64_t> counts;
  std::vector<double> values64;
  for (const ebm::EbmStage& stage : stages) {
    RecursionConfig config;
    config.learning_rate = settings.learning_rate;
    // XOR with a constant keeps different stage indices on different streams.
    config.stream = static_cast<std::uint64_t>(stage.index) ^ training::boulevard::kRefitStream;
    Recursion recursion(config, n);
    std::vector<double> accumulated(n, 0.0);
    const std::size_t k = stage.terms.size();
    const training::boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, Rng& rng,
                                                  std::size_t round, std::size_t) {
      const std::vector<double>& offset = offsets[0];
      std::vector<double> output(n, 0.0);
      for (std::size_t j = 0; j < k; ++j) {
        // Trees lie round by round, one per term: with begin 10, k = 3, round 2 and j = 1 this is
        // tree 10 + 6 + 1 = 17.
        const std::size_t t = stage.trees.begin + round * k + j;
        LORVANE_ENSURE(t < n_trees && t < stage.trees.end, "refit round past the stage's trees");
        std::vector<tree::Node>& nodes = trees[t].nodes;
        // Drawn afresh for each tree from the generator the recursion passes in, so changing the
        // order or number of draws changes the result.
        const std::vector<bool> keep = row_sample(n, rng, settings.subsample);
        totals.assign(nodes.size(), 0.0);
        counts.assign(nodes.size(), 0);
        for (std::size_t r = 0; r < n; ++r) {
          if (!keep[r]) continue;
          const std::uint32_t leaf = leaves.ids[r * n_trees + t];
          // All k trees of a round use the same offset, so no term sees what the others of its
          // round have just fitted.
          totals[leaf] = ((static_cast<double>(labels[r]) - base[r]) - offset[r]) + totals[leaf];
          ++counts[leaf];
        }
        values64.assign(nodes.size(), 0.0);
        for (std::size_t q = 0; q < nodes.size(); ++q) {
          if (!nodes[q].is_leaf()) continue;
          // With `reg_lambda` 0, a leaf no sampled row reaches would divide 0 by 0; it gets 0
          // instead. A total of 6 over 2 rows with `reg_lambda` 1 gives 2.
          const double denominator = static_cast<double>(counts[q]) + settings.reg_lambda;
          values64[q] = denominator > 0.0 ? totals[q] / denominator : 0.0;
        }
        double centre = 0.0;
        // The centre runs over all n rows, also those outside the sample. Leaves 3 and 1 holding 1
        // and 3 rows have centre (3 + 3) / 4 = 1.5 and become 1.5 and −0.5, which sum to zero over
        // the rows.
        for (std::size_t r = 0; r < n; ++r) centre += values64[leaves.ids[r * n_trees + t]];
        centre /= static_cast<double>(n);
        for (std::size_t q = 0; q < nodes.size(); ++q) {
          if (nodes[q].is_leaf()) nodes[q].leaf_value = static_cast<float>(values64[q] - centre);
        }
        for (std::size_t r = 0; r < n; ++r) {
          // Adds the stored f32 leaf, not the double it came from, so the outputs agree with what
          // the tree holds.
          output[r] += static_cast<double>(nodes[leaves.ids[r * n_trees + t]].leaf_value);
        }
      }
      std::vector<std::vector<float>> outputs(1, std::vector<float>(n));
      for (std::size_t r = 0; r < n; ++r) {
        accumulated[r] += output[r];
        outputs[0][r] = static_cast<float>(output[r]);
      }
      return outputs;
    };
    for (std::size_t m = 0; m < stage.cycles; ++m) recursion.step(fit);
    // Learning rate 0.5 and 3 cycles give 1.5 / 3 = 0.5. The maximum avoids a division by zero in
    // a stage without cycles.
    const double g = (1.0 + settings.learning_rate) / static_cast<double>(std::max<std::size_t>(stage.cycles, 1));
    for (std::size_t t = stage.trees.begin; t < stage.trees.end; ++t) trees[t].scale_leaves(static_cast<float>(g));
    // The same g scales the trees and their summed outputs, so the next stage starts from the
    // predictions of the scaled trees, up to f32 rounding.
    for (std::size_t r = 0; r < n; ++r) base[r] += g * accumulated[r];
  }
  update_covers(trees, leaves.ids, n);
  refit.base_score.assign(1, static_cast<float>(mean));
  check_finite_leaves(trees);
  ebm::EbmInfo record = info;
  // Has to follow the scaling, as the means are taken from the refitted trees.
  record.term_means = record.term_means_on(refit.trees(), values);
  refit.ebm = std::move(record);
  return refit;
}

}  // namespace

// Uses up no draws when everything is kept, n draws otherwise, and one more only if none of them
// kept a row.
std::vector<bool> row_sample(std::size_t n, Rng& rng, double subsample) {
  if (subsample >= 1.0) return std::vector<bool>(n, true);
  std::vector<bool> keep(n, false);
  bool any = false;
  for (std::size_t r = 0; r < n; ++r) {
    keep[r] = subsample > rng.next_f64();
    any = any || keep[r];
  }
  // An empty sample would leave each leaf of the tree without a row to average. The test on n
  // avoids drawing from an empty range.
  if (!any && n > 0) keep[rng.below(n)] = true;
  return keep;
}

// Counts rows at the leaves, then adds the counts up towards the root: leaves with 3 and 2 rows
// give their parent 5. The leaf matrix must come from these same trees, in the same order.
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
    // f32 holds whole counts exactly up to 2^24; larger ones may be rounded.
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
  // Negative zero is the exact identity of addition: starting from +0.0 would turn a sum of −0.0
  // labels into +0.0.
  double label_sum = -0.0;
  for (std::size_t r = 0; r < n; ++r) label_sum += static_cast<double>(labels[r]);
  if (ebm) return ebm_refit(model, values, label_sum);

  const BoulevardInfo& info = *model.boulevard;
  // The intercept is narrowed to f32 here and widened again for the targets, so the leaves are
  // fitted against the very value stored in `base_score`.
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
  // One call may cover only some slots of a round: `offsets` has one vector per tree to fit,
  // starting at `first_slot`. With 4 slots, round 2, `first_slot` 1 and i = 0, the tree is 8 + 1 +
  // 0 = 9.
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
      // Rows left out of the sample get an output too, so each output vector has one entry per
      // row.
      for (std::size_t r = 0; r < n; ++r) output[r] = nodes[leaves.ids[r * n_trees + t]].leaf_value;
      outputs.push_back(std::move(output));
    }
    return outputs;
  };
  const std::size_t rounds = n_trees / refit.trees_per_iteration();
  for (std::size_t m = 0; m < rounds; ++m) recursion.step(fit);

  // With one slot, dropout 0.5, learning rate 0.8 and 7 rounds, the factor is (1 + 0.5 · 0.8) / 7
  // = 0.2. With several slots it is plainly one over the rounds.
  const double numerator = slots <= 1 ? 1.0 + (1.0 - info.dropout) * info.learning_rate : 1.0;
  const float factor = static_cast<float>(numerator / static_cast<double>(std::max<std::size_t>(rounds, 1)));
  for (tree::RegTree& tree : trees) tree.scale_leaves(factor);
  update_covers(trees, leaves.ids, n);
  refit.base_score.assign(1, base);
  refit.best_iteration.reset();
  check_finite_leaves(trees);
  return refit;
}

}  // namespace lorvane::inference
