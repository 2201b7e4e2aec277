#include "tree/builder/shared.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.h"
#include "midpoint.h"
#include "text.h"

namespace lorvane::tree::builder {

namespace {

// Out of line, so that the summing loop keeps its running sums in registers.
[[noreturn, gnu::cold, gnu::noinline]] void row_beyond_pairs(std::uint32_t row, std::size_t n_pairs) {
  panic(format("row {} is beyond the {} gradient pairs", row, n_pairs));
}

double through_f32(double x) { return static_cast<double>(to_f32(x)); }

std::int8_t direction(config::Monotone m) {
  switch (m) {
    case config::Monotone::Increasing:
      return 1;
    case config::Monotone::Decreasing:
      return -1;
    case config::Monotone::None:
      break;
  }
  return 0;
}

bool contains_all(const std::vector<std::uint32_t>& group, const std::vector<std::uint32_t>& features) {
  return std::includes(group.begin(), group.end(), features.begin(), features.end());
}

}  // namespace

BuilderConfig::BuilderConfig(const config::TrainingParams& params) : params(params) {
  monotone.reserve(params.monotone_constraints.size());
  for (config::Monotone m : params.monotone_constraints) monotone.push_back(direction(m));
  if (!params.interaction_constraints.empty()) {
    auto& groups = interaction.emplace();
    groups.reserve(params.interaction_constraints.size());
    for (const auto& configured : params.interaction_constraints) {
      std::vector<std::uint32_t> group = configured;
      std::sort(group.begin(), group.end());
      group.erase(std::unique(group.begin(), group.end()), group.end());
      groups.push_back(std::move(group));
    }
  }
  regularisers.lambda = through_f32(params.lambda);
  regularisers.alpha = through_f32(params.alpha);
  // `step_bound` is the bound, 0 when unbounded, and the objective's default
  // (0.7 for "count:poisson") when the parameter is unset.
  regularisers.max_delta_step = through_f32(params.step_bound());
  regularisers.min_child_weight = through_f32(params.min_child_weight);
}

std::optional<InteractionState> BuilderConfig::next_allowed(const InteractionState* parent,
                                                            std::uint32_t feature) const {
  if (!interaction) return std::nullopt;
  InteractionState child;
  if (parent != nullptr) child.path = parent->path;
  const auto at = std::lower_bound(child.path.begin(), child.path.end(), feature);
  if (at == child.path.end() || *at != feature) child.path.insert(at, feature);

  child.allowed = child.path;
  for (const auto& group : *interaction) {
    if (group.empty() || !contains_all(group, child.path)) continue;
    child.allowed.insert(child.allowed.end(), group.begin(), group.end());
  }
  std::sort(child.allowed.begin(), child.allowed.end());
  child.allowed.erase(std::unique(child.allowed.begin(), child.allowed.end()), child.allowed.end());
  return child;
}

namespace {

// The bound two sibling children share: the midpoint of the split's weights,
// held inside the parent's bounds.
double split_point(const WeightBounds& parent, double left_weight, double right_weight) {
  const double mid = midpoint(left_weight, right_weight);
  // The scorer clamps each child's weight to the parent's bounds rounded to 32
  // bits, so the midpoint of the two weights can leave [lower, upper] by the
  // one rounding step between a bound and its 32-bit value. The parent's
  // bounds hold over the midpoint: each was set by an ancestor's split, whose
  // other side is held to the same value from the other direction. Holding
  // the midpoint inside them keeps every node's interval inside its parent's,
  // so leaves stay ordered across every monotone split; the child that would
  // have crossed collapses onto the parent's bound. Only a midpoint beyond the
  // rounded bounds too (or a NaN) means weights that ignored the bounds.
  const double lowest = std::min(parent.lower, through_f32(parent.lower));
  const double highest = std::max(parent.upper, through_f32(parent.upper));
  LORVANE_ENSURE(lowest <= mid && mid <= highest,
                 format("split weights {} and {} lie outside their node's bounds [{}, {}]", left_weight, right_weight,
                        parent.lower, parent.upper));
  if (mid < parent.lower) return parent.lower;
  if (parent.upper < mid) return parent.upper;
  return mid;
}

}  // namespace

std::pair<NodeId, NodeId> commit_split(RegTree& tree, NodeId node, const SplitSpec& split, float left_value,
                                       float left_hess, float right_value, float right_hess) {
  const auto children = tree.expand(node, split, left_value, left_hess, right_value, right_hess);
  if (const float* threshold = std::get_if<float>(&split.condition)) {
    set_numeric_split(tree.nodes[static_cast<std::size_t>(node)], *threshold, split.default_left, children.first,
                      children.second);
  }
  return children;
}

std::pair<WeightBounds, WeightBounds> child_bounds(const WeightBounds& parent, std::int8_t direction,
                                                   bool sides_swapped, double left_weight, double right_weight) {
  WeightBounds left = parent;
  WeightBounds right = parent;
  if (sides_swapped) direction = static_cast<std::int8_t>(-direction);
  if (direction != 0) {
    const double mid = split_point(parent, left_weight, right_weight);
    if (direction > 0) {
      left.upper = mid;
      right.lower = mid;
    } else {
      left.lower = mid;
      right.upper = mid;
    }
  }
  return {left, right};
}

double leaf_weight(const SplitRegularisers& params, const GradStats& sums, const WeightBounds& bounds) {
  const double lo = bounds.lower;
  const double hi = bounds.upper;
  // `child_bounds` keeps every node's interval inside its parent's, so bounds
  // that cross here come from a builder that derived them some other way.
  LORVANE_ENSURE(lo <= hi, format("leaf weight bounds must satisfy lower <= upper, got lower {} and upper {}", lo, hi));
  const double hess = sums.hess;
  double w = 0.0;
  if (!(hess <= 0.0 || hess < params.min_child_weight)) {
    w = -soft_threshold(sums.grad, params.alpha) / (hess + params.lambda);
  }
  if (params.max_delta_step > 0.0) w = std::clamp(w, -params.max_delta_step, params.max_delta_step);
  return std::clamp(w, lo, hi);
}

void finalize_leaf_values(std::span<Node> nodes, std::span<const GradStats> sums,
                          std::span<const WeightBounds> bounds, const BuilderConfig& config) {
  LORVANE_ENSURE(sums.size() >= nodes.size() && bounds.size() >= nodes.size(),
                 format("leaf values need one sum and one bound pair per node: {} nodes, {} sums, {} bounds",
                        nodes.size(), sums.size(), bounds.size()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].left != -1) continue;
    nodes[i].leaf_value = to_f32(leaf_weight(config.regularisers, sums[i], bounds[i]));
  }
}

GradStats sum_rows(std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows) {
  GradStats sums;
#if defined(__SSE2__)
  // Both halves of a pair widen and add as one 128-bit pair: IEEE addition per
  // lane, so the sums are the scalar ones bit for bit, at half the work.
  static_assert(sizeof(objective::GradPair) == 2 * sizeof(float));
  __m128d running = _mm_setzero_pd();
  for (const std::uint32_t row : rows) {
    if (row >= pairs.size()) [[unlikely]]
      row_beyond_pairs(row, pairs.size());
    const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pairs[row]));
    running = _mm_add_pd(running, _mm_cvtps_pd(_mm_castsi128_ps(pair)));
  }
  // Read out by lanes rather than stored whole: a store of the pair makes the
  // compiler keep the running sums in memory through the loop.
  sums.grad = _mm_cvtsd_f64(running);
  sums.hess = _mm_cvtsd_f64(_mm_unpackhi_pd(running, running));
#else
  for (const std::uint32_t row : rows) {
    LORVANE_ENSURE(row < pairs.size(), format("row {} is beyond the {} gradient pairs", row, pairs.size()));
    sums.add(pairs[row]);
  }
#endif
  return sums;
}

}  // namespace lorvane::tree::builder
