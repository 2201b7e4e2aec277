#include "tree/builder/categorical.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numeric>
#include <vector>

namespace lorvane::tree::builder {

namespace {

// Categories below this count are split one against the rest.
constexpr std::size_t kOneHotBelow = 4;
// At most this many categories take part in one pass of the sorted sweep.
constexpr std::size_t kMaxSweep = 64;

// The best candidate of one mode or pass. `left`/`right` are the scorer's
// sides: the listed categories are its right side.
struct LocalBest {
  bool found = false;
  float gain = 0.0f;
  GradStats scorer_left;
  GradStats scorer_right;
  float weight_left = 0.0f;
  float weight_right = 0.0f;
  bool missing_listed = false;  // the missing values are on the listed side
  std::size_t step = 0;         // which candidate, for rebuilding its list

  // Candidates must beat 0 before there is a local best, then the local best;
  // the first of equal gains stays.
  bool consider(float g, const SplitScore& score, const GradStats& l, const GradStats& r, bool missing,
                std::size_t at) {
    if (std::isinf(g) || std::isnan(g)) return false;
    if (!(g > (found ? gain : 0.0f))) return false;
    found = true;
    gain = g;
    scorer_left = l;
    scorer_right = r;
    weight_left = score.left_weight;
    weight_right = score.right_weight;
    missing_listed = missing;
    step = at;
    return true;
  }
};

void take(BestSplit& best, const LocalBest& local, std::vector<std::uint32_t> listed, std::uint32_t feature) {
  best.rule = SplitRule::Categorical(std::move(listed));
  best.gain = static_cast<double>(local.gain);
  best.left = local.scorer_right;
  best.right = local.scorer_left;
  best.left_weight = static_cast<double>(local.weight_right);
  best.right_weight = static_cast<double>(local.weight_left);
  best.feature = feature;
  best.default_left = local.missing_listed;
  best.sides_swapped = true;
}

void offer(BestSplit& best, const LocalBest& local, std::vector<std::uint32_t> listed, std::uint32_t feature) {
  if (!local.found || !best.accepts(local.gain, feature)) return;
  std::sort(listed.begin(), listed.end());
  take(best, local, std::move(listed), feature);
}

float penalised(float gain, const CategoricalPenalty* penalty, std::uint32_t feature,
                std::span<const std::uint32_t> listed) {
  if (penalty == nullptr) return gain;
  return gain - to_f32(penalty->categorical_penalty(feature, listed));
}

void one_hot(BestSplit& best, std::span<const CategoryBin> bins, const SplitScorer& scorer, std::uint32_t feature,
             const CategoricalPenalty* penalty, const GradStats& node) {
  GradStats binned;
  for (const CategoryBin& bin : bins) binned += bin.sums;
  const GradStats missing = node - binned;

  LocalBest local;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    const std::uint32_t listed[1] = {bins[b].category};
    // The category alone (missing values with the rest), then with the missing values.
    const GradStats alone = bins[b].sums;
    const GradStats with_missing = bins[b].sums + missing;
    for (const bool missing_listed : {false, true}) {
      const GradStats right = missing_listed ? with_missing : alone;
      const GradStats left = node - right;
      const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
      if (!score) continue;
      local.consider(penalised(score->gain, penalty, feature, listed), *score, left, right, missing_listed, b);
    }
  }
  if (local.found) offer(best, local, {bins[local.step].category}, feature);
}

// Puts the first `front` and the last `back` entries of [first, last) in
// ascending order, the ones between being the right entries in some order. The
// entries are distinct.
void order_ends(std::uint64_t* first, std::uint64_t* last, std::size_t front, std::size_t back) {
  const auto n = static_cast<std::size_t>(last - first);
  if (front + back >= n) {
    std::sort(first, last);
    return;
  }
  if (front != 0) {
    std::nth_element(first, first + front, last);
    std::sort(first, first + front);
  }
  if (back != 0) {
    std::nth_element(first + front, last - back, last);
    std::sort(last - back, last);
  }
}

// The positions 0..k-1 of `keys` in ascending key order, equal keys in
// position order: what a stable sort by `<` gives. Each key becomes an
// order-preserving integer (after -0.0 is made +0.0, which `<` holds equal)
// with its position in the low half, so a plain sort of those integers has
// no ties left to order. Keys with a NaN, which `<` leaves unordered, take the
// stable sort itself.
//
// Unless `full`, only the first and the last `ends` entries are in that order;
// the ones between are the right positions in some order. The sweeps read the
// order only there and take the middle as a set.
std::vector<std::size_t> ascending_order(const std::vector<float>& keys, bool full, std::size_t ends) {
  const std::size_t k = keys.size();
  std::vector<std::size_t> order(k);
  const bool packable = k <= UINT32_MAX && std::none_of(keys.begin(), keys.end(), [](float key) { return std::isnan(key); });
  if (!packable) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }
  auto pack = [](float key, std::size_t b) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(key);
    const std::uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return (static_cast<std::uint64_t>(ordered) << 32) | static_cast<std::uint64_t>(b);
  };
  if (full || k <= 2 * ends) {
    std::vector<std::uint64_t> packed(k);
    for (std::size_t b = 0; b < k; ++b) packed[b] = pack(keys[b] == 0.0f ? 0.0f : keys[b], b);
    std::sort(packed.begin(), packed.end());
    for (std::size_t i = 0; i < k; ++i) order[i] = static_cast<std::size_t>(packed[i] & 0xFFFFFFFFu);
    return order;
  }
  // The keys below zero, then the zero keys, then those above: the zero keys
  // (every empty category's) need no ordering beyond their positions, which
  // they are gathered in, so only the others are selected among.
  std::vector<std::uint64_t> packed(k);
  std::size_t below = 0;
  std::size_t zeros = 0;
  for (std::size_t b = 0; b < k; ++b) {
    below += static_cast<std::size_t>(keys[b] < 0.0f);
    zeros += static_cast<std::size_t>(keys[b] == 0.0f);
  }
  std::size_t next_below = 0;
  std::size_t next_zero = below;
  std::size_t next_above = below + zeros;
  for (std::size_t b = 0; b < k; ++b) {
    const float key = keys[b];
    if (key < 0.0f) {
      packed[next_below++] = pack(key, b);
    } else if (key == 0.0f) {
      packed[next_zero++] = pack(0.0f, b);
    } else {
      packed[next_above++] = pack(key, b);
    }
  }
  // How many of a segment's first and last entries fall in the front and the
  // back `ends` of the whole order.
  auto order_segment = [&](std::size_t begin, std::size_t end) {
    const std::size_t front = begin < ends ? std::min(ends, end) - begin : 0;
    const std::size_t back_start = k - ends;
    const std::size_t back = end > back_start ? end - std::max(begin, back_start) : 0;
    order_ends(packed.data() + begin, packed.data() + end, front, back);
  };
  order_segment(0, below);
  order_segment(below + zeros, k);
  for (std::size_t i = 0; i < k; ++i) order[i] = static_cast<std::size_t>(packed[i] & 0xFFFFFFFFu);
  return order;
}

