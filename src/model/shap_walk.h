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

// Eight quadrature lanes side by side. Every operation on them is one IEEE
// single-precision operation per lane, exactly as the lane-by-lane loop it
// stands for; the vector type only lets the compiler emit packed instructions
// (two per operation on baseline x86-64).
using LaneValues = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneMask = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

// The rule's abscissae t_k and weights w_k as lanes.
struct RuleLanes {
  LaneValues nodes;
  LaneValues weights;

  explicit RuleLanes(const QuadratureRule& rule) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      nodes[k] = rule.nodes[k];
      weights[k] = rule.weights[k];
    }
  }
};

// Lane values are passed by reference throughout: a 32-byte vector passed by
// value would depend on whether the caller was compiled with AVX.

inline bool all_finite(const LaneValues& x) {
  // x − x is 0 exactly for finite x (NaN for infinities and NaN).
  const LaneMask finite = (x - x) == LaneValues{};
  bool all = true;
  for (std::size_t k = 0; k < kLanes; ++k) all = all & (finite[k] != 0);
  return all;
}

// Starts an edge for one row: returns the feature's new path ratio and writes
// the child's path values `out` from the parent's `path`. `q_old` is the
// feature's ratio before the edge, `fraction` the child's cover fraction.
inline double begin_edge(const RuleLanes& rule, double q_old, float fraction, bool taken, const LaneValues& path,
                         LaneValues& out) {
  const LaneValues& t = rule.nodes;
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
    out = (t * k_factor + 1.0f) * path;
  } else {
    q_new = 0.0;
    out = (1.0f - t) * path;
  }
  if (!on_path) return q_new;

  // Divide out the feature's previous factor.
  const float d_factor = static_cast<float>(q_old) - 1.0f;
  if (d_factor == 0.0f) return q_new;
  const LaneValues divisor = t * d_factor + 1.0f;
  if (all_finite(divisor) && all_finite(out)) {
    out = out / divisor;
    return q_new;
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (std::isfinite(out[k]) && std::isfinite(divisor[k])) {
      out[k] = out[k] / divisor[k];
    } else {
      const double tk = static_cast<double>(t[k]);
      out[k] = static_cast<float>(static_cast<double>(path[k]) * ((q_new - 1.0) * tk + 1.0) /
                                  (tk * (q_old - 1.0) + 1.0));
    }
  }
  return q_new;
}

// The edge delta in double precision, for sums that are not finite in single.
float edge_delta_f64(const RuleLanes& rule, const LaneValues& returned, double q_new, double q_prev);

// R_k K/(t_k K + 1) for K = single(q) − 1, per lane.
inline void ratio_terms(const RuleLanes& rule, const LaneValues& returned, double q, LaneValues& terms) {
  const float k_factor = static_cast<float>(q) - 1.0f;
  terms = (returned * k_factor) / (rule.nodes * k_factor + 1.0f);
}

// The edge delta J of one row: the new ratio's terms minus the previous
// ratio's, each summed in lane order and skipped when its ratio is 1 (its
// terms are 0).
inline float edge_delta(const RuleLanes& rule, const LaneValues& returned, double q_new, double q_prev) {
  float delta = 0.0f;
  LaneValues terms;
  if (q_new != 1.0) {
    ratio_terms(rule, returned, q_new, terms);
    for (std::size_t k = 0; k < kLanes; ++k) delta = delta + terms[k];
  }
  if (q_prev != 1.0) {
    ratio_terms(rule, returned, q_prev, terms);
    for (std::size_t k = 0; k < kLanes; ++k) delta = delta - terms[k];
  }
  if (!std::isfinite(delta)) delta = edge_delta_f64(rule, returned, q_new, q_prev);
  return delta;
}

// The edge deltas of two rows that agree on which of their ratios are 1: the
// same per-row arithmetic, with the two rows' lane sums interleaved.
inline void edge_deltas(const RuleLanes& rule, const LaneValues& returned_a, const LaneValues& returned_b,
                        double q_new_a, double q_prev_a, double q_new_b, double q_prev_b, float& delta_a,
                        float& delta_b) {
  float a = 0.0f;
  float b = 0.0f;
  LaneValues terms_a;
  LaneValues terms_b;
  if (q_new_a != 1.0) {
    ratio_terms(rule, returned_a, q_new_a, terms_a);
    ratio_terms(rule, returned_b, q_new_b, terms_b);
    for (std::size_t k = 0; k < kLanes; ++k) {
      a = a + terms_a[k];
      b = b + terms_b[k];
    }
  }
  if (q_prev_a != 1.0) {
    ratio_terms(rule, returned_a, q_prev_a, terms_a);
    ratio_terms(rule, returned_b, q_prev_b, terms_b);
    for (std::size_t k = 0; k < kLanes; ++k) {
      a = a - terms_a[k];
      b = b - terms_b[k];
    }
  }
  if (!std::isfinite(a)) a = edge_delta_f64(rule, returned_a, q_new_a, q_prev_a);
  if (!std::isfinite(b)) b = edge_delta_f64(rule, returned_b, q_new_b, q_prev_b);
  delta_a = a;
  delta_b = b;
}

inline double previous_ratio(double q_old) { return q_old == kAbsentRatio ? 1.0 : q_old; }

// Whether a row with value `x` of the node's feature takes the node's first
// child. NaN is missing.
inline bool takes_first_child(const ShapTree& tree, const ShapNode& node, float x) {
  bool left;
  if (std::isnan(x)) {
    left = node.default_left != 0;
  } else if (node.is_categorical) {
    const std::uint32_t id = tree::category_id(x);
    const std::uint32_t* first = tree.categories.data() + node.cat_begin;
    const std::uint32_t* last = tree.categories.data() + node.cat_end;
    left = std::find(first, last, id) != last;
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
    for (std::size_t r = 0; r < Rows; ++r) taken |= static_cast<std::uint32_t>(takes_first_child(tree, node, x[r])) << r;
    frame.node = id;
    frame.first_taken = taken;
    frame.stage = 0;
  };

  if (frames.size() < 2) frames.resize(16);
  std::size_t depth = 1;
  enter_node(frames[0], 0);
  for (std::size_t r = 0; r < Rows; ++r) {
    frames[0].path[r] = LaneValues{} + 1.0f;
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
      returned[r] = rule.weights * (next.path[r] * scaled);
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
      for (std::size_t r = 0; r < Rows; ++r) returned[r] = frame.returned[r] + returned[r];
      if (--depth == 0) return;
    }
  }
}

// Every split feature of the forest is below the rows' feature count, so the
// walks index rows and ratios without checks.
inline void check_split_features(const ShapForest& forest, std::size_t n_features) {
  for (const ShapTree& tree : forest.trees) {
    LORVANE_ENSURE(tree.features.empty() || tree.features.back() < n_features,
                   "split feature index outside the model's features");
  }
}

// Runs body(begin, end) over ranges of the `n` independent items (row chunks)
// on the pool when there are two or more and the pool has two threads or more,
// else once on the calling thread. Each call of `body` is one task that builds
// its scratch once for its range; how the pool cuts the ranges changes no
// result, since every item is computed the same way by whichever task runs it.
template <class Body>
void run_tasks(std::size_t n, Body&& body) {
  if (n == 0) return;
  if (n < 2 || parallel::max_threads() < 2) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                    [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

}  // namespace lorvane::model::shap
