// Gradient statistics and the scoring of one candidate split.
//
// `GradStats` is the pair of 64-bit sums every histogram bin, node and child
// holds. `SplitScorer` scores one candidate split of one node from the sums of
// its two sides; every split search of the library uses it:
//   1. node evaluation builds one scorer per node from the builder's split
//      regularisers, the node's weight bounds and the node's own gain
//      (`node_gain`), and copies it per feature with that feature's monotone
//      direction;
//   2. the numeric scans, the categorical sweep and the exact builder call
//      `loss_chg` for each candidate and keep the best admissible gain.
// Scorers are plain values: they never allocate, fail or touch shared state.
//
// Gains are on the scale `gamma` is compared against (no factor 1/2). The
// arithmetic below is part of the contract: a child weight is rounded to a
// 32-bit float before it is clamped, losses are rounded to 32 bits, and the gain
// is formed in 32 bits. Builds keep `-ffp-contract=off` so that no step fuses.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "objective/grad_pair.h"

namespace lorvane::tree {

// Rounds a 64-bit value to the nearest 32-bit float. Every narrowing whose
// result may be widened again goes through here: GCC 12's basic-block
// vectorizer turns a pair of adjacent double -> float -> double round trips
// into plain copies, dropping the rounding the results depend on. The empty
// asm statement pins the rounded value, which the vectorizer cannot see
// through; it emits no instruction.
inline float to_f32(double x) {
  float f = static_cast<float>(x);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(f));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(f));
#else
  volatile float pinned = f;
  f = pinned;
#endif
  return f;
}

// Sums of gradients and hessians, always in 64 bits; a row's 32-bit pair is
// widened before it is added.
struct GradStats {
  double grad = 0.0;
  double hess = 0.0;

  void add(const objective::GradPair& pair) {
    grad += static_cast<double>(pair.grad);
    hess += static_cast<double>(pair.hess);
  }
#if defined(__SSE2__)
  // Both fields as one 128-bit pair (the build keeps the compiler from pairing
  // scalar operations itself); IEEE per lane, so the sums are the scalar ones.
  GradStats& operator+=(const GradStats& other) {
    _mm_storeu_pd(&grad, _mm_add_pd(_mm_loadu_pd(&grad), _mm_loadu_pd(&other.grad)));
    return *this;
  }
  GradStats& operator-=(const GradStats& other) {
    _mm_storeu_pd(&grad, _mm_sub_pd(_mm_loadu_pd(&grad), _mm_loadu_pd(&other.grad)));
    return *this;
  }
#else
  GradStats& operator+=(const GradStats& other) {
    grad += other.grad;
    hess += other.hess;
    return *this;
  }
  GradStats& operator-=(const GradStats& other) {
    grad -= other.grad;
    hess -= other.hess;
    return *this;
  }
#endif
  friend GradStats operator+(GradStats a, const GradStats& b) { return a += b; }
  friend GradStats operator-(GradStats a, const GradStats& b) { return a -= b; }
  // Exact comparison of both fields (a NaN field never compares equal).
  friend bool operator==(const GradStats&, const GradStats&) = default;
};

#if defined(__SSE2__)
// Four neighbouring `GradStats` as lane pairs: the gradients and hessians of
// stats 0 and 1, then of stats 2 and 3.
struct FourStats {
  __m128d grad01, hess01, grad23, hess23;
};

inline FourStats load_four(const GradStats* stats) {
  const double* sums = &stats->grad;
  const __m128d stat0 = _mm_loadu_pd(sums);
  const __m128d stat1 = _mm_loadu_pd(sums + 2);
  const __m128d stat2 = _mm_loadu_pd(sums + 4);
  const __m128d stat3 = _mm_loadu_pd(sums + 6);
  return {_mm_unpacklo_pd(stat0, stat1), _mm_unpackhi_pd(stat0, stat1), _mm_unpacklo_pd(stat2, stat3),
          _mm_unpackhi_pd(stat2, stat3)};
}
#endif

