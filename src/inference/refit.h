// Honest refit: the leaves of a Boulevard model re-estimated on new rows.
//
// `honest_refit(model, values)` copies the model, then replays the Boulevard
// recursion round by round on the labelled rows `values` (stream 0x10E57):
// each tree's leaves become the mean of (label − base − offset) over the rows
// of the round's sample that reach them (ridge `reg_lambda`), and the leaves are
// finally scaled as training scales them. Splits never change, so the leaf of
// every row in every tree is computed once up front. Covers become the number
// of refit rows through each node, so Boulevard inference accepts the refit
// model with `values` as its training rows. The input model is only read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/dmatrix.h"
#include "model/model.h"
#include "rng.h"
#include "tree/regtree.h"

namespace lorvane::inference {

model::BoostedModel honest_refit(const model::BoostedModel& model, const data::DMatrix& values);

// One keep flag per row: all rows when subsample >= 1 (no draw), else one
// uniform per row (kept when subsample > u), and one uniformly drawn row when
// none was kept.
std::vector<bool> row_sample(std::size_t n, Rng& rng, double subsample);

// Sets every node's cover to the number of rows of `leaves` (rows × trees leaf
// nodes, row-major) that pass through it.
void update_covers(std::span<tree::RegTree> trees, std::span<const std::uint32_t> leaves, std::size_t rows);

}  // namespace lorvane::inference
