/*
 * Narrows a list of feature ids in nested random draws: the public constructor fixes the tree set,
 * and `sample` cuts a cached level set from it and then a node set from that level. Each step goes
 * through `draw`, where an empty result means that the candidates stay as they are, so callers can
 * share the list they already hold. One generator feeds the draws in turn, so adding, dropping or
 * reordering one changes those after it.
 */
#include "tree/sampler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <utility>

#include "error.h"
#include "total_order.h"

namespace lorvane::tree {

namespace {

// The number of candidates a fraction keeps: ⌊fraction × n⌋ in 32 bits,
// saturating, at least 1 and at most n.
std::size_t kept_count(float fraction, std::size_t n) {
  const float product = fraction * static_cast<float>(n);
  std::size_t k = 0;
  // Converting a float of 2^64 or more to a 64-bit integer is undefined, hence the cut-off before
  // the cast. A NaN product fails both tests and leaves k at 0.
  if (product >= 18446744073709551616.0f) {
    k = SIZE_MAX;
  } else if (product > 0.0f) {
    k = static_cast<std::size_t>(product);
  }
  // For n = 5, a fraction of 0.5 gives 2.5 and keeps 2, while 0.1 gives 0.5, truncates to 0 and
  // still keeps 1.
  return k == 0 ? 1 : std::min(k, n);
}

}  // namespace

ColumnSampler::ColumnSampler(SharedFeatures tree_features, std::optional<std::vector<float>> feature_weights,
                             std::uint64_t seed, float colsample_bylevel, float colsample_bynode)
    : feature_weights_(std::move(feature_weights)),
      tree_features_(std::move(tree_features)),
      rng_(seed),
      seed_(seed),
      colsample_bylevel_(colsample_bylevel),
      colsample_bynode_(colsample_bynode) {}

// Delegates with a null tree set because the draw needs `rng_` and the weights in place first; the
// body must fill `tree_features_` before `sample` dereferences it.
ColumnSampler::ColumnSampler(std::size_t n_features, std::optional<std::vector<float>> feature_weights,
                             std::uint64_t seed, double colsample_bytree, double colsample_bylevel,
                             double colsample_bynode)
    : ColumnSampler(nullptr, std::move(feature_weights), seed, static_cast<float>(colsample_bylevel),
                    static_cast<float>(colsample_bynode)) {
  LORVANE_ENSURE(!feature_weights_ || feature_weights_->size() == n_features, "one feature weight per feature");
  FeatureList all(n_features);
  std::iota(all.begin(), all.end(), std::uint32_t{0});
  std::optional<FeatureList> drawn = draw(rng_, feature_weights_, all, static_cast<float>(colsample_bytree));
  tree_features_ = std::make_shared<const FeatureList>(drawn ? std::move(*drawn) : std::move(all));
}

ColumnSampler ColumnSampler::with_tree_set(FeatureList tree_features, std::uint64_t seed) {
  return ColumnSampler(std::make_shared<const FeatureList>(std::move(tree_features)), std::nullopt, seed, 1.0f, 1.0f);
}

FeatureSet ColumnSampler::sample(std::size_t depth) {
  // With nothing to narrow, neither the generator nor the level cache is touched.
  if (colsample_bylevel_ >= 1.0f && colsample_bynode_ >= 1.0f) return FeatureSet::shared(tree_features_);
  // Growing the vector can move its elements, so the reference below is taken only afterwards.
  // Depths skipped on the way stay null.
  if (levels_.size() < depth + 1) levels_.resize(depth + 1);
  SharedFeatures& level = levels_[depth];
  if (!level) {
    std::optional<FeatureList> drawn = draw(rng_, feature_weights_, *tree_features_, colsample_bylevel_);
    level = drawn ? std::make_shared<const FeatureList>(std::move(*drawn)) : tree_features_;
  }
  std::optional<FeatureList> node = draw(rng_, feature_weights_, *level, colsample_bynode_);
  if (node) return FeatureSet::owned(std::move(*node));
  return FeatureSet::shared(level);
}

std::optional<FeatureList> ColumnSampler::draw(Rng& rng, const std::optional<std::vector<float>>& weights,
                                               std::span<const std::uint32_t> candidates, float fraction) {
  const std::size_t n = candidates.size();
  // Returns before any random number is used, so a fraction of 1 leaves the generator where it
  // was.
  if (n == 0 || fraction >= 1.0f) return std::nullopt;
  const std::size_t k = kept_count(fraction, n);
  FeatureList kept;
  if (!weights) {
    FeatureList shuffled(candidates.begin(), candidates.end());
    rng.shuffle(std::span<std::uint32_t>(shuffled));
    shuffled.resize(k);
    kept = std::move(shuffled);
  } else {
    // Weighted sampling without replacement by exponential keys: a larger
    // weight pulls ln(u) / w towards 0, the top of the order.
    struct Keyed {
      std::int32_t key;
      std::uint32_t feature;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(n);
    for (const std::uint32_t c : candidates) {
      LORVANE_ENSURE(c < weights->size(), "feature id beyond the feature weights");
      const float raw = (*weights)[c];
      // `std::max` would pass a NaN first argument through, so NaN is tested separately. Zero and
      // negative weights are raised to 1e-6, which keeps the division defined and the feature
      // selectable.
      const float w = std::isnan(raw) ? 1e-6f : std::max(raw, 1e-6f);
      const float u = rng.next_f32();
      // With u = 0.5, ln(u) is about -0.69: weight 2 gives -0.35 and outranks weight 1 at -0.69.
      keyed.push_back({total_order_key(std::log(u) / w), c});
    }
    // Equal keys keep their candidate order, so ties do not make the result vary.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    kept.reserve(k);
    for (std::size_t i = 0; i < k; ++i) kept.push_back(keyed[i].feature);
  }
  // Both branches leave the ids in random order; `FeatureSet` promises them ascending.
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace lorvane::tree
