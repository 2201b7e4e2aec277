/*
 * Adds Gaussian noise at two points of boosting: to a copy of the gradients that tree structure is
 * searched from, and to the gradient sum behind each leaf value. The settings are fixed once and
 * only read afterwards. Each noise step chains the seed, its own tag and the round into a key and
 * numbers its draws by position in the data or tree, so parallel chunks can run in any order with
 * the same result. Leaf renewal first sums the gradients per leaf, then turns each sum into a
 * regularised, bounded value.
 */
#include "training/sglb.h"

#include <cmath>
#include <numbers>

#include "parallel.h"
#include "rng.h"
#include "tree/gain.h"
#include "training/walk.h"

namespace lorvane::training {

namespace {

using objective::GradPair;

// Stream tags of the two noise draws ("SGLB_str", "SGLB_lef").
constexpr std::uint64_t kStructureTag = 0x53474C425F737472ULL;
constexpr std::uint64_t kLeafTag = 0x53474C425F6C6566ULL;

constexpr std::size_t kNoiseChunk = 8192;
constexpr std::size_t kWalkRowsPerTask = 1024;

// One step of a SplitMix64 generator whose state is x.
constexpr std::uint64_t splitmix_step(std::uint64_t x) { return mix64(x + kGamma); }

double rounded(double x) { return static_cast<double>(tree::to_f32(x)); }

}  // namespace

double langevin_normal(std::uint64_t key, std::uint64_t counter) {
  // Counter 0 takes outputs 1 and 2, counter 1 takes 3 and 4, so no two counters share one. u1
  // must exclude 0, whose logarithm is infinite; 1 is fine and gives a deviate of 0.
  const double u1 = unit_open_closed(splitmix_at(key, 2 * counter + 1));
  const double u2 = unit_open_closed(splitmix_at(key, 2 * counter + 2));
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

Langevin Langevin::build(const config::TrainingParams& params, double temperature) {
  Langevin settings;
  settings.lambda = rounded(params.lambda);
  settings.alpha = rounded(params.alpha);
  settings.max_delta_step = rounded(params.step_bound());
  settings.min_child_weight = rounded(params.min_child_weight);
  // Temperature 10000 and eta 0.02 give √(2 / 200) = 0.1; a higher temperature means less noise.
  settings.sigma = std::sqrt(2.0 / (temperature * params.eta));
  settings.seed = params.seed;
  return settings;
}

std::span<const GradPair> Langevin::structure_gradients(std::span<const GradPair> pairs, std::size_t round,
                                                        std::vector<GradPair>& out) const {
  // Mixing between the xors keeps the inputs from cancelling: a plain seed ^ round would give seed
  // 1, round 2 the key of seed 2, round 1.
  const std::uint64_t key = splitmix_step(splitmix_step(splitmix_step(seed) ^ kStructureTag) ^ round);
  out.resize(pairs.size());
  const double noise_scale = sigma;
  parallel::for_chunks(pairs.size(), kNoiseChunk, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      GradPair pair = pairs[i];
      pair.grad = static_cast<float>(static_cast<double>(pair.grad) + noise_scale * langevin_normal(key, i));
      out[i] = pair;
    }
  });
  return out;
}

void Langevin::renew_leaves(tree::RegTree& tree, bool vector_leaf, std::size_t group,
                            const LeafRenewal& input) const {
  const std::size_t width = vector_leaf ? input.k : 1;
  const std::size_t offset = vector_leaf ? 0 : group;
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<tree::GradStats> sums(n_nodes * width);
  auto add_row = [&](std::size_t node, std::size_t row) {
    // For k = 3 and group 1, a scalar tree reads only pair 5 × 3 + 1 = 16 of row 5; a vector leaf
    // reads pairs 15 to 17.
    const GradPair* pairs = input.gradients.data() + row * input.k + offset;
    for (std::size_t m = 0; m < width; ++m) sums[node * width + m].add(pairs[m]);
  };

  if (input.leaf_rows) {
    for (const tree::builder::LeafRows& leaf : *input.leaf_rows) {
      LORVANE_ENSURE(leaf.node < n_nodes, "leaf row list names a node outside the tree");
      for (std::uint32_t row : leaf.rows) add_row(leaf.node, row);
    }
  } else {
    LORVANE_ENSURE(input.data != nullptr, "leaf renewal without leaf rows needs the dataset");
    const std::span<const std::uint32_t> rows = input.rows;
    std::vector<std::uint32_t> leaves(rows.size());
    const tree::TreeCategories categories(tree);
    parallel::for_chunks(rows.size(), kWalkRowsPerTask, true, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        leaves[i] = static_cast<std::uint32_t>(leaf_of_row(tree, categories, *input.data, rows[i]));
    });
    // Serial, since rows of one leaf add into the same sums and floating-point totals depend on
    // the order.
    for (std::size_t i = 0; i < rows.size(); ++i) add_row(leaves[i], rows[i]);
  }

  const std::uint64_t key = splitmix_step(
      splitmix_step(splitmix_step(splitmix_step(seed) ^ kLeafTag) ^ input.round) ^ input.slot);
  if (vector_leaf) {
    LORVANE_ENSURE(tree.size_leaf_vector == input.k && tree.leaf_vectors.size() >= n_nodes * input.k,
                   "renewed leaf vectors must hold one value per output");
  }
  for (std::size_t node = 0; node < n_nodes; ++node) {
    if (!tree.nodes[node].is_leaf()) continue;
    for (std::size_t m = 0; m < width; ++m) {
      const tree::GradStats& s = sums[node * width + m];
      double w = 0.0;
      // A leaf with no hessian, or less than the minimum, keeps the value 0.
      if (s.hess > 0.0 && s.hess >= min_child_weight) {
        const std::uint64_t counter = node * width + m;
        // With hess 15 and lambda 1 the noise has standard deviation 4 × sigma. It enters before
        // the soft threshold and the step bound, so a noisy leaf still respects the bound.
        const double noisy = s.grad + sigma * std::sqrt(std::fabs(s.hess) + lambda) * langevin_normal(key, counter);
        w = -tree::soft_threshold(noisy, alpha) / (s.hess + lambda);
        if (max_delta_step != 0.0 && std::fabs(w) > max_delta_step) w = std::copysign(max_delta_step, w);
      }
      if (vector_leaf) {
        tree.leaf_vectors[node * width + m] = static_cast<float>(w);
      } else {
        tree.nodes[node].leaf_value = static_cast<float>(w);
      }
    }
  }
}

}  // namespace lorvane::training