// The four split regularisers, in this order, each holding its parameter
// rounded through a 32-bit float. `max_delta_step` 0 means weights are not
// capped.
struct SplitRegularisers {
  double lambda = 0.0;
  double alpha = 0.0;
  double max_delta_step = 0.0;
  double min_child_weight = 0.0;
};

// The L1 soft threshold of a gradient sum: 0 inside [-alpha, alpha] and for a
// NaN sum.
inline double soft_threshold(double grad, double alpha) {
  if (grad > alpha) return grad - alpha;
  if (grad < -alpha) return grad + alpha;
  return 0.0;
}

// -T(G) / (H + lambda), capped at `max_delta_step` in absolute value when that
// is not 0; 64 bits, no rounding. A NaN cap never caps.
inline double capped_weight(const SplitRegularisers& params, double grad, double hess) {
  double w = -soft_threshold(grad, params.alpha) / (hess + params.lambda);
  if (params.max_delta_step != 0.0 && std::fabs(w) > params.max_delta_step) {
    w = std::copysign(params.max_delta_step, w);
  }
  return w;
}

// The weight `loss_chg` gives one side: the capped weight rounded to 32 bits,
// then clamped to [lo, hi] in 32 bits. A NaN weight stays NaN.
inline float clamped_weight(const SplitRegularisers& params, double grad, double hess, float lo, float hi) {
  float w = to_f32(capped_weight(params, grad, hess));
  if (w < lo) {
    w = lo;
  } else if (hi < w) {
    w = hi;
  }
  return w;
}

// The 32-bit loss of one side at weight w: ((H + lambda) q + 2G w) + 2 alpha |w|
// with q = w × w in 32 bits. The raw sums enter, not the soft threshold.
inline float side_loss(const SplitRegularisers& params, double grad, double hess, float w) {
  const double q = static_cast<double>(w * w);
  const double wd = static_cast<double>(w);
  const double loss = ((hess + params.lambda) * q + (grad + grad) * wd) + (params.alpha + params.alpha) * std::fabs(wd);
  return to_f32(loss);
}

// A node's own gain, the `parent_gain` of its scorer: 0 when H <= 0, otherwise
// the negated 32-bit loss of the node's weight clamped to its own bounds (no
// `min_child_weight` test).
float node_gain(const SplitRegularisers& params, double grad, double hess, double lower, double upper);

// The result of an admissible candidate: gain and the two clamped weights.
struct SplitScore {
  float gain = 0.0f;
  float left_weight = 0.0f;
  float right_weight = 0.0f;
};

struct SplitScorer {
  const SplitRegularisers* params = nullptr;
  double lower = -INFINITY;  // lowest weight a child may take
  double upper = INFINITY;   // highest weight a child may take
  float parent_gain = 0.0f;  // subtracted from every candidate's gain
  std::int8_t monotone = 0;  // +1 increasing, -1 decreasing, 0 none

  // Nothing when a child's hessian sum is not > 0 and >= `min_child_weight`
  // (a NaN sum fails) or when the monotone test refuses the clamped weights.
  // A gain of ±inf or NaN is returned as it is; callers skip such gains.
  std::optional<SplitScore> loss_chg(double left_grad, double left_hess, double right_grad,
                                     double right_hess) const {
    const SplitRegularisers& p = *params;
    if (!(left_hess > 0.0 && right_hess > 0.0 && left_hess >= p.min_child_weight &&
          right_hess >= p.min_child_weight)) {
      return std::nullopt;
    }
    const float lo = to_f32(lower);
    const float hi = to_f32(upper);
    const float wl = clamped_weight(p, left_grad, left_hess, lo, hi);
    const float wr = clamped_weight(p, right_grad, right_hess, lo, hi);
    if (monotone > 0 && !(wl <= wr)) return std::nullopt;
    if (monotone < 0 && !(wl >= wr)) return std::nullopt;
    const float loss_left = side_loss(p, left_grad, left_hess, wl);
    const float loss_right = side_loss(p, right_grad, right_hess, wr);
    return SplitScore{((-loss_right) - loss_left) - parent_gain, wl, wr};
  }
};

}  // namespace lorvane::tree
