// Stochastic gradient Langevin boosting: Gaussian noise on the gradients a
// tree's structure is searched from, and on each leaf's gradient sum when its
// value is estimated.
//
// Life cycle, for one training run:
//   1. The training body builds one `Langevin` when `langevin` or
//      `posterior_sampling` is on (`Langevin::build`); it is read-only after.
//   2. Every round, the round loop grows the round's trees from
//      `structure_gradients` (a noisy copy of the round's gradient pairs).
//   3. After a tree is grown, `renew_leaves` replaces its leaf values from the
//      noiseless gradients plus leaf noise; the learning rate is applied later,
//      as to every tree.
// Every deviate is a pure function of (key, counter): keys come from the seed,
// a stream tag, the round and the slot, so results never depend on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "objective/grad_pair.h"
#include "tree/builder/shared.h"
#include "tree/regtree.h"

namespace lorvane::training {

// The noiseless gradients and the rows a renewed tree was grown on.
struct LeafRenewal {
  std::span<const objective::GradPair> gradients;  // the round's pairs, rows × k
  std::size_t k = 1;
  // The builder's leaf lists when it returned them; otherwise `rows` are walked
  // through the tree over `data`.
  std::optional<std::span<const tree::builder::LeafRows>> leaf_rows;
  const data::DMatrix* data = nullptr;
  std::span<const std::uint32_t> rows;
  std::size_t round = 0;
  std::size_t slot = 0;  // group × num_parallel_tree + index; 0 for a vector-leaf tree
};

struct Langevin {
  // Regularisers rounded through 32-bit floats; `max_delta_step` 0 means no bound.
  double lambda = 0.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;
  double min_child_weight = 0.0;
  double sigma = 0.0;  // √(2 / (temperature × eta))
  std::uint64_t seed = 0;

  static Langevin build(const config::TrainingParams& params, double temperature);

  // Copies `pairs` into `out` (resized) with gradient += sigma × z(K, i) for
  // the pair at index i; hessians unchanged. Returns the filled buffer.
  std::span<const objective::GradPair> structure_gradients(std::span<const objective::GradPair> pairs,
                                                           std::size_t round,
                                                           std::vector<objective::GradPair>& out) const;

  // Sets every leaf's value (scalar tree) or leaf vector (vector-leaf tree,
  // width k) from the leaf's noiseless sums plus noise. Unscaled.
  void renew_leaves(tree::RegTree& tree, bool vector_leaf, std::size_t group, const LeafRenewal& input) const;
};

// The standard normal deviate number `counter` of the stream `key`: Box–Muller
// over SplitMix64 outputs 2c + 1 and 2c + 2 of a stream seeded with `key`.
double langevin_normal(std::uint64_t key, std::uint64_t counter);

}  // namespace lorvane::training
