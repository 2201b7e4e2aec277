/*
 * Draws the row bags of a round. `iteration_row_subsets` decides whether bags are needed and how
 * many, then fills them from `sample_groups` or `sample_rows`. Both make one draw per group or
 * row, kept or not, and one more if nothing was kept, so the caller's generator advances by an
 * amount that depends on the data size and that fallback alone.
 */
#include "training/row_sampling.h"

#include <cmath>
#include <numeric>

#include "error.h"

namespace lorvane::training {

namespace {

// Room for a bag of expected size c: c + 4√c + 16 entries, so that a bag grows
// only in the rare case that far more rows are drawn than expected.
std::size_t bag_capacity(double expected) {
  // Written as a negated test so that NaN also lands here, before the square root and the cast. An
  // expected size of 10,000 gives 10,000 + 400 + 16 = 10,416.
  if (!(expected > 0.0)) return 16;
  return static_cast<std::size_t>(expected + 4.0 * std::sqrt(expected) + 16.0);
}

RowIds all_rows(std::size_t n_rows) {
  RowIds rows(n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  return rows;
}

// One query bag: each group kept with probability q, one uniformly drawn group
// when none was.
RowIds sample_groups(double q, const data::GroupInfo* groups, std::size_t n_rows, Rng& rng) {
  // Without groups the rows form one group, which is kept either by its draw or by the fallback,
  // so the bag holds every row.
  const std::uint64_t whole[] = {0, n_rows};
  const std::span<const std::uint64_t> offsets =
      groups != nullptr ? std::span<const std::uint64_t>(groups->offsets) : std::span<const std::uint64_t>(whole);
  const data::GroupRanges ranges(offsets);
  const std::size_t n_groups = ranges.size();
  std::vector<std::uint8_t> kept(n_groups, 0);
  bool any = false;
  for (std::size_t i = 0; i < n_groups; ++i) {
    const double u = rng.next_f64();
    if (q > u) {
      kept[i] = 1;
      any = true;
    }
  }
  // The extra draw happens only when no group was kept, and keeps the bag from being empty.
  if (!any && n_groups > 0) kept[rng.below(n_groups)] = 1;

  RowIds bag;
  bag.reserve(bag_capacity(static_cast<double>(n_groups) * q));
  for (std::size_t i = 0; i < n_groups; ++i) {
    if (kept[i] == 0) continue;
    const data::GroupRange range = ranges[i];
    for (std::size_t r = range.start; r < range.end; ++r) bag.push_back(static_cast<std::uint32_t>(r));
  }
  return bag;
}

}  // namespace

RowIds sample_rows(const config::TrainingParams& params, std::size_t n_rows, std::span<const float> labels,
                   std::size_t n_positive, Rng& rng) {
  if (params.sampling_method == config::SamplingMethod::GradientBased) return all_rows(n_rows);

  RowIds bag;
  if (params.balanced_bagging) {
    const double positive = params.balanced_bagging->pos_bagging_fraction;
    const double negative = params.balanced_bagging->neg_bagging_fraction;
    LORVANE_ENSURE(labels.size() >= n_rows, "balanced bagging needs one label per row");
    const double n_pos = static_cast<double>(n_positive);
    // With 1,000 rows, 100 of them positive, and fractions 1.0 and 0.1, the expected size is 900 ×
    // 0.1 + 100 × 1.0 = 190.
    bag.reserve(bag_capacity((static_cast<double>(n_rows) - n_pos) * negative + n_pos * positive));
    for (std::size_t r = 0; r < n_rows; ++r) {
      // Drawn before the label is read, so labels do not shift the draws of later rows. A label
      // other than exactly 1 counts as negative.
      const double u = rng.next_f64();
      const double probability = labels[r] == 1.0f ? positive : negative;
      if (probability > u) bag.push_back(static_cast<std::uint32_t>(r));
    }
  } else {
    // Full sampling makes no draw at all.
    if (params.subsample >= 1.0) return all_rows(n_rows);
    bag.reserve(bag_capacity(static_cast<double>(n_rows) * params.subsample));
    for (std::size_t r = 0; r < n_rows; ++r) {
      const double u = rng.next_f64();
      if (params.subsample > u) bag.push_back(static_cast<std::uint32_t>(r));
    }
  }
  if (bag.empty() && n_rows > 0) bag.push_back(static_cast<std::uint32_t>(rng.below(n_rows)));
  return bag;
}

RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool single,
                                 std::span<const float> labels, std::size_t n_positive,
                                 const data::GroupInfo* groups, std::size_t n_rows, Rng& rng) {
  RowSubsets subsets;
  if (params.sampling_method == config::SamplingMethod::GradientBased) return subsets;
  if (params.subsample >= 1.0 && !params.balanced_bagging && !params.bagging_by_query) return subsets;

  // There must be at least one bag, because `rows_for` takes the index modulo the number of bags.
  const std::size_t n_bags = single ? 1 : static_cast<std::size_t>(params.num_parallel_tree);
  subsets.all_rows = false;
  subsets.bags.reserve(n_bags);
  for (std::size_t b = 0; b < n_bags; ++b) {
    // Query bagging wins over the row-wise kinds when both are set.
    if (params.bagging_by_query) {
      subsets.bags.push_back(sample_groups(*params.bagging_by_query, groups, n_rows, rng));
    } else {
      subsets.bags.push_back(sample_rows(params, n_rows, labels, n_positive, rng));
    }
  }
  return subsets;
}

}  // namespace lorvane::training
