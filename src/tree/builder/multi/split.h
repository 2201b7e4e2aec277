// Split search of the multi-output (vector-leaf) builder: one split decision
// for all targets, scored by the sum of the targets' gains.
//
// How a node is searched (`Search::evaluate`):
//   1. the node's candidate features are its sampled features that its
//      interaction state allows;
//   2. a numeric feature is scanned bin by bin, forward (missing values right)
//      and, when the node has missing values for it, backward (missing values
//      left); a categorical feature is split one-hot (fewer than 4 bins) or by
//      sorted partitions of its bins ordered by their weight vectors;
//   3. every feature's best is merged into the node's result in feature-list
//      order (`Candidate::merge`), so ties go to the lower feature whatever
//      the order or the number of threads.
// The search only reads the growth state it is given; features may be searched
// in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "tree/builder/shared.h"
#include "tree/gain.h"

namespace lorvane::tree::builder::multi {

// The best split found so far for a node. The initial record (no split) has
// empty sums, the below-the-first-bin split, gain 0, feature 0 and missing
// values right.
struct Candidate {
  enum class Kind : std::uint8_t {
    BelowFirst,   // the left side holds no bin, only missing values
    Bin,          // the left side holds the feature's bins up to and including `bin`
    Categorical,  // `categories` (ascending) are the right side's, or the left side's with `listed_left`
  };
  std::vector<GradStats> left;  // one per target
  std::vector<GradStats> right;
  Kind kind = Kind::BelowFirst;
  std::uint64_t bin = 0;
  std::vector<std::uint32_t> categories;
  float gain = 0.0f;
  std::uint32_t feature = 0;
  bool missing_left = false;
  bool listed_left = false;  // categorical: the listed categories are the left side

  // Keeps the better of `best` and `other` in `best`: a smaller feature wins
  // unless `best` has the greater gain, a larger one only with a greater gain.
  // Gains that are not finite never win.
  static void merge(Candidate& best, Candidate&& other);

  bool operator==(const Candidate&) const = default;
};

// What the search reads of the growth state of one tree.
struct Search {
  const BuilderConfig& config;
  const data::GHistIndex& index;
  std::size_t targets = 0;                 // nt
  std::span<const GradStats> node_sums;    // nt per node
  std::span<const double> node_scores;     // one per node
  std::span<const float> lower;            // nt per node; empty without monotone constraints
  std::span<const float> upper;

  bool has_bounds() const { return !lower.empty(); }

  // The leaf weight rule: 0 when H <= 0, else the capped -T(G)/(H + lambda)
  // rounded to 32 bits, clamped into the node's bounds when there are bounds.
  float weight(std::size_t node, std::size_t target, const GradStats& sums) const;
  // The same without the clamp.
  float unbounded_weight(const GradStats& sums) const;
  // Both sides' weight when a split breaks its monotone direction: the rule on
  // the summed sides with twice lambda and alpha, clamped into the node's bounds.
  float merged_weight(std::size_t node, std::size_t target, const GradStats& left, const GradStats& right) const;
  // -(2 G w + (H + lambda) w·w + 2 alpha |w|), w·w in 32 bits.
  double weighted_score(const GradStats& sums, float w) const;
  // The summed gain of a split of `node` on a feature of monotone direction
  // `direction`; -inf when a side's mean hessian is not > 0 and at least
  // `min_child_weight`.
  double split_gain(std::size_t node, std::int8_t direction, std::span<const GradStats> left,
                    std::span<const GradStats> right) const;
  // One numeric feature's scan in one direction, improving `best`; the forward
  // scan returns whether the node has missing values for the feature.
  bool enumerate_numeric(std::span<const GradStats> hist, std::size_t node, std::size_t first, std::size_t end,
                         std::uint32_t feature, bool forward, Candidate& best) const;
  // The best split of `node` over `features` (restricted to `allowed` when
  // given), from the node's histogram of nt entries per global bin.
  Candidate evaluate(std::size_t node, std::span<const GradStats> hist, std::span<const std::uint32_t> features,
                     const std::vector<std::uint32_t>* allowed, std::size_t rows) const;

 private:
  Candidate search_feature(std::size_t node, std::span<const GradStats> hist, std::uint32_t feature) const;
  void one_hot(std::size_t node, std::span<const GradStats> hist, std::size_t first, std::size_t end,
               std::uint32_t feature, Candidate& result) const;
  void sorted_partition(std::size_t node, std::span<const GradStats> hist, std::size_t first, std::size_t end,
                        std::uint32_t feature, Candidate& result) const;
};

// Nodes with fewer rows search their features on the calling thread.
inline constexpr std::size_t kParallelSearchRows = 16384;

}  // namespace lorvane::tree::builder::multi
