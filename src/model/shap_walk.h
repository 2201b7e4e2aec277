// The tree walk behind SHAP contributions and interactions (internal to
// shap.cpp and shap_interactions.cpp).
//
// For one row and one tree, the walk visits every node once, first child
// before second, and carries per quadrature lane k the path value
//   P_k = Π over the path's features of (1 + (q − 1) t_k)
// where q is the feature's path ratio: the product of 1/fraction over its
// edges the row takes and 0 over those it does not. A leaf returns
// R_k = w_k P_k (leaf × s), s the product of the path's cover fractions; an
// edge of feature f, once its subtree has returned, adds to phi[f] the edge
// delta Σ_k R_k (g(q_new, t_k) − g(q_prev, t_k)), g(q, t) = (q − 1)/(1 + (q − 1) t),
// and the deltas of a feature's edges telescope to its Shapley integral.
//
// The walk keeps its path on an explicit stack (`Frame`s, grown on demand and
// reused), not the call stack: trees may be arbitrarily deep. The stack visits
// the nodes and combines results exactly as the recursive definition would.
//
// It walks one row or eight rows at once (`Rows`). Every row gets exactly the
// one-row arithmetic in the same order, so a row's result does not depend on
// the group it was walked in. Precision is part of the contract: single
// precision in the written operation order, double precision only for values
// that are not finite.
//
// What an edge does once its subtree has returned is the formulation's
// (`Formulation::leave`): contributions add the edge delta to phi, interactions
// also pair the edge with the other features on the path.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.h"
#include "model/shap_forest.h"
#include "parallel.h"
#include "tree/regtree.h"

namespace lorvane::model::shap {

inline constexpr std::size_t kLanes = kQuadraturePoints;
// The path ratio of a feature with no edge on the current path.
inline constexpr double kAbsentRatio = -999.0;

// Eight quadrature lanes. The lane loops below are plain loops over
// restrict-qualified arrays so that the compiler turns them into packed
// instructions; each lane still gets exactly its own single-precision
// operations in the written order, so packing changes no bit. Sums across
// lanes stay sequential, lane 0 first.
using LaneValues = std::array<float, kLanes>;

// The rule's abscissae t_k and weights w_k.
struct RuleLanes {
  LaneValues nodes;
  LaneValues weights;

