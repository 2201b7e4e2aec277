// Classic EBM stages: `ebm_outer_bags` bags, each boosting the stage's terms
// cyclically (one small tree per term per round) on its own sample of rows,
// optionally stopping early on the rows it holds out.
//
// Life cycle, for one run:
//   1. The driver builds the bags 0 .. S - 1 (`make_bag`) before the main stage;
//      every bag keeps a margin for every training row.
//   2. `cycle_bags` runs one stage (main terms, then pairs) on all bags; bags
//      of a round grow in parallel. With a scorer, each bag tracks its best
//      held-out score and, after the stage, is cut back to the trees and
//      margins it had there.
//   3. The driver moves each bag's trees out after each stage, averages the
//      bags' margins for the pair stage, and drops the bags at the end.
// Every draw comes from generators seeded by (seed, bag) or (seed, stage,
// round, bag), so results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "training/ebm/primitives.h"

namespace lorvane::training::ebm {

struct BagStopping {
  std::deque<double> window;
  std::size_t limit = 0;
  double tolerance = 0.0;
  double best_seen = 0.0;
  double best_before_window = 0.0;
  double best = 0.0;
  std::size_t best_count = 0;
  std::vector<float> best_margins;
  bool stopped = false;
};

struct Bag {
  std::vector<std::uint32_t> rows;    // ascending
  std::vector<std::uint32_t> groups;  // query group of each row, by-query bagging only
  std::size_t group_count = 0;
  std::vector<float> margins;         // one per training row
  std::vector<TermTree> trees;
  std::vector<std::uint32_t> holdout_rows;
  std::unique_ptr<data::DMatrix> holdout;  // early stopping only
  std::optional<BagStopping> stopping;
  std::size_t index = 0;
  std::size_t steps = 0;
  // Buffers of the bag's steps, reused from one tree to the next: the gradient
  // pairs and the sampled rows (left empty when a tree grows on all of `rows`).
  std::vector<objective::GradPair> pairs;
  std::vector<std::uint32_t> sample;

  // The signed held-out score (0 without held-out rows).
  double score(const objective::Loss& loss, const HoldoutScorer& scorer) const;
};

Bag make_bag(const Run& run, float base, std::size_t index);

void cycle_bags(const Run& run, const Prepared& prepared, std::vector<Bag>& bags, std::span<const StageTerm> terms,
                std::size_t stage, const std::optional<HoldoutScorer>& scorer, StageProgress& progress);

// The rows whose group is kept, in order.
std::vector<std::uint32_t> query_sample(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> groups,
                                        const std::vector<bool>& keep);

}  // namespace lorvane::training::ebm
