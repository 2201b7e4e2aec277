// Orderings shared by the ranking losses and the ranking and curve metrics: rows
// by descending score and query groups as row ranges.
//
// Every ordering here is a stable sort by a total key, so it is unique: sorted on
// the pool (more than 32,767 elements) it is exactly the sequential result,
// whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/meta.h"
#include "data/sort.h"
#include "total_order.h"

namespace lorvane::metric {

// The deterministic stable sort of the data layer, used by every ordering here
// and by the curve metrics.
using data::stable_sort;

// The IEEE-754 total-order key, shared with the rest of the library.
using lorvane::total_order_key;

// Row indices by descending score, stable. Equal scores (-0 and +0 included) keep
// ascending index order; NaNs compare by their total-order key, so a NaN with a
// clear sign bit ranks before every number and one with the sign bit set after.
std::vector<std::size_t> argsort_desc(std::span<const float> scores);

// Half-open row ranges of the query groups, ascending, empty groups skipped. An
// absent or unusable offset table (empty, not starting at 0, not ending at
// n_rows, or decreasing) gives the single range (0, n_rows), or none for no rows.
std::vector<data::GroupRange> group_ranges(std::size_t n_rows, const data::GroupInfo* groups);

}  // namespace lorvane::metric
