// The split-candidate scan of one node for in-place model updates: every
// numeric split the node's cached histogram allows, scored as tree growth
// scores them, and where the node's current split ranks among them.
//
// The caller (the approximate online update) corrects a node's histogram and
// sums by the changed rows, then asks `rank_current_split` whether the node's
// split still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data/quantile.h"
#include "tree/gain.h"

namespace lorvane::tree::builder {

// The split a node holds now.
struct CurrentSplit {
  std::uint32_t feature = 0;
  float threshold = 0.0f;
  bool default_left = false;
};

struct SplitRanking {
  // Both counted only when the current split is a valid candidate, and only
  // as far as the scan went when it stopped early (see `tolerance` below).
  std::size_t candidates = 0;   // valid candidates of the node
  std::size_t better = 0;       // candidates with a gain strictly above the current split's
  std::optional<float> current_gain;  // none when the current split is not a valid candidate
  // The current split is a valid candidate and fewer candidates beat it than
  // the allowance max(1, floor(tolerance × candidates)).
  bool within = false;
};

// Scans every numeric feature with at least two bins: forward (missing values
// right) always, backward (missing values left) only when some rows of the
// node may miss the feature (`no_missing` false and the feature's bins do not
// add up to the node's sums). A candidate is valid when both sides have a
// hessian sum > 0 and >= `min_child_weight` and its gain is finite.
// With a `tolerance`, the scan stops as soon as `within` is certain whatever
// the features not scanned yet would add (the counts are then partial);
// without one, every candidate is counted and `within` uses a tolerance of 1.
SplitRanking rank_current_split(const data::HistCuts& cuts, std::span<const GradStats> hist, const GradStats& sum,
                                const SplitRegularisers& regularisers, bool no_missing, const CurrentSplit& current,
                                std::optional<double> tolerance = std::nullopt);

}  // namespace lorvane::tree::builder
