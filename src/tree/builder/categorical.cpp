#include "tree/builder/categorical.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.h"
#include "tree/regtree.h"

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
  bool listed_left = false;     // the listed categories are the scorer's left side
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

// The listed categories go to the tree's left child, so the tree's sides are
// the scorer's unless the listed side is the scorer's right one.
void take(BestSplit& best, const LocalBest& local, std::vector<std::uint32_t> listed, std::uint32_t feature) {
  const bool swapped = !local.listed_left;
  best.rule = SplitRule::Categorical(std::move(listed));
  best.gain = static_cast<double>(local.gain);
  best.left = swapped ? local.scorer_right : local.scorer_left;
  best.right = swapped ? local.scorer_left : local.scorer_right;
  best.left_weight = static_cast<double>(swapped ? local.weight_right : local.weight_left);
  best.right_weight = static_cast<double>(swapped ? local.weight_left : local.weight_right);
  best.feature = feature;
  best.default_left = local.missing_listed;
  best.sides_swapped = swapped;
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

// A feature's bins as the sweep reads them: a list of category bins, or a
// feature's slice of a node histogram beside its cut values (whose category
// ids are only formed for the bins a chosen list names).
struct ListedBins {
  std::span<const CategoryBin> bins;
  std::size_t size() const { return bins.size(); }
  const GradStats& sums(std::size_t b) const { return bins[b].sums; }
  std::uint32_t category(std::size_t b) const { return bins[b].category; }
};

struct HistogramBins {
  std::span<const GradStats> bins;
  std::span<const float> cut_values;
  std::size_t size() const { return bins.size(); }
  const GradStats& sums(std::size_t b) const { return bins[b]; }
  std::uint32_t category(std::size_t b) const { return category_id(cut_values[b]); }
};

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

// A category's own weight, the key the sweep orders by: 0 for a category whose
// hessian is refused, without the node's bounds otherwise.
float category_key(const SplitRegularisers& params, const GradStats& sums) {
  return (sums.hess < params.min_child_weight || sums.hess <= 0.0)
             ? 0.0f
             : to_f32(capped_weight(params, sums.grad, sums.hess));
}

// A key and its position as one integer whose order is the keys' order under
// `<`, equal keys by position (the order a stable sort by `<` gives); the key
// must not be NaN, and -0.0 must come as +0.0, which `<` holds equal.
std::uint64_t packed_key(float key, std::size_t position) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(key);
  const std::uint32_t ordered = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return (static_cast<std::uint64_t>(ordered) << 32) | static_cast<std::uint64_t>(position);
}

std::size_t position_of(std::uint64_t packed) { return static_cast<std::size_t>(packed & 0xFFFFFFFFu); }

// The ends of the categories' order that the sweeps read: `front[j]` is the
// bin at position j of the order, `back[j]` the one at position k - 1 - j,
// each for j below the sweep's step count; and, when a penalty prices every
// prefix, the whole order.
struct OrderEnds {
  std::vector<std::size_t> front;
  std::vector<std::size_t> back;
  std::vector<std::size_t> whole;  // only with a penalty
};

// The whole order: a plain sort of the packed keys, or, when a key is NaN
// (which `<` leaves unordered), the stable sort itself.
std::vector<std::size_t> whole_order(const std::vector<float>& keys) {
  const std::size_t k = keys.size();
  std::vector<std::size_t> order(k);
  const bool packable = k <= UINT32_MAX && std::none_of(keys.begin(), keys.end(), [](float key) { return std::isnan(key); });
  if (!packable) {
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }
  std::vector<std::uint64_t> packed(k);
  for (std::size_t b = 0; b < k; ++b) packed[b] = packed_key(keys[b] == 0.0f ? 0.0f : keys[b], b);
  std::sort(packed.begin(), packed.end());
  for (std::size_t i = 0; i < k; ++i) order[i] = position_of(packed[i]);
  return order;
}

