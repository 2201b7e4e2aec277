/*
 * Turns a round's row-major gradient pairs into finished trees. For scalar trees, grow_round picks
 * one of two schedules, and both end in grow_sampled_tree with one output's pairs, a row set and a
 * seeded column sampler. The sequential schedule extracts outputs one at a time into a reused
 * buffer; the parallel one makes every random draw and fills the shared indexes before its tasks
 * start. Vector-leaf trees take a separate path that builds one tree for all k outputs. The order
 * of draws from the generator is part of the result, since moving one changes every seed after it.
 */
#include "training/grow.h"

#include <exception>

#include "error.h"
#include "parallel.h"
#include "training/sampling.h"
#include "training/train.h"
#include "tree/builder/multi/grow.h"
#include "tree/linear_fit.h"

namespace lorvane::training {

namespace {

using objective::GradPair;

bool gradient_sampling(const config::TrainingParams& params) {
  // A subsample of 1.0 or more turns the sampling off even when the method is selected.
  return params.sampling_method == config::SamplingMethod::GradientBased && params.subsample < 1.0;
}

// Row r of output `group` of row-major pairs with k outputs, into `out`.
void strided_copy(std::span<const GradPair> pairs, std::size_t k, std::size_t group, std::vector<GradPair>& out) {
  const std::size_t n = pairs.size() / k;
  out.resize(n);
  for (std::size_t r = 0; r < n; ++r) out[r] = pairs[r * k + group];
}

tree::ColumnSampler column_sampler(const Run& run, std::uint64_t seed) {
  const config::TrainingParams& params = run.params;
  return tree::ColumnSampler(run.dtrain.n_cols(), run.dtrain.feature_weights(), seed, params.colsample_bytree,
                             params.colsample_bylevel, params.colsample_bynode);
}

struct SlotDraws {
  std::uint64_t sampler_seed = 0;
  std::uint64_t quant_seed = 0;
};

// A slot's draws, in their fixed order: the sampler seed, then the
// quantization seed when quantized gradients are on.
SlotDraws draw_slot(const config::TrainingParams& params, Rng& rng) {
  SlotDraws draws;
  draws.sampler_seed = rng.next_u64();
  // Drawn only when needed, so a slot consumes one or two numbers; turning quantization on shifts
  // the seeds of all later slots.
  if (params.use_quantized_grad) draws.quant_seed = rng.next_u64();
  return draws;
}

std::vector<tree::builder::GrownTree> grow_sequential(const RoundContext& context, std::span<const TreeSlot> slots,
                                                      Rng& rng, tree::ReuseSet* reuse,
                                                      std::vector<GradPair>& group_scratch,
                                                      std::span<const std::unique_ptr<IndexCell>> group_cells) {
  const config::TrainingParams& params = context.run.params;
  const bool sampled = gradient_sampling(params);
  const bool approx = context.prepared.approx() != nullptr;
  std::optional<GradientSample> group_sample;  // the approximate method's sample, shared by a group
  std::vector<tree::builder::GrownTree> grown;
  grown.reserve(slots.size());
  for (const TreeSlot& slot : slots) {
    std::span<const GradPair> pairs = context.structure;
    if (context.k > 1) {
      // The buffer is overwritten for each slot, so the view taken from it is good only until the
      // next slot. With k = 3 and group 1, row 2 comes from pair 7.
      strided_copy(context.structure, context.k, slot.group, group_scratch);
      pairs = group_scratch;
    }
    std::span<const std::uint32_t> rows = slot.rows;
    std::optional<GradientSample> own_sample;
    const GradientSample* sample = nullptr;
    if (sampled) {
      if (approx) {
        // Slots arrive grouped by output with index 0 first, so the group's first tree draws the
        // sample and its parallel trees reuse it. A different slot order would pair a tree with
        // another output's sample.
        if (slot.index == 0) group_sample = gradient_based_sample(pairs, 1, rng, params.subsample);
        if (group_sample) sample = &*group_sample;
      } else {
        // Outside the approximate method each tree draws a sample of its own.
        own_sample = gradient_based_sample(pairs, 1, rng, params.subsample);
        if (own_sample) sample = &*own_sample;
      }
    }
    if (sample != nullptr) {
      // Rows and pairs are replaced together, and the slot's own row subset is dropped. When the
      // sampler returns nothing, both keep their slot values.
      rows = sample->rows;
      pairs = sample->gpairs;
    }
    // Comes after the gradient sample, which uses the same generator; swapping them would change
    // every tree.
    const SlotDraws draws = draw_slot(params, rng);
    tree::ColumnSampler sampler = column_sampler(context.run, draws.sampler_seed);
    IndexCell* cell = group_cells.empty() ? nullptr : group_cells[slot.group].get();
    grown.push_back(grow_sampled_tree(context, slot, SlotGradients{pairs, rows, cell}, sampler, draws.quant_seed, reuse));
  }
  return grown;
}

std::vector<tree::builder::GrownTree> grow_parallel(const RoundContext& context, std::span<const TreeSlot> slots,
                                                    Rng& rng, std::vector<GradPair>& group_scratch,
                                                    std::span<const std::unique_ptr<IndexCell>> group_cells) {
  const Run& run = context.run;
  const config::TrainingParams& params = run.params;
  const std::size_t k = context.k;
  const std::size_t n = run.dtrain.n_rows();

  // The shared cache is filled from output 0's pairs before any task starts, so whichever task
  // runs first has no say in its contents.
  if (const PreparedApprox* approx = context.prepared.approx(); approx != nullptr && approx->const_hess &&
                                                               !approx->approx_cell->is_filled()) {
    std::span<const GradPair> first = context.structure;
    if (k > 1) {
      strided_copy(context.structure, k, 0, group_scratch);
      first = group_scratch;
    }
    context.prepared.fill_approx_cache(params, run.dtrain, first);
  }

  std::vector<tree::ColumnSampler> samplers;
  std::vector<std::uint64_t> quant_seeds;
  samplers.reserve(slots.size());
  quant_seeds.reserve(slots.size());
  for (std::size_t s = 0; s < slots.size(); ++s) {
    // All draws happen on this thread in slot order, so the tasks never touch the generator and
    // their timing cannot affect the seeds.
    const SlotDraws draws = draw_slot(params, rng);
    samplers.push_back(column_sampler(run, draws.sampler_seed));
    quant_seeds.push_back(draws.quant_seed);
  }

  std::vector<GradPair> by_output;
  // Regrouping by output gives each slot a contiguous span of n pairs, which the parallel trees of
  // a group read together without copying.
  if (k > 1) gather_outputs(context.structure, k, by_output);
  auto group_pairs = [&](std::size_t group) -> std::span<const GradPair> {
    if (k == 1) return context.structure;
    return std::span<const GradPair>(by_output).subspan(group * n, n);
  };
  for (std::size_t j = 0; j < group_cells.size(); ++j) {
    // Each group's index is built here from that group's own pairs, ahead of the tasks that share
    // it.
    group_cells[j]->get_or_fill([&] {
      return context.prepared.approx()->tree_index(static_cast<std::size_t>(params.max_bin), run.dtrain,
                                                   group_pairs(j));
    });
  }

  // Each task writes only its own element, so results stay in slot order whatever order the tasks
  // finish in.
  std::vector<std::optional<tree::builder::GrownTree>> results(slots.size());
  parallel::for_each_index_to_first_failure(slots.size(), 1, true, [&](std::size_t s) {
    const TreeSlot& slot = slots[s];
    IndexCell* cell = group_cells.empty() ? nullptr : group_cells[slot.group].get();
    // No reuse record is passed: grow_round sends rounds that have one to the sequential schedule.
    results[s] = grow_sampled_tree(context, slot, SlotGradients{group_pairs(slot.group), slot.rows, cell},
                                   samplers[s], quant_seeds[s], nullptr);
  }).rethrow();
  std::vector<tree::builder::GrownTree> grown;
  grown.reserve(slots.size());
  // Dereferenced without a test because rethrow has already left the function if a slot failed.
  for (auto& result : results) grown.push_back(std::move(*result));
  return grown;
}

}  // namespace

void gather_outputs(std::span<const GradPair> pairs, std::size_t k, std::vector<GradPair>& out) {
  const std::size_t n = pairs.size() / k;
  out.resize(pairs.size());
  // Tasks write disjoint blocks of n cells, so they need no locking. With k = 2 and n = 3, output
  // 1 of row 1 moves from cell 3 to cell 4.
  parallel::for_each_index(k, 1, true, [&](std::size_t j) {
    GradPair* block = out.data() + j * n;
    for (std::size_t r = 0; r < n; ++r) block[r] = pairs[r * k + j];
  });
}

std::vector<TreeSlot> make_slots(const Run& run, const Prepared& prepared, const RowSubsets& subsets,
                                 std::span<const std::uint32_t> all_rows, bool dart_dropped) {
  const config::TrainingParams& params = run.params;
  const std::size_t k = run.loss->n_outputs();
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  const PreparedHist* hist = prepared.hist();
  const bool linear = params.linear_tree.has_value();
  // Linear leaves can be fitted from the builder's leaf lists only where every
  // row carries weight: a zero-weight row is left out of the lists' sums.
  const bool linear_from_leaf_rows = linear && hist != nullptr && hist->no_zero_weights;
  const bool approx = prepared.approx() != nullptr;

  std::vector<TreeSlot> slots(p * k);
  for (std::size_t s = 0; s < slots.size(); ++s) {
    TreeSlot& slot = slots[s];
    // With 2 parallel trees and 3 outputs, slot 3 is group 1, index 1.
    slot.group = s / p;
    slot.index = s % p;
    // The subset depends only on the parallel index, so trees with the same index share their rows
    // across all outputs.
    slot.rows = subsets.rows_for(slot.index, all_rows);
    // Under the approximate method both flags stay false, so later steps get no leaf lists and
    // must work from the rows.
    if (approx) continue;
    // A row missing from the tree's sample is in no leaf list and would miss its margin update, so
    // the shortcut needs every row present. Dropped DART trees also rule it out.
    slot.margins_from_leaf_rows = !dart_dropped && subsets.all_rows && !gradient_sampling(params) &&
                                  (!linear || linear_from_leaf_rows);
    // Linear fitting and Langevin renewal use the lists too, so they may be recorded even when the
    // margins are not updated from them.
    slot.record_leaf_rows = slot.margins_from_leaf_rows || linear_from_leaf_rows || run.langevin.has_value();
  }
  return slots;
}

std::vector<tree::builder::GrownTree> grow_round(const RoundContext& context, std::span<const TreeSlot> slots,
                                                 Rng& rng, tree::ReuseSet* reuse,
                                                 std::vector<GradPair>& group_scratch) {
  const config::TrainingParams& params = context.run.params;
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  std::vector<std::unique_ptr<IndexCell>> group_cells;
  // Trees of one group are grown from the same output's pairs and can share an index. With a
  // single parallel tree there is nothing to share, and constant hessians use the cache kept in
  // the prepared data.
  if (const PreparedApprox* approx = context.prepared.approx(); approx != nullptr && p > 1 && !approx->const_hess) {
    for (std::size_t j = 0; j < context.k; ++j) group_cells.push_back(std::make_unique<IndexCell>());
  }
  // Any one of these forces slot-by-slot growth; with fewer than two threads, tasks would gain
  // nothing.
  const bool sequential = slots.size() == 1 || reuse != nullptr || gradient_sampling(params) ||
                          params.device != config::Device::Cpu || parallel::max_threads() < 2;
  if (sequential) return grow_sequential(context, slots, rng, reuse, group_scratch, group_cells);
  return grow_parallel(context, slots, rng, group_scratch, group_cells);
}

tree::builder::GrownTree grow_sampled_tree(const RoundContext& context, const TreeSlot& slot,
                                           const SlotGradients& gradients, tree::ColumnSampler& sampler,
                                           std::uint64_t quant_seed, tree::ReuseSet* reuse) {
  const Run& run = context.run;
  const config::TrainingParams& params = run.params;
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  tree::builder::GrownTree grown = context.prepared.build_tree(
      params, run.dtrain, gradients, sampler, TreeExtras{reuse, quant_seed, slot.record_leaf_rows});
  // A reference into the result, so renewal, linear fitting and scaling below all change the tree
  // that is returned.
  tree::RegTree& tree = grown.first;
  const std::vector<tree::builder::LeafRows>& leaf_rows = grown.second;

  if (run.langevin) {
    LeafRenewal input;
    // Renewal reads the pairs without noise for all k outputs, not the single-output pairs the
    // structure was grown from.
    input.gradients = context.gradients;
    input.k = context.k;
    if (slot.record_leaf_rows) input.leaf_rows = std::span<const tree::builder::LeafRows>(leaf_rows);
    input.data = &run.dtrain;
    input.rows = gradients.rows;
    input.round = context.t;
    // Rebuilds the slot number: with 2 parallel trees, group 1 and index 1 give 3.
    input.slot = p * slot.group + slot.index;
    run.langevin->renew_leaves(tree, false, slot.group, input);
  }

  // The model's first round and trees with a single node keep constant leaves. Since t counts from
  // the start of the model, continued training does not skip its first round again.
  if (params.linear_tree && context.t != 0 && tree.nodes.size() > 1) {
    std::optional<std::vector<tree::NodeRows>> node_rows;
    if (slot.record_leaf_rows) node_rows = tree::node_rows_of(leaf_rows);
    std::optional<std::span<const tree::NodeRows>> views;
    // The view borrows from node_rows, which must therefore stay alive through the fit.
    if (node_rows) views = std::span<const tree::NodeRows>(*node_rows);
    tree::fit_linear_leaves(tree, run.dtrain, gradients.pairs, gradients.rows, views, *params.linear_tree);
  }

  // Scaling comes last so that renewed and linear leaves are scaled too. With eta 0.3 and 3
  // parallel trees each gets 0.1, and together they make one step of eta.
  tree.scale_leaves(static_cast<float>(params.eta) / static_cast<float>(p));
  return grown;
}

VectorLeafTree grow_vector_leaf_tree(const RoundContext& context, const VectorLeafRound& round,
                                     std::span<const std::uint32_t> rows, Rng& rng) {
  const Run& run = context.run;
  const config::TrainingParams& params = run.params;
  const std::size_t k = context.k;
  const PreparedHist* hist = context.prepared.hist();
  LORVANE_ENSURE(hist != nullptr, "vector-leaf trees grow on the binned index");

  VectorLeafTree result;
  std::span<const GradPair> split = round.split_pairs;
  std::optional<std::span<const GradPair>> leaf;
  // Separate leaf pairs exist only when the split pairs were reduced; otherwise leaf stays unset.
  if (round.reduced) leaf = context.gradients;
  std::optional<GradientSample> sample;
  std::vector<GradPair> leaf_pairs;
  // Drawn before the column-sampler seed below, and that order fixes the tree. An empty result
  // keeps the bag and its pairs as they are.
  if (gradient_sampling(params)) sample = gradient_based_sample(round.split_pairs, round.split_width, rng, params.subsample);
  if (sample) {
    result.sampled = true;
    // From here rows and split view the sample, which has to live until renewal has read them.
    rows = sample->rows;
    split = sample->gpairs;
    if (round.reduced) {
      // Only kept rows carry leaf pairs, rescaled like their split pairs.
      leaf_pairs.assign(context.gradients.size(), GradPair{});
      for (std::size_t i = 0; i < sample->rows.size(); ++i) {
        const std::size_t row = sample->rows[i];
        const float p = sample->weights[i];
        // A weight of 0.25 multiplies the pair by 4, turning (0.5, 0.2) into (2.0, 0.8). Weights
        // of 1 or more leave it unchanged.
        const float q = p >= 1.0f ? 1.0f : 1.0f / p;
        for (std::size_t j = 0; j < k; ++j) {
          const GradPair pair = context.gradients[row * k + j];
          leaf_pairs[row * k + j] = p >= 1.0f ? pair : GradPair{pair.grad * q, pair.hess * q};
        }
      }
      leaf = leaf_pairs;
    }
  }

  tree::ColumnSampler sampler = column_sampler(run, rng.next_u64());
  const tree::builder::BuilderConfig config(params);
  const tree::builder::multi::MultiTreeBuilder builder(config);
  result.grown = builder.build(hist->index, {split, round.split_width, leaf, k}, rows, sampler);
  tree::RegTree& tree = result.grown.first;

  if (run.langevin) {
    LeafRenewal input;
    input.gradients = context.gradients;
    input.k = k;
    // Passed without a flag check, unlike in grow_sampled_tree, because this path has no slot to
    // carry one.
    input.leaf_rows = std::span<const tree::builder::LeafRows>(result.grown.second);
    input.data = &run.dtrain;
    input.rows = rows;
    input.round = context.t;
    input.slot = 0;
    run.langevin->renew_leaves(tree, true, 0, input);
  }
  const std::size_t p = static_cast<std::size_t>(params.num_parallel_tree);
  // As for scalar trees, the learning rate is applied after renewal and split among the parallel
  // trees.
  tree.scale_leaves(static_cast<float>(params.eta) / static_cast<float>(p));
  return result;
}

}  // namespace lorvane::training
