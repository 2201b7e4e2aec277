// Boulevard EBM stages: every round fits one tree per term at the averaged
// offset of the earlier rounds (the Boulevard recursion with one slot), centres
// each tree over the training rows, and at the end scales the stage's trees by
// (1 + eta) / rounds, so the stage adds the inflated average of its rounds to
// the margins it started from.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "training/ebm/primitives.h"

namespace lorvane::training::ebm {

inline constexpr std::uint64_t kBoulevardStageStream = 0xEBB007E7;

// The stage's trees (round by round, term order within a round) and the end
// margins (64-bit, one per training row).
std::pair<std::vector<TermTree>, std::vector<double>> boulevard_stage(const Run& run, const Prepared& prepared,
                                                                      std::span<const StageTerm> terms,
                                                                      std::vector<double> margins, std::size_t stage,
                                                                      StageProgress& progress);

}  // namespace lorvane::training::ebm