// The categories of the first `count` bins of `order`, ascending. The bins of
// a feature come in ascending category order, so marking the chosen bins and
// reading them back in bin order sorts them; bins out of that order (which a
// caller may pass) are sorted outright.
std::vector<std::uint32_t> sorted_listing(std::span<const CategoryBin> bins, const std::vector<std::size_t>& order,
                                          std::size_t count) {
  std::vector<std::uint32_t> listed;
  listed.reserve(count);
  const bool ascending = std::is_sorted(bins.begin(), bins.end(), [](const CategoryBin& a, const CategoryBin& b) {
    return a.category < b.category;
  });
  if (!ascending) {
    for (std::size_t i = 0; i < count; ++i) listed.push_back(bins[order[i]].category);
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  std::vector<std::uint8_t> chosen(bins.size(), 0);
  for (std::size_t i = 0; i < count; ++i) chosen[order[i]] = 1;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    if (chosen[b] != 0) listed.push_back(bins[b].category);
  }
  return listed;
}

void sorted_sweep(BestSplit& best, std::span<const CategoryBin> bins, const SplitScorer& scorer,
                  std::uint32_t feature, const CategoricalPenalty* penalty, const GradStats& node) {
  const SplitRegularisers& params = *scorer.params;
  const std::size_t k = bins.size();

  // Each category's own weight, without the node's bounds.
  std::vector<float> keys(k);
  for (std::size_t b = 0; b < k; ++b) {
    const double hess = bins[b].sums.hess;
    keys[b] = (hess < params.min_child_weight || hess <= 0.0)
                  ? 0.0f
                  : to_f32(capped_weight(params, bins[b].sums.grad, hess));
  }
  // A penalty prices each prefix in the order's sequence, so it gets the whole order.
  const std::vector<std::size_t> order = ascending_order(keys, penalty != nullptr, kMaxSweep);

  // The listed categories in the order's sequence, for the penalty and the offer.
  std::vector<std::uint32_t> listed;
  auto listed_prefix = [&](std::size_t count) -> std::span<const std::uint32_t> {
    listed.clear();
    for (std::size_t i = 0; i < count; ++i) listed.push_back(bins[order[i]].category);
    return listed;
  };

  const std::size_t steps = std::min(k, kMaxSweep) - 1;

  // Pass 1: the first j + 1 categories are listed; missing values stay with
  // the rest.
  LocalBest front;
  GradStats accumulated;
  for (std::size_t j = 0; j < steps; ++j) {
    accumulated += bins[order[j]].sums;
    const GradStats right = accumulated;
    const GradStats left = node - accumulated;
    const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score) continue;
    const float gain = penalty ? penalised(score->gain, penalty, feature, listed_prefix(j + 1)) : score->gain;
    front.consider(gain, *score, left, right, false, j);
  }
  if (front.found && best.accepts(front.gain, feature)) {
    take(best, front, sorted_listing(bins, order, front.step + 1), feature);
  }

  // Pass 2: the last j + 1 categories are accumulated on the scorer's left;
  // everything else, the missing values included, is listed.
  LocalBest back;
  accumulated = GradStats{};
  for (std::size_t j = 0; j < steps; ++j) {
    accumulated += bins[order[k - 1 - j]].sums;
    const GradStats left = accumulated;
    const GradStats right = node - accumulated;
    const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score) continue;
    const float gain = penalty ? penalised(score->gain, penalty, feature, listed_prefix(k - 1 - j)) : score->gain;
    back.consider(gain, *score, left, right, true, j);
  }
  if (back.found && best.accepts(back.gain, feature)) {
    take(best, back, sorted_listing(bins, order, k - 1 - back.step), feature);
  }
}

}  // namespace

void sweep_categorical(BestSplit& best, std::span<const CategoryBin> bins, const SplitScorer& scorer,
                       std::uint32_t feature, const CategoricalPenalty* penalty, double node_grad, double node_hess) {
  const GradStats node{node_grad, node_hess};
  if (bins.empty()) return;
  if (bins.size() < kOneHotBelow) {
    one_hot(best, bins, scorer, feature, penalty, node);
  } else {
    sorted_sweep(best, bins, scorer, feature, penalty, node);
  }
}

}  // namespace lorvane::tree::builder
