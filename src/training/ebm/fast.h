// FAST pair selection: ranks every feature pair by the second-order loss
// reduction of its best split into four quadrants, given the gradient pairs at
// the margins the main-term stage left.
//
// One call: the binned columns of the training data (the run's own binned
// index, or one made for the call), categorical bins re-ordered by their
// gradient-to-hessian ratio (`order_categories`), then every pair scored from
// a two-dimensional histogram and its prefix sums, pairs in parallel, and the
// best k returned in a stable order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/params.h"
#include "data/dmatrix.h"
#include "objective/grad_pair.h"
#include "training/prepare.h"

namespace lorvane::training::ebm {

inline constexpr std::uint32_t kMissingBin = 0xFFFFFFFFu;

using FeaturePair = std::array<std::uint32_t, 2>;

// Replaces each present bin of `column` (bins 0 .. n_bins - 1) by its rank in
// ascending order of G / (H + lambda) (IEEE total order, ties by bin).
void order_categories(std::vector<std::uint32_t>& column, std::size_t n_bins,
                      std::span<const objective::GradPair> pairs, double lambda);

// The score of one pair of binned columns (the best quadrant gain; 0 when a
// feature has fewer than two bins). `histogram` is scratch.
double pair_score(std::span<const std::uint32_t> column_i, std::size_t n_i, std::span<const std::uint32_t> column_j,
                  std::size_t n_j, std::span<const objective::GradPair> pairs, double lambda,
                  std::vector<double>& histogram);

// The k best pairs, best first.
std::vector<FeaturePair> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                    const Prepared& prepared, std::span<const objective::GradPair> pairs,
                                    std::size_t k);

}  // namespace lorvane::training::ebm
