// The pieces both EBM training modes share: the round counter with its hook,
// the held-out scorer of classic early stopping, the gradient pairs at given
// margins and the growth of one tree restricted to a term's features.
//
// The driver owns one `StageProgress` for the whole run; each stage calls
// `StageProgress::finish_round` once per completed round, so the hook sees the
// rounds of both stages numbered on from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "metric/metric.h"
#include "objective/grad_pair.h"
#include "training/prepare.h"
#include "training/train.h"
#include "tree/regtree.h"

namespace lorvane::training::ebm {

// The run's histogram index restricted to one term's features (local ids 0,
// 1), so that a term's trees build histograms over the term's bins only, never
// over every feature. `params` carries the monotone constraints in local ids.
// `bins` holds every training row's local bin of each term feature (all ones
// when missing), so a tree that splits only at bin boundaries is evaluated on
// the rows through a per-bin table.
struct TermIndex {
  Prepared prepared;
  config::TrainingParams params;
  std::vector<std::vector<std::uint32_t>> bins;
};

// A term of a stage: its id and features, and its restricted index when the run
// grows histogram trees on the processor.
struct StageTerm {
  std::uint32_t id = 0;
  std::vector<std::uint32_t> features;
  std::shared_ptr<const TermIndex> index;
};

// The stage terms of `terms` (id, features), each with its restricted index
// when `prepared` is a processor histogram index.
std::vector<StageTerm> stage_terms(const Run& run, const Prepared& prepared,
                                   const std::vector<std::vector<std::uint32_t>>& terms, std::uint32_t first_id);

// A grown tree and its term.
struct TermTree {
  std::uint32_t term = 0;
  tree::RegTree tree;
};

struct StageProgress {
  std::function<bool(std::size_t)> hook;  // round number -> stop
  std::size_t round = 0;
  bool stopped = false;

  // Calls the hook for the round just completed; returns whether to stop.
  // `first` marks a stage's first round, where an earlier stop stays set.
  bool finish_round(bool first) {
    const bool stop = hook ? hook(round) : false;
    stopped = first ? (stopped || stop) : stop;
    ++round;
    return stop;
  }
};

// The early-stopping metric of classic mode; smaller signed scores are better.
struct HoldoutScorer {
  const metric::Metric* metric = nullptr;
  double sign = 1.0;
};

// One gradient pair per margin at `iteration`.
std::vector<objective::GradPair> gradients(const Run& run, std::span<const float> margins, std::size_t iteration);

// As `gradients`, into `out` (one zeroed pair per margin before the loss
// fills it), so that a caller stepping many times reuses one buffer.
void gradients_into(const Run& run, std::span<const float> margins, std::size_t iteration,
                    std::vector<objective::GradPair>& out);

// One tree on `pairs` over `rows`, splitting only on the term's features.
tree::RegTree grow(const config::TrainingParams& params, const data::DMatrix& dtrain, const Prepared& prepared,
                   std::span<const objective::GradPair> pairs, std::span<const std::uint32_t> rows,
                   const StageTerm& term, std::uint64_t seed);

// The value of a term's `tree` at every training row, equal to `tree_rows`.
std::vector<float> term_outputs(const tree::RegTree& tree, const StageTerm& term, const data::DMatrix& dtrain);

// margins[r] += the value `term_outputs` gives row r, one 32-bit addition per
// row, without the vector of values in between.
void add_term_outputs(const tree::RegTree& tree, const StageTerm& term, const data::DMatrix& dtrain,
                      std::span<float> margins);

}  // namespace lorvane::training::ebm
