// Growing the trees of one boosting round.
//
// A round grows one tree per (output group, parallel tree): P × k `TreeSlot`s,
// slot s predicting output s ÷ P as parallel tree s mod P. Per round:
//   1. `make_slots` assigns each slot its row subset and its leaf-row flags;
//   2. `grow_round` draws every slot's column-sampler seed (and quantization
//      seed) from the round's generator in slot order, then grows the slots one
//      after the other or as parallel tasks; both ways draw the same numbers
//      and grow the same trees;
//   3. every tree is finished the same way (`grow_sampled_tree`): Langevin leaf
//      renewal, linear leaves, and the learning rate eta ÷ P.
// Sequential growth is required when a tree depends on the previous one (the
// reuse record, gradient-based samples drawn from the round's generator) or
// when the backend is not the processor's.
// A vector-leaf round instead grows its P trees one after the other with
// `grow_vector_leaf_tree`, each added to the caches before the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "objective/grad_pair.h"
#include "rng.h"
#include "training/prepare.h"
#include "training/row_sampling.h"
#include "tree/builder/hist/builder.h"
#include "tree/reuse.h"
#include "tree/sampler.h"

namespace lorvane::training {

struct Run;

// One scalar tree of a round.
struct TreeSlot {
  std::span<const std::uint32_t> rows;  // the slot's row subset
  std::size_t group = 0;                // output column: s ÷ P
  std::size_t index = 0;                // parallel tree within the group: s mod P
  bool record_leaf_rows = false;        // the builder returns the leaf row lists
  bool margins_from_leaf_rows = false;  // the training margins are updated from them
};

// What every tree of the round reads.
struct RoundContext {
  const Run& run;
  const Prepared& prepared;
  std::span<const objective::GradPair> structure;  // pairs the structure is grown from, n × k
  std::span<const objective::GradPair> gradients;  // the round's pairs without noise, n × k
  std::size_t k = 1;
  std::size_t t = 0;  // the round, counted from the start of the model
};

// The P × k slots of a tree-slot round in slot order.
std::vector<TreeSlot> make_slots(const Run& run, const Prepared& prepared, const RowSubsets& subsets,
                                 std::span<const std::uint32_t> all_rows, bool dart_dropped);

// Grows every slot; results in slot order. On failure the first failure in
// slot order is thrown and every tree of the round is dropped.
std::vector<tree::builder::GrownTree> grow_round(const RoundContext& context, std::span<const TreeSlot> slots,
                                                 Rng& rng, tree::ReuseSet* reuse,
                                                 std::vector<objective::GradPair>& group_scratch);

// Grows and finishes one tree.
tree::builder::GrownTree grow_sampled_tree(const RoundContext& context, const TreeSlot& slot,
                                           const SlotGradients& gradients, tree::ColumnSampler& sampler,
                                           std::uint64_t quant_seed, tree::ReuseSet* reuse);

// The structure of a vector-leaf round's trees: its split pairs (noisy under
// Langevin boosting), `split_width` per row; with `reduced` set they came from
// the objective and the round's gradient buffer gives the leaf pairs.
struct VectorLeafRound {
  std::span<const objective::GradPair> split_pairs;
  std::size_t split_width = 0;
  bool reduced = false;
};

struct VectorLeafTree {
  tree::builder::GrownTree grown;
  bool sampled = false;  // grown on a gradient-based sample
};

// Grows and finishes one vector-leaf tree over `rows` (its bag): the
// gradient-based sample and the column-sampler seed are drawn from `rng`.
VectorLeafTree grow_vector_leaf_tree(const RoundContext& context, const VectorLeafRound& round,
                                     std::span<const std::uint32_t> rows, Rng& rng);

// The output-major copy of row-major pairs: cell j × n + r = pair r × k + j.
void gather_outputs(std::span<const objective::GradPair> pairs, std::size_t k,
                    std::vector<objective::GradPair>& out);

}  // namespace lorvane::training