OrderEnds ends_of_whole(std::vector<std::size_t> order, std::size_t steps) {
  OrderEnds ends;
  const std::size_t k = order.size();
  for (std::size_t j = 0; j < steps; ++j) {
    ends.front.push_back(order[j]);
    ends.back.push_back(order[k - 1 - j]);
  }
  ends.whole = std::move(order);
  return ends;
}

// Calls place(b, key) for every bin whose `category_key` is not ±0 (a NaN
// included), in bin order, where the weight is the plain -G / (H + lambda) (no
// `alpha`, no `max_delta_step`): four bins a step, the same IEEE operations
// per lane. A step of four refused hessians (most of a deep node's thousands
// of categories) forms no weight; the others form every lane's without a
// branch on its hessian, which is as often refused as not. Returns the bins
// handled; the caller takes the rest one by one.
template <class Place>
std::size_t plain_keys(const SplitRegularisers& params, std::span<const GradStats> bins, Place&& place) {
  const std::size_t k = bins.size();
  std::size_t b = 0;
#if defined(__SSE2__)
  const __m128d lambda = _mm_set1_pd(params.lambda);
  const __m128d min_child_weight = _mm_set1_pd(params.min_child_weight);
  const __m128d zero = _mm_setzero_pd();
  const __m128d sign = _mm_set1_pd(-0.0);
  for (; b + 4 <= k; b += 4) {
    const auto [grad01, hess01, grad23, hess23] = load_four(&bins[b]);
    const __m128d refused01 = _mm_or_pd(_mm_cmplt_pd(hess01, min_child_weight), _mm_cmple_pd(hess01, zero));
    const __m128d refused23 = _mm_or_pd(_mm_cmplt_pd(hess23, min_child_weight), _mm_cmple_pd(hess23, zero));
    if ((_mm_movemask_pd(refused01) & _mm_movemask_pd(refused23)) == 3) continue;
    // The soft threshold at 0 is the gradient, or +0.0 for ±0 and NaN; a
    // refused lane's key is +0.0, every other weight rounds to 32 bits.
    auto weights = [&](__m128d grad, __m128d hess, __m128d refused) {
      const __m128d threshold = _mm_and_pd(_mm_or_pd(_mm_cmpgt_pd(grad, zero), _mm_cmplt_pd(grad, zero)), grad);
      const __m128d weight = _mm_div_pd(_mm_xor_pd(threshold, sign), _mm_add_pd(hess, lambda));
      return _mm_cvtpd_ps(_mm_andnot_pd(refused, weight));
    };
    const __m128 keys = _mm_movelh_ps(weights(grad01, hess01, refused01), weights(grad23, hess23, refused23));
    // Not equal to zero: a NaN lane is kept.
    int kept = _mm_movemask_ps(_mm_cmpneq_ps(keys, _mm_setzero_ps()));
    if (kept == 0) continue;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, keys);
    for (; kept != 0; kept &= kept - 1) {
      const int lane = std::countr_zero(static_cast<unsigned>(kept));
      place(b + static_cast<std::size_t>(lane), lanes[lane]);
    }
  }
#endif
  return b;
}