  explicit RuleLanes(const QuadratureRule& rule) : nodes(rule.nodes), weights(rule.weights) {}
};

// x − x is 0 exactly for a finite x (NaN for infinities and NaN); written so
// that it packs.
inline bool all_finite(const float* __restrict x) {
  int finite = 1;
  for (std::size_t k = 0; k < kLanes; ++k) finite &= static_cast<int>(x[k] - x[k] == 0.0f);
  return finite != 0;
}

// out_k = (t_k K + 1) P_k: the path values after a taken edge.
inline void scale_taken(const float* __restrict t, float k_factor, const float* __restrict path,
                        float* __restrict out) {
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = (t[k] * k_factor + 1.0f) * path[k];
}

// out_k = (1 − t_k) P_k: the path values after an edge the row does not take.
inline void scale_skipped(const float* __restrict t, const float* __restrict path, float* __restrict out) {
  for (std::size_t k = 0; k < kLanes; ++k) out[k] = (1.0f - t[k]) * path[k];
}

// terms_k = R_k K/(t_k K + 1) for K = single(q) − 1.
inline void ratio_terms(const float* __restrict t, const float* __restrict returned, double q,
                        float* __restrict terms) {
  const float k_factor = static_cast<float>(q) - 1.0f;
  for (std::size_t k = 0; k < kLanes; ++k) terms[k] = (returned[k] * k_factor) / (t[k] * k_factor + 1.0f);
}

// Starts an edge for one row: returns the feature's new path ratio and writes
// the child's path values `out` from the parent's `path`. `q_old` is the
// feature's ratio before the edge, `fraction` the child's cover fraction.
inline double begin_edge(const RuleLanes& rule, double q_old, float fraction, bool taken, const LaneValues& path,
                         LaneValues& out) {
  const float* t = rule.nodes.data();
  const bool on_path = q_old != kAbsentRatio;
  double q_new;
  if (taken) {
    float k_factor;
    if (!on_path) {
      const float inverse = 1.0f / fraction;
      q_new = static_cast<double>(inverse);
      k_factor = inverse - 1.0f;
    } else {
      const float quotient = static_cast<float>(q_old) / fraction;
      q_new = std::isfinite(quotient) ? static_cast<double>(quotient) : q_old / static_cast<double>(fraction);
      k_factor = static_cast<float>(q_new) - 1.0f;
    }
    scale_taken(t, k_factor, path.data(), out.data());
  } else {
    q_new = 0.0;
    scale_skipped(t, path.data(), out.data());
  }
  if (!on_path) return q_new;

  // Divide out the feature's previous factor.
  const float d_factor = static_cast<float>(q_old) - 1.0f;
  if (d_factor == 0.0f) return q_new;
  LaneValues divisor;
  for (std::size_t k = 0; k < kLanes; ++k) divisor[k] = t[k] * d_factor + 1.0f;
  float* __restrict values = out.data();
  if (all_finite(divisor.data()) && all_finite(values)) {
    for (std::size_t k = 0; k < kLanes; ++k) values[k] = values[k] / divisor[k];
    return q_new;
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (std::isfinite(values[k]) && std::isfinite(divisor[k])) {
      values[k] = values[k] / divisor[k];
    } else {
      const double tk = static_cast<double>(t[k]);
      values[k] = static_cast<float>(static_cast<double>(path[k]) * ((q_new - 1.0) * tk + 1.0) /
                                     (tk * (q_old - 1.0) + 1.0));
    }
  }
  return q_new;
}

// A leaf's returned values R_k = w_k (P_k (leaf × s)).
inline void leaf_values(const RuleLanes& rule, const LaneValues& path, float scaled_leaf, LaneValues& out) {
  const float* __restrict w = rule.weights.data();
  const float* __restrict p = path.data();
  float* __restrict r = out.data();
  for (std::size_t k = 0; k < kLanes; ++k) r[k] = w[k] * (p[k] * scaled_leaf);
}

// A node's returned values: its first child's plus its second child's (in
// `second`, which receives the sum).
inline void add_first(const LaneValues& first, LaneValues& second) {
  const float* __restrict a = first.data();
  float* __restrict b = second.data();
  for (std::size_t k = 0; k < kLanes; ++k) b[k] = a[k] + b[k];
}

// The edge delta in double precision, for sums that are not finite in single.
float edge_delta_f64(const RuleLanes& rule, const LaneValues& returned, double q_new, double q_prev);

// The edge delta J of one row: the new ratio's terms minus the previous
// ratio's, each summed in lane order and skipped when its ratio is 1 (its
// terms are 0).
inline float edge_delta(const RuleLanes& rule, const LaneValues& returned, double q_new, double q_prev) {
  float delta = 0.0f;
  LaneValues terms;
  if (q_new != 1.0) {
    ratio_terms(rule.nodes.data(), returned.data(), q_new, terms.data());
    for (std::size_t k = 0; k < kLanes; ++k) delta = delta + terms[k];
  }
  if (q_prev != 1.0) {
    ratio_terms(rule.nodes.data(), returned.data(), q_prev, terms.data());
    for (std::size_t k = 0; k < kLanes; ++k) delta = delta - terms[k];
  }
  if (!std::isfinite(delta)) delta = edge_delta_f64(rule, returned, q_new, q_prev);
  return delta;
}

// The edge deltas of N independent edges (the rows of a group, or one row's
// edges held back), each with `edge_delta`'s arithmetic, their sequential lane
// sums interleaved so that they run side by side. Where a ratio is 1 and
// `edge_delta` skips its terms, the terms are +0 instead, which changes no
// bit: the new terms' sum then stays +0 like the skipped sum, and x − (+0) is
// x for every x, −0 included. A phase no edge needs is skipped.
template <std::size_t N>
inline void edge_deltas(const RuleLanes& rule, const std::array<LaneValues, N>& returned,
                        const std::array<double, N>& q_new, const std::array<double, N>& q_prev,
                        std::array<float, N>& deltas) {
  std::array<LaneValues, N> terms;
  // Local accumulators, unrolled across the edges, stay in registers.
  float sums[N] = {};
  auto fill_terms = [&](const std::array<double, N>& q) {
    bool needed = false;
    for (std::size_t e = 0; e < N; ++e) {
      if (q[e] != 1.0) {
        ratio_terms(rule.nodes.data(), returned[e].data(), q[e], terms[e].data());
        needed = true;
      } else {
        terms[e].fill(0.0f);
      }
    }
    return needed;
  };
  if (fill_terms(q_new)) {
    for (std::size_t k = 0; k < kLanes; ++k) {
#pragma GCC unroll 8
      for (std::size_t e = 0; e < N; ++e) sums[e] = sums[e] + terms[e][k];
    }
  }
  if (fill_terms(q_prev)) {
    for (std::size_t k = 0; k < kLanes; ++k) {
#pragma GCC unroll 8
      for (std::size_t e = 0; e < N; ++e) sums[e] = sums[e] - terms[e][k];
    }
  }
  for (std::size_t e = 0; e < N; ++e) {
    deltas[e] = std::isfinite(sums[e]) ? sums[e] : edge_delta_f64(rule, returned[e], q_new[e], q_prev[e]);
  }
}

inline double previous_ratio(double q_old) { return q_old == kAbsentRatio ? 1.0 : q_old; }

// Whether a row with value `x` of the node's feature takes the node's first
// child. NaN is missing.
inline bool takes_first_child(const ShapTree& tree, const ShapNode& node, float x) {
  bool left;
  if (std::isnan(x)) {
    left = node.default_left != 0;
  } else if (node.is_categorical) {
    left = tree::contains_value(tree.category_words.data(), node.category_set, x);
  } else {
    left = x < node.split_cond;
  }
  return node.is_categorical ? !left : left;
}

// One internal node on the current path, with the edge to the child being
// walked.
template <std::size_t Rows>
struct Frame {
  std::array<LaneValues, Rows> path;      // the node's incoming path values
  std::array<LaneValues, Rows> returned;  // the first child's results, once walked
  std::array<float, Rows> weight;         // the node's incoming path weight s
  std::array<double, Rows> q_old;         // the edge's feature's ratio before the edge
  std::array<double, Rows> q_new;         // and after it
  std::int32_t node = 0;
  std::uint32_t first_taken = 0;  // bit r: row r takes the first child
  std::uint8_t stage = 0;         // 0: walking the first child, 1: the second
};

// Walks `tree` (whose root is not a leaf) for `Rows` rows. `values` and `q`
// are feature-major (feature f, row r at f × Rows + r); every split feature
// of the tree is below the rows' feature count, and every q entry is
// `kAbsentRatio` on entry and again on return. `frames` is the caller's
// reusable stack.
template <std::size_t Rows, class Formulation>
void walk_tree(const ShapTree& tree, const RuleLanes& rule, const float* values, double* q,
               std::vector<Frame<Rows>>& frames, Formulation& form) {
  static_assert(Rows >= 1 && Rows <= 32);
  const ShapNode* nodes = tree.nodes.data();
  auto enter_node = [&](Frame<Rows>& frame, std::int32_t id) {
    const ShapNode& node = nodes[id];
    const float* x = values + static_cast<std::size_t>(node.split_feature) * Rows;
    std::uint32_t taken = 0;
    for (std::size_t r = 0; r < Rows; ++r) {
      taken |= static_cast<std::uint32_t>(takes_first_child(tree, node, x[r])) << r;
    }
    frame.node = id;
    frame.first_taken = taken;
    frame.stage = 0;
  };

  if (frames.size() < 2) frames.resize(16);
  std::size_t depth = 1;
  enter_node(frames[0], 0);
  for (std::size_t r = 0; r < Rows; ++r) {
    frames[0].path[r].fill(1.0f);
    frames[0].weight[r] = 1.0f;
  }

  std::array<LaneValues, Rows> returned;
  for (;;) {
    // Start the next edge of the deepest node; its child's frame is the next slot.
    if (depth == frames.size()) frames.resize(2 * frames.size());
    Frame<Rows>& top = frames[depth - 1];
    Frame<Rows>& next = frames[depth];
    const ShapNode& node = nodes[top.node];
    const bool second = top.stage != 0;
    const std::int32_t child = second ? node.second_child : node.first_child;
    const float fraction = second ? node.second_fraction : node.first_fraction;
    double* ratios = q + static_cast<std::size_t>(node.split_feature) * Rows;
    for (std::size_t r = 0; r < Rows; ++r) {
      const bool taken = (((top.first_taken >> r) & 1u) != 0) != second;
      top.q_old[r] = ratios[r];
      top.q_new[r] = begin_edge(rule, ratios[r], fraction, taken, top.path[r], next.path[r]);
      ratios[r] = top.q_new[r];
      next.weight[r] = fraction * top.weight[r];
    }
    form.enter(node.split_feature, top.q_new);
    const ShapNode& target = nodes[child];
    if (!target.is_leaf()) {
      enter_node(next, child);
      ++depth;
      continue;
    }
    for (std::size_t r = 0; r < Rows; ++r) {
      const float scaled = target.leaf_value * next.weight[r];
      leaf_values(rule, next.path[r], scaled, returned[r]);
    }

    // Finish edges upwards until one has a second child still to walk.
    for (;;) {
      Frame<Rows>& frame = frames[depth - 1];
      const std::uint32_t feature = nodes[frame.node].split_feature;
      form.leave(feature, returned, frame.q_new, frame.q_old);
      double* restored = q + static_cast<std::size_t>(feature) * Rows;
      for (std::size_t r = 0; r < Rows; ++r) restored[r] = frame.q_old[r];
      if (frame.stage == 0) {
        frame.returned = returned;
        frame.stage = 1;
        break;
      }
      for (std::size_t r = 0; r < Rows; ++r) add_first(frame.returned[r], returned[r]);
      if (--depth == 0) return;
    }
  }
}

// Every split feature of the forest is below the rows' feature count, so the
// walks index rows and ratios without checks.
inline void check_split_features(const ShapForest& forest, std::size_t n_features) {
  for (const ShapTree* tree : forest.trees) {
    LORVANE_ENSURE(tree->features.empty() || tree->features.back() < n_features,
                   "split feature index outside the model's features");
  }
}

// Rows per run of a SHAP request, which `parallel::for_chunks` walks: about
// eight runs per thread, so that the pool evens out rows of uneven cost, in
// whole `unit`s of rows and at most `most` units. Each run builds its scratch
// once; how the rows are cut changes no result, since every row is computed
// the same way by whichever run walks it. The walks check `check_abandoned()`
// before each tree, so at the process's exit a request stops within one tree's
// walk whatever the run's length: the cut only trades scratch reuse against
// balance.
inline std::size_t rows_per_run(std::size_t n_rows, std::size_t unit, std::size_t most) {
  const auto threads = static_cast<std::size_t>(std::max(parallel::max_threads(), 1));
  const std::size_t units = parallel::chunk_count(n_rows, unit);
  return unit * std::clamp<std::size_t>(units / (8 * threads), 1, most);
}

}  // namespace lorvane::model::shap
