// Query routines shared by the ranking losses (LambdaMART and XE-NDCG): the
// dataset check and the per-query driver.
//
// A ranking loss validates its training data once with `validate_query_info`
// (labels, query groups, one constant weight per query). Each gradient call
// then cuts its rows into query ranges (`metric::group_ranges`) and runs its
// per-query body through `for_each_query`, which spreads the queries over the
// pool for large inputs. Each query writes only its own rows and computes
// sequentially, so results never depend on the thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "data/meta.h"
#include "error.h"
#include "objective/loss.h"
#include "parallel.h"

namespace lorvane::objective {

// Whether a loss accepts one label.
using LabelRule = bool (*)(float label);

// Refuses, in this order and with `InvalidData`: a layout the meta information's
// check refuses; a label matrix; a label the rule refuses; missing groups;
// groups that are not non-empty consecutive ranges covering every row; a weight
// that differs from its query's first weight.
void validate_query_info(const data::MetaInfo& info, LabelRule label_rule);

// Queries go parallel from this many rows (with 2 or more queries and threads).
inline constexpr std::size_t kParallelQueryRows = 4096;

// Runs body(scratch, query index, start row, the query's cells of `out`) once per
// range. In parallel each pool job makes one scratch with `make_scratch` and
// reuses it for every query it runs; sequentially one scratch serves them all.
template <class MakeScratch, class Body>
void for_each_query(std::span<const data::GroupRange> ranges, std::span<GradPair> out,
                    MakeScratch&& make_scratch, Body&& body) {
  for (const data::GroupRange& range : ranges)
    LORVANE_ENSURE(range.start <= range.end && range.end <= out.size(), "query range beyond the gradient buffer");
  const auto run = [&](auto& scratch, std::size_t q) {
    const data::GroupRange range = ranges[q];
    body(scratch, q, range.start, out.subspan(range.start, range.end - range.start));
  };
  parallel::for_ranges(ranges.size(), out.size() >= kParallelQueryRows, [&](std::size_t first, std::size_t end) {
    auto scratch = make_scratch();
    for (std::size_t q = first; q != end; ++q) run(scratch, q);
  });
}

}  // namespace lorvane::objective
