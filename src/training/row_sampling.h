// Row bagging: the random row subsets trees are grown on.
//
// Once per round, after the gradients, the round loop calls
// `iteration_row_subsets` with the round's generator; it answers "all rows"
// (no draw at all) or one bag per parallel tree (one bag in total when asked
// for a single bag). Parallel tree j of every output group then uses bag
// j mod (number of bags). Three kinds of bag: Bernoulli rows (`subsample`),
// class-balanced rows (`pos_bagging_fraction` / `neg_bagging_fraction`) and
// whole query groups (`bagging_by_query`). Gradient-based sampling replaces
// bagging: no bag is drawn when it is selected.
//
// All draws come from the caller's generator in a fixed order (bag by bag, row
// by row or group by group), so bags never depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/meta.h"
#include "rng.h"

namespace lorvane::training {

using RowIds = std::vector<std::uint32_t>;

// A round's row subsets: every training row, or one bag per parallel tree.
struct RowSubsets {
  bool all_rows = true;
  std::vector<RowIds> bags;  // empty when `all_rows`

  // The rows of parallel tree `index`: `all` or bag index mod (number of bags).
  std::span<const std::uint32_t> rows_for(std::size_t index, std::span<const std::uint32_t> all) const {
    return all_rows ? all : std::span<const std::uint32_t>(bags[index % bags.size()]);
  }
};

// The round's subsets (see the file comment). `labels` holds one label per row
// (only read by balanced bagging), `n_positive` the count of labels equal to 1
// (sizes the bags), `groups` the training set's query groups or null.
RowSubsets iteration_row_subsets(const config::TrainingParams& params, bool single,
                                 std::span<const float> labels, std::size_t n_positive,
                                 const data::GroupInfo* groups, std::size_t n_rows, Rng& rng);

// One bag of rows 0 .. n_rows - 1; never empty for n_rows >= 1.
RowIds sample_rows(const config::TrainingParams& params, std::size_t n_rows, std::span<const float> labels,
                   std::size_t n_positive, Rng& rng);

}  // namespace lorvane::training
