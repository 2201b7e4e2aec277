// Split search of the budget-mode grower: per-fold statistics, the growth
// context, and the search for one feature's best cross-fitted split.
//
// How a leaf's split is found:
//   1. the grower (grow.h) fills one `FoldStats` per global bin from the leaf's
//      rows, each row counted in fold (row id mod 5);
//   2. for every feature `find_split` scans prefix sums of the feature's bins,
//      with missing rows sent either way, and hands each candidate to
//      `feature_split`;
//   3. `feature_split` refits the children's weights five times, each time
//      without one fold, and keeps a candidate only when its in-fold and
//      held-out improvements stay in a ratio above `generalization_floor`; the
//      candidate's score is its gain scaled by that ratio and by the stability
//      of the refitted weights.
// Everything here is a pure function of its inputs, so features may be searched
// in parallel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/quantile.h"

namespace lorvane::tree::builder::budget {

inline constexpr std::size_t kFolds = 5;
// Added to every hessian sum a weight is divided by.
inline constexpr double kHessEpsilon = 0.00000001;

// Gradient sum, hessian sum and row count per fold (row id mod 5).
struct FoldStats {
  std::array<double, kFolds> g{};
  std::array<double, kFolds> h{};
  std::array<std::uint32_t, kFolds> c{};

  double grad() const { return g[0] + g[1] + g[2] + g[3] + g[4]; }
  double hess() const { return h[0] + h[1] + h[2] + h[3] + h[4]; }
  std::uint64_t rows() const {
    return std::uint64_t{c[0]} + std::uint64_t{c[1]} + std::uint64_t{c[2]} + std::uint64_t{c[3]} + std::uint64_t{c[4]};
  }
  bool empty() const { return (c[0] | c[1] | c[2] | c[3] | c[4]) == 0; }

  FoldStats& operator+=(const FoldStats& other) {
    for (std::size_t f = 0; f < kFolds; ++f) {
      g[f] += other.g[f];
      h[f] += other.h[f];
      c[f] += other.c[f];
    }
    return *this;
  }
  friend FoldStats operator+(FoldStats a, const FoldStats& b) { return a += b; }
  friend FoldStats operator-(FoldStats a, const FoldStats& b) {
    for (std::size_t f = 0; f < kFolds; ++f) {
      a.g[f] -= b.g[f];
      a.h[f] -= b.h[f];
      a.c[f] -= b.c[f];
    }
    return a;
  }
  bool operator==(const FoldStats&) const = default;
};

// What the driver fixes for one tree; read-only during growth.
struct NodeCtx {
  // When on, growth stops once the mean per-row decrement exceeds `limit`.
  bool limit_enabled = false;
  double limit = 0.0;
  // The decrement of a row (id) whose leaf value becomes the given value.
  // Called from pool threads when the limit switch is on: it must be safe to
  // call concurrently.
  std::function<double(std::uint32_t, float)> decrement;
  // Leaf weights are clamped to [-max_weight, max_weight] when it is positive.
  double max_weight = 0.0;
  // Every leaf value is the weight times this rate.
  float learning_rate = 1.0f;

  // The leaf value of sums (G, H): -G/(H + eps), clamped, rounded to 32 bits,
  // times the learning rate in 32 bits.
  float leaf_value(double grad, double hess) const;
  // Whether P is finite as a 32-bit float and each side's hessian sum and leaf
  // value are finite as 32-bit floats.
  static bool representable(const NodeCtx& ctx, std::pair<double, double> left, std::pair<double, double> right,
                            double gain);
};

// The leaf being split, as the search sees it.
struct LeafContext {
  const NodeCtx& ctx;
  std::size_t depth = 0;
  std::uint64_t rows = 0;
  double score = 0.0;  // G^2/(H + eps)
  const FoldStats& stats;
  bool is_root = false;
};

// One candidate's evaluation.
struct SplitEvaluation {
  double score = 0.0;
  double gain = 0.0;   // P
  double ratio = 0.0;  // R
  std::array<double, kFolds> left_weights{};
  std::array<double, kFolds> right_weights{};
};

// The best split of one feature, in the tree's terms: `left` and the
// evaluation's left weights belong to the left child.
//
// A categorical split lists the left-going categories, and every category it
// does not list goes right, ids the training rows never held included. The
// scan's prefix is listed unless the missing values go with it: then the list
// is the node's other non-empty categories, the prefix and the missing values
// go right, and `prefix_right` is set. Either way an unseen category goes
// where the missing values go.
struct Candidate {
  std::vector<std::uint32_t> left_bins;  // categorical: the listed (left-going) global bins
  SplitEvaluation evaluation;
  FoldStats left;
  FoldStats right;
  std::uint64_t threshold_bin = 0;  // numeric: rows of this global bin and below go left
  std::uint32_t feature = 0;
  bool default_left = false;
  // The right child holds the scan's prefix: the grower still takes that side
  // first (charging, child records, heap order), as for every other split.
  bool prefix_right = false;
};

// The weight -G/(H + eps) of a side and the score G^2/(H + eps) of a leaf, in
// the forms the grower and the search share.
double side_weight(double grad, double hess);
double leaf_score(double grad, double hess);

// The best accepted split of `feature` for the leaf whose per-bin statistics
// are `hist` (one entry per global bin of `cuts`); none when no candidate
// passes.
std::optional<Candidate> find_split(const LeafContext& leaf, const data::HistCuts& cuts,
                                    std::span<const FoldStats> hist, std::uint32_t feature);

// Evaluates one candidate of a leaf; `best_score` is the score of the
// feature's best candidate so far (-inf when none). None when refused.
std::optional<SplitEvaluation> feature_split(const LeafContext& leaf, bool categorical, const FoldStats& left,
                                             const FoldStats& right, double best_score);

struct Floor {
  double floor = 0.0;
  double g = 0.0;
};

// The smallest fold ratio a non-root candidate must reach, and the allowance g
// subtracted from the feature kind's base to get it.
Floor generalization_floor(bool categorical, std::size_t depth, std::uint64_t rows, double stability);

// The stability of a side from its five refitted weights, in [0.5, 1].
double fold_stability(const std::array<double, kFolds>& weights);

}  // namespace lorvane::tree::builder::budget
