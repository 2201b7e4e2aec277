// Column sampling: which features a tree, a depth and a node may split on.
//
// Life cycle, for one tree:
//   1. The caller (boosting engine, Boulevard trainer, online updates) makes a
//      `ColumnSampler` with the feature count, optional feature weights, a seed
//      and the three fractions; the constructor draws the tree set at once.
//   2. The tree builder asks `sample(depth)` for every node it searches, always
//      from the thread that owns the sampler and in a fixed order. The first
//      request for a depth draws that depth's level set from the tree set; every
//      request then draws a node set from the level set.
//   3. The sampler is dropped with the tree.
// All draws take turns on one generator, so the sets depend only on the seed
// and on the order of the requests. Tree and level sets are handed out by
// reference count and never copied; a fraction of 1 or more costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "rng.h"

namespace lorvane::tree {

using FeatureList = std::vector<std::uint32_t>;
using SharedFeatures = std::shared_ptr<const FeatureList>;

// The features a node may use: ascending, duplicate-free ids, either a list
// the sampler keeps (`Shared`: the tree set or a level set) or a list drawn for
// this node (`Owned`).
class FeatureSet {
 public:
  static FeatureSet shared(SharedFeatures list) { return FeatureSet(std::move(list)); }
  static FeatureSet owned(FeatureList list) { return FeatureSet(std::move(list)); }

  std::span<const std::uint32_t> features() const {
    if (const auto* list = std::get_if<SharedFeatures>(&value_)) return **list;
    return std::get<FeatureList>(value_);
  }
  bool is_shared() const { return value_.index() == 0; }
  std::size_t size() const { return features().size(); }
  bool empty() const { return features().empty(); }

 private:
  explicit FeatureSet(SharedFeatures list) : value_(std::move(list)) {}
  explicit FeatureSet(FeatureList list) : value_(std::move(list)) {}

  std::variant<SharedFeatures, FeatureList> value_;
};

class ColumnSampler {
 public:
  // Draws the tree set from the features 0 .. n_features - 1 with
  // `colsample_bytree` (rounded to a 32-bit float). `feature_weights`, when
  // given, holds one weight per feature; another length is an internal error.
  ColumnSampler(std::size_t n_features, std::optional<std::vector<float>> feature_weights, std::uint64_t seed,
                double colsample_bytree, double colsample_bylevel, double colsample_bynode);

  // A sampler whose tree set is exactly `tree_features` (ascending), without
  // weights and with both lower fractions 1: every node sees the whole set.
  // Explainable boosting gives each term's trees its features this way.
  static ColumnSampler with_tree_set(FeatureList tree_features, std::uint64_t seed);

  // The feature set of a node at `depth` (0 for the root). Advances the
  // generator and fills the level cache; needs exclusive access.
  FeatureSet sample(std::size_t depth);

  // The seed the sampler was made with; tree growth passes it to node
  // evaluation as the tree's seed.
  std::uint64_t seed() const { return seed_; }
  float colsample_bylevel() const { return colsample_bylevel_; }
  float colsample_bynode() const { return colsample_bynode_; }
  const SharedFeatures& tree_features() const { return tree_features_; }

  // The one sampling routine: nothing (use `candidates` unchanged) when there
  // is no candidate or `fraction` >= 1, else max(1, min(n, ⌊fraction × n⌋))
  // candidates, ascending. Without weights the candidates are shuffled and the
  // first kept; with weights each candidate gets the key ln(u) / max(w, 1e-6)
  // and the largest keys are kept (one draw per candidate).
  static std::optional<FeatureList> draw(Rng& rng, const std::optional<std::vector<float>>& weights,
                                         std::span<const std::uint32_t> candidates, float fraction);

 private:
  ColumnSampler(SharedFeatures tree_features, std::optional<std::vector<float>> feature_weights, std::uint64_t seed,
                float colsample_bylevel, float colsample_bynode);

  std::vector<SharedFeatures> levels_;  // per depth; null until that depth's first request
  std::optional<std::vector<float>> feature_weights_;
  SharedFeatures tree_features_;
  Rng rng_;
  std::uint64_t seed_;
  float colsample_bylevel_;
  float colsample_bynode_;
};

}  // namespace lorvane::tree
