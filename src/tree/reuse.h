// Reuse penalties: a forest's preference for splits it has already made.
//
// A candidate split pays `toad_penalty_feature` when its feature has never been
// split on, and `toad_penalty_threshold` when its threshold (or category set)
// has never been used on that feature. Life cycle, for one training run:
//   1. The engine calls `ReuseSet::from_params` with the model's existing trees;
//      it returns nothing when both penalties are 0, which turns the mechanism
//      off.
//   2. For each tree of the histogram builder the engine derives a `HistReuse`
//      from the set and the tree's binned index (`HistReuse::derive`): the
//      thresholds become one flag per bin, so a numeric lookup is one read.
//   3. Node evaluation reads the record's flags (`penalties`) and asks it for the
//      price of category sets; tree growth records every accepted split with
//      `record_split`, so later nodes of the same tree pay nothing for it.
//   4. When the tree is finished the engine adds it to the set (`record_tree`).
// The exact builder uses a copy of the `ReuseSet` itself as its penalty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "tree/builder/categorical.h"
#include "tree/builder/evaluate.h"
#include "tree/builder/split.h"
#include "tree/regtree.h"

namespace lorvane::tree {

using CategoryList = std::vector<std::uint32_t>;

// The bit pattern a `MissingOnly` split is recorded under: the lowest finite
// 32-bit float, the threshold such a split carries in a tree.
inline constexpr std::uint32_t kLowestThresholdBits = 0xFF7FFFFFu;

// The same ids sorted ascending without repeats: the form category sets are
// recorded and looked up in.
CategoryList canonical_categories(std::span<const std::uint32_t> categories);

// Every split of the trees of a run so far. Grows only; used by one thread at
// a time.
class ReuseSet final : public builder::CategoricalPenalty {
 public:
  // Nothing when both penalties are exactly 0 (a NaN counts as non-zero);
  // otherwise the set with every tree of `trees` recorded in order.
  static std::optional<ReuseSet> from_params(std::size_t n_features, std::span<const RegTree> trees,
                                             double penalty_feature, double penalty_threshold);

  // Adds the splits of a finished tree. A split feature beyond the feature
  // count, or a category range outside the tree's categories, is an internal
  // error.
  void record_tree(const RegTree& tree);

  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const override;

  std::span<const std::uint8_t> used() const { return used_; }
  const std::vector<std::set<std::uint32_t>>& thresholds() const { return thresholds_; }
  const std::vector<std::set<CategoryList>>& categories() const { return categories_; }
  float penalty_feature() const { return penalty_feature_; }
  float penalty_threshold() const { return penalty_threshold_; }

  ReuseSet(const ReuseSet&) = default;
  ReuseSet(ReuseSet&&) = default;
  ReuseSet& operator=(const ReuseSet&) = default;
  ReuseSet& operator=(ReuseSet&&) = default;
  ~ReuseSet() = default;

 private:
  ReuseSet(std::size_t n_features, float penalty_feature, float penalty_threshold);

  std::vector<std::uint8_t> used_;                    // per feature: split on before
  std::vector<std::set<std::uint32_t>> thresholds_;   // per feature: bit patterns of numeric `split_cond`s
  std::vector<std::set<CategoryList>> categories_;    // per feature: canonical left-category lists
  float penalty_feature_ = 0.0f;
  float penalty_threshold_ = 0.0f;
};

// The reuse record of one tree of the histogram builder. Its flags are written
// only by `record_split`, which tree growth calls on its own thread between
// evaluation phases; the category sets sit behind a lock because parallel node
// evaluations price category sets while nothing else writes them.
class HistReuse final : public builder::CategoricalPenalty {
 public:
  // The record of `set` for a tree grown on `index`: a bin is marked when its
  // cut value's bit pattern is among its numeric feature's recorded thresholds;
  // a feature's non-bin flag when the lowest finite float is among them.
  static std::unique_ptr<HistReuse> derive(const ReuseSet& set, const data::GHistIndex& index);

  // Marks the feature, and the threshold (its bin, or the feature's non-bin
  // flag for `MissingOnly` and `Value`) or the category set of the rule.
  void record_split(std::uint32_t feature, const builder::SplitRule& rule);

  // The view node evaluation reads; valid while the record lives.
  builder::ReusePenalties penalties() const;

  double categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const override;

  HistReuse(const HistReuse&) = delete;
  HistReuse& operator=(const HistReuse&) = delete;
  ~HistReuse() = default;

 private:
  HistReuse() = default;

  std::vector<std::uint8_t> used_;         // per feature
  std::vector<std::uint8_t> bin_used_;     // per global bin
  std::vector<std::uint8_t> nonbin_used_;  // per feature
  mutable std::mutex lock_;                // guards `categories_`
  std::vector<std::set<CategoryList>> categories_;
  float penalty_feature_ = 0.0f;
  float penalty_threshold_ = 0.0f;
};

}  // namespace lorvane::tree
