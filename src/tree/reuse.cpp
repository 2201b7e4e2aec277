/*
 * Remembers which features, thresholds and category sets have been split on, so that repeating one
 * can cost less than a new one. `ReuseSet` collects them from finished trees, keyed by exact
 * values. `HistReuse::derive` translates that record into flags per bin for one set of cuts,
 * `record_split` adds new splits to it, and `penalties` hands the flags to the split search.
 * Category sets have no bin flag, so they are priced by lookup.
 */
#include "tree/reuse.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "error.h"

namespace lorvane::tree {

// Sorting must come first because `std::unique` drops only adjacent repeats. {5, 2, 5} and {2, 5}
// both become {2, 5}, so equal sets compare equal however they were listed.
CategoryList canonical_categories(std::span<const std::uint32_t> categories) {
  CategoryList list(categories.begin(), categories.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

ReuseSet::ReuseSet(std::size_t n_features, float penalty_feature, float penalty_threshold)
    : used_(n_features, 0),
      thresholds_(n_features),
      categories_(n_features),
      penalty_feature_(penalty_feature),
      penalty_threshold_(penalty_threshold) {}

std::optional<ReuseSet> ReuseSet::from_params(std::size_t n_features, std::span<const RegTree> trees,
                                              double penalty_feature, double penalty_threshold) {
  // One nonzero penalty is enough to keep a record. With both at zero there is nothing to charge,
  // and the trees are not scanned.
  if (penalty_feature == 0.0 && penalty_threshold == 0.0) return std::nullopt;
  ReuseSet set(n_features, static_cast<float>(penalty_feature), static_cast<float>(penalty_threshold));
  for (const RegTree& tree : trees) set.record_tree(tree);
  return set;
}

void ReuseSet::record_tree(const RegTree& tree) {
  for (const Node& node : tree.nodes) {
    if (node.left == -1) continue;
    const std::uint32_t f = node.split_feature;
    LORVANE_ENSURE(f < used_.size(), "split feature beyond the reuse record's features");
    used_[f] = 1;
    if (node.is_categorical) {
      LORVANE_ENSURE(node.cat_begin <= node.cat_end && node.cat_end <= tree.categories.size(),
                     "category range outside the tree's categories");
      const std::span<const std::uint32_t> ids(tree.categories.data() + node.cat_begin, node.cat_end - node.cat_begin);
      categories_[f].insert(canonical_categories(ids));
    } else {
      // The key is the bit pattern, so thresholds match exactly or not at all; 0.0 and -0.0 count
      // as two.
      thresholds_[f].insert(std::bit_cast<std::uint32_t>(node.split_cond));
    }
  }
}

// With penalties 0.5 for a feature and 0.25 for a threshold, an unused feature costs 0.75. Once it
// has split on {2, 5}, asking for {5, 2} costs 0 and {2} costs 0.25.
double ReuseSet::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const {
  LORVANE_ENSURE(feature < used_.size(), "feature beyond the reuse record's features");
  if (!used_[feature]) return static_cast<double>(penalty_feature_ + penalty_threshold_);
  return categories_[feature].contains(canonical_categories(categories)) ? 0.0
                                                                         : static_cast<double>(penalty_threshold_);
}

std::unique_ptr<HistReuse> HistReuse::derive(const ReuseSet& set, const data::GHistIndex& index) {
  std::unique_ptr<HistReuse> record(new HistReuse());
  const data::HistCuts& cuts = index.cuts;
  const std::size_t n_features = set.used().size();
  record->used_.assign(set.used().begin(), set.used().end());
  record->bin_used_.assign(cuts.total_bins(), 0);
  record->nonbin_used_.assign(n_features, 0);
  // `ptrs` holds one more entry than there are features with cuts. Taking the smaller count keeps
  // both the cuts and the record in bounds.
  const std::size_t cut_features = std::min(n_features, cuts.ptrs.size() - 1);
  for (std::size_t f = 0; f < cut_features; ++f) {
    const std::set<std::uint32_t>& used = set.thresholds()[f];
    if (used.empty() || cuts.categorical[f] != 0) continue;
    // Feature f owns the bins from ptrs[f] up to but excluding ptrs[f + 1]: with ptrs {0, 3, 7},
    // feature 1 owns bins 3 to 6. A recorded threshold that equals no cut marks no bin here,
    // though its feature still counts as used.
    for (std::size_t b = cuts.ptrs[f]; b < cuts.ptrs[f + 1]; ++b) {
      if (used.contains(std::bit_cast<std::uint32_t>(cuts.values[b]))) record->bin_used_[b] = 1;
    }
  }
  // Runs over all features of the record, not just those with cuts, because the flag set here
  // belongs to a feature and needs no bin.
  for (std::size_t f = 0; f < n_features; ++f) {
    if (!set.thresholds()[f].contains(kLowestThresholdBits)) continue;
    record->nonbin_used_[f] = 1;
    // A split at a last cut of +inf is kept with the lowest threshold (every
    // value on the other side): it used that cut.
    if (f < cut_features && cuts.categorical[f] == 0 && cuts.ptrs[f + 1] > cuts.ptrs[f] &&
        std::isinf(cuts.values[cuts.ptrs[f + 1] - 1])) {
      record->bin_used_[cuts.ptrs[f + 1] - 1] = 1;
    }
  }
  // The new record holds its own category sets, so later calls of `record_split` leave `set` as it
  // was.
  record->categories_ = set.categories();
  record->penalty_feature_ = set.penalty_feature();
  record->penalty_threshold_ = set.penalty_threshold();
  return record;
}

void HistReuse::record_split(std::uint32_t feature, const builder::SplitRule& rule) {
  LORVANE_ENSURE(feature < used_.size(), "split feature beyond the reuse record's features");
  used_[feature] = 1;
  if (rule.is_categorical()) {
    // The list is sorted before the lock is taken, so other threads wait only for the insertion.
    CategoryList list = canonical_categories(rule.categories());
    const std::lock_guard<std::mutex> guard(lock_);
    categories_[feature].insert(std::move(list));
    return;
  }
  const builder::Threshold& threshold = rule.threshold();
  if (threshold.kind == builder::Threshold::Kind::Bin) {
    LORVANE_ENSURE(threshold.bin < bin_used_.size(), "split bin beyond the reuse record's bins");
    bin_used_[threshold.bin] = 1;
  } else {
    // A threshold that is not a bin is remembered as one flag for the feature, without its value.
    nonbin_used_[feature] = 1;
  }
}

// Passes `this` along so that category sets can be priced through `categorical_penalty`; the
// record must therefore outlive the returned object's use.
builder::ReusePenalties HistReuse::penalties() const {
  return builder::ReusePenalties{used_, bin_used_, nonbin_used_, penalty_feature_, penalty_threshold_, this};
}

double HistReuse::categorical_penalty(std::uint32_t feature, std::span<const std::uint32_t> categories) const {
  LORVANE_ENSURE(feature < used_.size(), "feature beyond the reuse record's features");
  if (!used_[feature]) return static_cast<double>(penalty_feature_ + penalty_threshold_);
  CategoryList list = canonical_categories(categories);
  // Guards the lookup against a concurrent insertion by `record_split`. An unused feature has
  // returned above without needing the lock.
  const std::lock_guard<std::mutex> guard(lock_);
  return categories_[feature].contains(list) ? 0.0 : static_cast<double>(penalty_threshold_);
}

}  // namespace lorvane::tree
