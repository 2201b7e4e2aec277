/*
 * Runs one additive stage in which every round is fitted against an average of earlier rounds
 * instead of their running sum. The stage function drives the recursion, which calls back with the
 * current offset; the callback grows one tree per term on shared gradients, centres the trees and
 * returns their summed output. Trees and an unscaled 64-bit total pile up during the rounds. Both
 * are scaled once at the end, when the number of rounds is known.
 */
#include "training/ebm/boulevard.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "error.h"
#include "parallel.h"
#include "training/boulevard/recursion.h"
#include "training/row_sampling.h"

namespace lorvane::training::ebm {

namespace {

// One round: a centred tree per term; returns the round's output per row and
// appends the trees.
std::vector<float> stage_round(const Run& run, const Prepared& prepared, std::span<const StageTerm> terms,
                               std::span<const double> start, std::span<const double> offsets, Rng& rng,
                               std::size_t iteration, std::vector<TermTree>& trees, std::vector<double>& total) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::size_t n = dtrain.n_rows();
  std::vector<float> margins(n);
  // The sum is formed in 64 bits and narrowed once. All terms of the round share the gradients
  // taken here, so no term sees another's tree from the same round.
  for (std::size_t i = 0; i < n; ++i) margins[i] = static_cast<float>(start[i] + offsets[i]);
  const std::vector<objective::GradPair> pairs = gradients(run, margins, iteration);
  const std::size_t k = terms.size();
  std::vector<RowIds> rows(k);
  // All draws are made here in term order, rows first and then seeds, so growing the trees in
  // parallel cannot change them.
  for (std::size_t t = 0; t < k; ++t) rows[t] = sample_rows(params, n, run.labels, run.n_positive, rng);
  std::vector<std::uint64_t> seeds(k);
  for (std::size_t t = 0; t < k; ++t) seeds[t] = rng.next_u64();
  // One fill serves every term, since they share `pairs`; it is done before the tasks start
  // reading `prepared`.
  if (const PreparedApprox* approx = prepared.approx(); approx != nullptr && approx->const_hess) {
    prepared.fill_approx_cache(params, dtrain, pairs);
  }
  std::vector<std::optional<tree::RegTree>> grown(k);
  // Each call writes only its own slot, so the tasks need no lock and the trees stay in term
  // order.
  auto grow_term = [&](std::size_t t) {
    grown[t].emplace(grow(params, dtrain, prepared, pairs, rows[t], terms[t], seeds[t]));
  };
  if (params.device == config::Device::Cpu && k > 1 && parallel::max_threads() > 1) {
    parallel::for_each_index_to_first_failure(k, 1, true, grow_term).rethrow();
  } else {
    for (std::size_t t = 0; t < k; ++t) grow_term(t);
  }
  std::vector<double> output(n, 0.0);
  for (std::size_t t = 0; t < k; ++t) {
    tree::RegTree& tree = *grown[t];
    const std::vector<float> raw = term_outputs(tree, terms[t], dtrain);
    // Negative zero is the exact identity of floating-point addition: a sum of negative zeros
    // stays negative, which a start of 0.0 would turn positive.
    double sum = -0.0;
    for (const float p : raw) sum += static_cast<double>(p);
    // Minus the mean output over all training rows, not just the sampled ones. Outputs 1, 2 and 3
    // give a shift of -2 and become -1, 0 and 1.
    const auto shift = static_cast<float>(-sum / static_cast<double>(n));
    for (tree::Node& node : tree.nodes) {
      if (node.is_leaf()) node.leaf_value += shift;
    }
    // With linear leaves a row's output is more than its leaf value, so the shifted tree is
    // evaluated again.
    if (tree.linear) {
      const std::vector<float> centred = term_outputs(tree, terms[t], dtrain);
      for (std::size_t i = 0; i < n; ++i) output[i] += static_cast<double>(centred[i]);
    } else {
      // A row's value is its leaf's, so the centred tree's value is the raw one
      // plus the shift, rounded to 32 bits as the leaf was: no second walk.
      for (std::size_t i = 0; i < n; ++i) output[i] += static_cast<double>(raw[i] + shift);
    }
    trees.push_back(TermTree{terms[t].id, std::move(tree)});
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The total keeps 64 bits for the stage's end margins, while the recursion receives the 32-bit
    // copy.
    total[i] += output[i];
    out[i] = static_cast<float>(output[i]);
  }
  return out;
}

}  // namespace

std::pair<std::vector<TermTree>, std::vector<double>> boulevard_stage(const Run& run, const Prepared& prepared,
                                                                      std::span<const StageTerm> terms,
                                                                      std::vector<double> margins, std::size_t stage,
                                                                      StageProgress& progress) {
  const config::TrainingParams& params = run.params;
  const std::size_t n = run.dtrain.n_rows();
  LORVANE_ENSURE(margins.size() == n, "one start margin per training row");
  boulevard::RecursionConfig config;
  config.learning_rate = params.eta;
  config.seed = params.seed;
  // Mixing in the stage number gives each stage its own stream under the same seed.
  config.stream = static_cast<std::uint64_t>(stage) ^ kBoulevardStageStream;
  boulevard::Recursion recursion(config, n);
  std::vector<double> total(n, 0.0);
  std::vector<TermTree> trees;
  // `margins` is captured by reference and must stay at the start values until the loop ends;
  // earlier rounds enter only through `offsets[0]`. The iteration number runs on across stages:
  // round 5 of stage 1 with 100 rounds is 105.
  const boulevard::RoundFit fit = [&](std::span<const std::vector<double>> offsets, Rng& rng, std::size_t round,
                                      std::size_t) {
    std::vector<std::vector<float>> outputs;
    outputs.push_back(stage_round(run, prepared, terms, margins, offsets[0], rng, round + stage * run.num_boost_round,
                                  trees, total));
    return outputs;
  };
  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    recursion.step(fit);
    if (progress.finish_round(r == 0)) break;
  }
  // Uses the rounds actually run, so a stage ended early is still averaged correctly: eta 0.5
  // after 10 rounds gives 0.15. The lower bound of 1 avoids dividing by zero when no round ran.
  const double scale = (1.0 + params.eta) / static_cast<double>(std::max<std::size_t>(recursion.rounds(), 1));
  for (TermTree& entry : trees) entry.tree.scale_leaves(static_cast<float>(scale));
  for (std::size_t i = 0; i < n; ++i) margins[i] += scale * total[i];
  return {std::move(trees), std::move(margins)};
}

}  // namespace lorvane::training::ebm