// The ends alone, without a penalty. The order is the keys below zero, then
// the zero keys (every empty category's, in position order, which needs no
// sorting), then those above; only the non-zero keys are gathered, and only
// the entries of the first and last `steps` positions put in order, so a node
// of thousands of mostly empty categories costs one pass over its bins and a
// selection among its few non-zero keys. Nothing when a key is NaN.
template <class Bins>
std::optional<OrderEnds> order_ends_of(const SplitRegularisers& params, const Bins& bins, std::size_t steps) {
  const std::size_t k = bins.size();
  if (k > UINT32_MAX) return std::nullopt;
  // Keys below zero fill `packed` from the front and those above from the
  // back: every entry is written to both places and only its own side's count
  // advances, so placing does not branch on the key's sign. A bit per bin
  // marks the non-zero keys.
  const auto packed = std::make_unique_for_overwrite<std::uint64_t[]>(k);
  std::vector<std::uint64_t> nonzero((k + 63) / 64, 0);
  std::size_t below = 0;
  std::size_t above = 0;
  bool nan = false;
  auto place = [&](std::size_t b, float key) {
    nan |= std::isnan(key);
    nonzero[b / 64] |= std::uint64_t{1} << (b % 64);
    const std::uint64_t entry = packed_key(key, b);
    packed[below] = entry;
    packed[k - 1 - above] = entry;
    const bool negative = key < 0.0f;
    below += static_cast<std::size_t>(negative);
    above += static_cast<std::size_t>(!negative);
  };
  std::size_t b = 0;
  if constexpr (std::is_same_v<Bins, HistogramBins>) {
    if (params.alpha == 0.0 && params.max_delta_step == 0.0) b = plain_keys(params, bins.bins, place);
  }
  for (; b < k; ++b) {
    const float key = category_key(params, bins.sums(b));
    if (!(key == 0.0f)) place(b, key);
  }
  if (nan) return std::nullopt;

  // Positions [0, below) of the order hold the keys below zero, [below,
  // high_start) the zero keys, [high_start, k) those above.
  const std::size_t high_start = k - above;
  const std::size_t n_zeros = high_start - below;
  std::uint64_t* const low = packed.get();
  std::uint64_t* const high = packed.get() + high_start;
  auto overlap = [](std::size_t begin, std::size_t end, std::size_t range_begin, std::size_t range_end) {
    const std::size_t from = std::max(begin, range_begin);
    const std::size_t to = std::min(end, range_end);
    return to > from ? to - from : std::size_t{0};
  };
  const std::size_t back_start = k - steps;
  order_ends(low, low + below, overlap(0, below, 0, steps), overlap(0, below, back_start, k));
  order_ends(high, high + above, overlap(high_start, k, 0, steps), overlap(high_start, k, back_start, k));

  // The zero keys' positions the ends reach: the first ones from the front,
  // the last ones from the back.
  const std::size_t words = nonzero.size();
  auto zero_bits = [&](std::size_t word) {
    std::uint64_t bits = ~nonzero[word];
    if (word + 1 == words && k % 64 != 0) bits &= (std::uint64_t{1} << (k % 64)) - 1;
    return bits;
  };
  std::vector<std::size_t> first_zeros;
  const std::size_t front_zeros = overlap(below, high_start, 0, steps);
  for (std::size_t word = 0; word < words && first_zeros.size() < front_zeros; ++word) {
    for (std::uint64_t bits = zero_bits(word); bits != 0 && first_zeros.size() < front_zeros; bits &= bits - 1) {
      first_zeros.push_back(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    }
  }
  std::vector<std::size_t> last_zeros;  // from the last one down
  const std::size_t back_zeros = overlap(below, high_start, back_start, k);
  for (std::size_t word = words; word-- > 0 && last_zeros.size() < back_zeros;) {
    for (std::uint64_t bits = zero_bits(word); bits != 0 && last_zeros.size() < back_zeros;) {
      const std::size_t bit = 63 - static_cast<std::size_t>(std::countl_zero(bits));
      last_zeros.push_back(word * 64 + bit);
      bits &= ~(std::uint64_t{1} << bit);
    }
  }

  auto at = [&](std::size_t position) -> std::size_t {
    if (position < below) return position_of(low[position]);
    if (position >= high_start) return position_of(high[position - high_start]);
    const std::size_t zero = position - below;
    return zero < first_zeros.size() ? first_zeros[zero] : last_zeros[n_zeros - 1 - zero];
  };
  OrderEnds ends;
  ends.front.resize(steps);
  ends.back.resize(steps);
  for (std::size_t j = 0; j < steps; ++j) {
    ends.front[j] = at(j);
    ends.back[j] = at(k - 1 - j);
  }
  return ends;
}

// The categories of `positions`' bins, ascending.
template <class Bins>
std::vector<std::uint32_t> categories_of(const Bins& bins, std::span<const std::size_t> positions) {
  std::vector<std::uint32_t> listed;
  listed.reserve(positions.size());
  for (const std::size_t b : positions) listed.push_back(bins.category(b));
  std::sort(listed.begin(), listed.end());
  return listed;
}

template <class Bins>
void sorted_sweep(BestSplit& best, const Bins& bins, const SplitScorer& scorer, std::uint32_t feature,
                  const CategoricalPenalty* penalty, const GradStats& node) {
  const SplitRegularisers& params = *scorer.params;
  const std::size_t k = bins.size();
  const std::size_t steps = std::min(k, kMaxSweep) - 1;

  // A penalty prices each prefix in the order's sequence, so it gets the
  // whole order; so do NaN keys.
  std::optional<OrderEnds> found;
  if (penalty == nullptr) found = order_ends_of(params, bins, steps);
  if (!found) {
    std::vector<float> keys(k);
    for (std::size_t b = 0; b < k; ++b) keys[b] = category_key(params, bins.sums(b));
    found = ends_of_whole(whole_order(keys), steps);
  }
  const OrderEnds& ends = *found;

  // The listed categories in the order's sequence, for the penalty: the
  // first or the last `count` of the order.
  std::vector<std::uint32_t> listed;
  auto listed_at = [&](std::size_t first, std::size_t count) -> std::span<const std::uint32_t> {
    listed.clear();
    for (std::size_t i = first; i < first + count; ++i) listed.push_back(bins.category(ends.whole[i]));
    return listed;
  };

  // Pass 1: the first j + 1 categories are listed; missing values stay with
  // the rest.
  LocalBest front;
  GradStats accumulated;
  for (std::size_t j = 0; j < steps; ++j) {
    accumulated += bins.sums(ends.front[j]);
    const GradStats right = accumulated;
    const GradStats left = node - accumulated;
    const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score) continue;
    const float gain = penalty ? penalised(score->gain, penalty, feature, listed_at(0, j + 1)) : score->gain;
    front.consider(gain, *score, left, right, false, j);
  }
  if (front.found && best.accepts(front.gain, feature)) {
    take(best, front, categories_of(bins, std::span(ends.front).first(front.step + 1)), feature);
  }

  // Pass 2: the last j + 1 categories are accumulated on the scorer's left
  // and listed; the rest and the missing values stay on its right. Listing
  // the accumulated categories in both passes leaves every category that no
  // bin holds (one the training rows never saw) with the missing values.
  LocalBest back;
  back.listed_left = true;
  accumulated = GradStats{};
  for (std::size_t j = 0; j < steps; ++j) {
    accumulated += bins.sums(ends.back[j]);
    const GradStats left = accumulated;
    const GradStats right = node - accumulated;
    const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!score) continue;
    const float gain = penalty ? penalised(score->gain, penalty, feature, listed_at(k - 1 - j, j + 1)) : score->gain;
    back.consider(gain, *score, left, right, false, j);
  }
  if (back.found && best.accepts(back.gain, feature)) {
    take(best, back, categories_of(bins, std::span(ends.back).first(back.step + 1)), feature);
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
    sorted_sweep(best, ListedBins{bins}, scorer, feature, penalty, node);
  }
}

void sweep_categorical(BestSplit& best, std::span<const GradStats> sums, std::span<const float> cut_values,
                       const SplitScorer& scorer, std::uint32_t feature, const CategoricalPenalty* penalty,
                       double node_grad, double node_hess) {
  LORVANE_ENSURE(sums.size() == cut_values.size(), "one cut value per categorical bin");
  if (sums.size() < kOneHotBelow) {
    std::vector<CategoryBin> bins;
    for (std::size_t b = 0; b < sums.size(); ++b) bins.push_back({category_id(cut_values[b]), sums[b]});
    sweep_categorical(best, bins, scorer, feature, penalty, node_grad, node_hess);
    return;
  }
  sorted_sweep(best, HistogramBins{sums, cut_values}, scorer, feature, penalty, GradStats{node_grad, node_hess});
}

}  // namespace lorvane::tree::builder
