// The categorical split search of the plain search (and of the exact builder).
//
// For one categorical feature of one node, `sweep_categorical`:
//   1. receives every bin of the feature as (category id, sums), in bin order;
//   2. with fewer than 4 bins tries each category alone, and each category
//      together with the missing values, against the rest (one-hot mode);
//      otherwise orders the categories by their own leaf weight and sweeps
//      prefixes of that order from the front and from the back (at most 63
//      steps each);
//   3. offers each mode's or pass's local best to the node's running
//      `BestSplit` by the offer rule.
// The listed categories (those that go left in the tree) are the single
// category of one-hot mode, or the categories a pass accumulated: never the
// missing values' side in the sorted sweep, so a category that no bin holds
// (unseen in training) follows the missing values there. The front pass and
// one-hot mode list the scorer's right side (an accepted split has
// `sides_swapped` set); the back pass lists the scorer's left side.
#pragma once

#include <cstdint>
#include <span>

#include "tree/builder/split.h"
#include "tree/gain.h"

namespace lorvane::tree::builder {

// How a reuse record prices a category set; implemented by the per-tree reuse
// record of the histogram builder and by the forest-level record of the exact
// builder. May be called from several node evaluations at once.
class CategoricalPenalty {
 public:
  // The penalty (a 32-bit value held in 64 bits) of sending `categories` (any
  // order, repeats allowed) to the listed side of a split on `feature`.
  virtual double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const = 0;

 protected:
  ~CategoricalPenalty() = default;
};

// One bin of a categorical feature.
struct CategoryBin {
  std::uint32_t category = 0;  // the bin's cut value as a category id (`category_id`)
  GradStats sums;
};

// Offers the feature's best categorical split to `best`. `penalty` may be null.
// The missing values' sums are the node's beyond the bins.
void sweep_categorical(BestSplit& best, std::span<const CategoryBin> bins, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, double node_grad, double node_hess);

// The same over a feature's slice of a node histogram and its cut values (one
// per bin, ascending), as if each bin were a `CategoryBin` of its cut value's
// category id; only the ids of a chosen list are formed.
void sweep_categorical(BestSplit& best, std::span<const GradStats> sums, std::span<const float> cut_values,
                       const SplitScorer& scorer, std::uint32_t feature, const CategoricalPenalty* penalty,
                       double node_grad, double node_hess);

}  // namespace lorvane::tree::builder
