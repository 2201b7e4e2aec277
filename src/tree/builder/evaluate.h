// Node evaluation: the best split of one open node over its candidate features.
//
// Tree growth calls `evaluate` for the root and for both children of every
// applied split (it may evaluate two siblings at once), then decides itself
// whether the returned split is applied (gain above 1e-6 and at least `gamma`,
// admissible children, depth and leaf limits). `evaluate` never refuses: a node
// without any admissible candidate gets the no-split record (`BestSplit{}`,
// gain 0).
//
// One call:
//   1. keeps the candidate features the node's `InteractionState` allows;
//   2. in `SearchMode::Plain`, scores every numeric feature with the numeric
//      scan (precomputed in parallel chunks of about 2,048 bins when the node has
//      at least 4,096 candidate bins and no reuse record), sweeps every
//      categorical feature, and merges the features' results in candidate order
//      by the offer rule, so the result is the same for any number of threads;
//      with a reuse record numeric candidates are scored one by one and pay the
//      record's penalties;
//   3. in `PathSmooth` and `ExtraTrees` mode hands the node to the
//      LightGBM-style search (lightgbm.h).
// Nothing is kept between calls; the per-thread scan scratch outlives them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/ghist.h"
#include "tree/builder/categorical.h"
#include "tree/builder/shared.h"
#include "tree/builder/split.h"
#include "tree/gain.h"

namespace lorvane::tree::builder {

// How a builder searches its nodes, fixed for a tree.
struct SearchMode {
  enum class Kind : std::uint8_t {
    Plain,
    PathSmooth,  // `path_smooth` > 0 without extra trees
    ExtraTrees,  // one random threshold per feature; carries `extra_seed`
  };
  Kind kind = Kind::Plain;
  std::uint64_t extra_seed = 0;

  bool operator==(const SearchMode&) const = default;
};

// What tree growth knows about the node being evaluated.
struct NodeSummary {
  double grad = 0.0;  // the node's sums
  double hess = 0.0;
  double lower = -INFINITY;  // bounds of the node's weights from monotone constraints
  double upper = INFINITY;
  std::uint64_t node = 0;       // index in the tree (0 for the root)
  std::uint64_t n_rows = 0;
  double parent_output = 0.0;   // the node's own weight (root: the root weight)
  std::uint64_t tree_seed = 0;  // the tree's column-sampler seed
};

// What node evaluation reads of a tree's reuse record: one flag per feature and
// per global bin (non-zero means used; plain reads, the record is only written
// between evaluation phases), the two penalties, and the record's pricing of
// category sets.
struct ReusePenalties {
  std::span<const std::uint8_t> used;         // per feature: split on before
  std::span<const std::uint8_t> bin_used;     // per global bin: its cut value was a threshold of its feature
  std::span<const std::uint8_t> nonbin_used;  // per feature: a `MissingOnly` or `Value` split was used
  float penalty_feature = 0.0f;
  float penalty_threshold = 0.0f;
  const CategoricalPenalty* categorical = nullptr;

  // The penalty of a numeric candidate of `feature` with `threshold`.
  float numeric(std::uint32_t feature, const Threshold& threshold) const {
    if (!used[feature]) return penalty_feature + penalty_threshold;
    const bool seen = threshold.kind == Threshold::Kind::Bin ? bin_used[threshold.bin] != 0 : nonbin_used[feature] != 0;
    return seen ? 0.0f : penalty_threshold;
  }
};

// The builder state `evaluate` reads; all references outlive the call.
struct SearchContext {
  SearchMode search;
  double path_smooth = 0.0;
  const BuilderConfig* config = nullptr;
  const ReusePenalties* reuse = nullptr;  // null without reuse penalties
};

// The best split of one node. `hist` is indexed by global bin id and covers
// every candidate feature's bins; `features` are ascending feature ids (the
// node's feature set); `interaction` may be null. `marks`, when not empty,
// holds a bit per global bin, set for every bin that may hold anything (the
// others hold zero sums): the plain numeric scans then step over the set bits
// only, with the same result.
BestSplit evaluate(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
                   std::span<const std::uint32_t> features, const InteractionState* interaction,
                   const NodeSummary& summary, std::span<const std::uint64_t> marks = {});

// Candidates with fewer bins in total stay on the calling thread.
inline constexpr std::size_t kParallelScanBins = 4096;
// A parallel chunk of candidate features holds about this many bins.
inline constexpr std::size_t kScanChunkBins = 2048;

// `evaluate` taken apart, for callers that scan a node's numeric candidates in
// ranges of their own choosing, beside other work:
//   1. construct it for the node, with the arguments of `evaluate`; it keeps
//      references to all of them;
//   2. `scan` ranges of `candidates()` (disjoint ranges may run at once, on
//      any threads, once the histogram bins of their features are final);
//   3. `finish` scans what no range covered and merges every candidate in
//      candidate order, so the result is `evaluate`'s whatever the ranges.
// Outside the plain search without a reuse record the candidates are not
// scanned apart: `scan` does nothing and `finish` does all the work.
class NodeSearch {
 public:
  NodeSearch(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
             std::span<const std::uint32_t> features, const InteractionState* interaction, const NodeSummary& summary,
             std::span<const std::uint64_t> marks = {});
  NodeSearch(const NodeSearch&) = delete;
  NodeSearch& operator=(const NodeSearch&) = delete;

  // The features searched: the node's features that the interaction state allows.
  std::span<const std::uint32_t> candidates() const { return candidates_; }
  bool separable() const;
  void scan(std::size_t begin, std::size_t end);
  // Every candidate, in parallel chunks of about `kScanChunkBins` bins when
  // they hold `kParallelScanBins` bins or more and the pool has two threads.
  void scan_all();
  BestSplit finish();

 private:
  SearchContext context_;
  const data::GHistIndex& index_;
  std::span<const GradStats> hist_;
  std::vector<std::uint32_t> allowed_;
  std::span<const std::uint32_t> candidates_;
  NodeSummary summary_;
  std::span<const std::uint64_t> marks_;
  SplitScorer scorer_;
  std::vector<std::optional<NumericScan>> slots_;
};

}  // namespace lorvane::tree::builder
