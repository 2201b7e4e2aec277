/*
 * Finds the best split of one node in two phases that share the per-candidate slots. `scan` fills
 * the slots of a candidate range with numeric scan results and touches nothing else in the object,
 * so disjoint ranges can run on different threads. `finish` then walks the candidates in order on
 * one thread, sweeps the categorical ones, scans numeric ones whose slot is still empty, and
 * offers each result to one running `BestSplit`. Path smoothing and extra trees leave the slots
 * unused and go to the LightGBM-style search, while a reuse record leaves them empty and has every
 * numeric candidate scored during the merge.
 */
#include "tree/builder/evaluate.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "parallel.h"
#include "tree/builder/lightgbm.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder {

namespace {

// Everything the plain search reads, fixed for the node.
struct PlainSearch {
  // References and spans only: `scan` and `finish` each build their own short-lived copy of this
  // view, and the `NodeSearch` behind it must stay alive meanwhile.
  const data::GHistIndex& index;
  std::span<const GradStats> hist;
  std::span<const std::uint32_t> candidates;
  const BuilderConfig& config;
  SplitScorer node_scorer;  // the template; each feature sets its direction
  double node_grad;
  double node_hess;
  std::span<const std::uint64_t> marks;  // empty, or a bit per bin that may hold anything

  // `ptrs` has one entry more than there are features, so a feature's bins are the half-open range
  // up to the next entry. With ptrs 0, 3, 4, feature 1 owns bin 3 alone.
  std::size_t first_bin(std::uint32_t feature) const { return index.cuts.ptrs[feature]; }
  std::size_t end_bin(std::uint32_t feature) const { return index.cuts.ptrs[feature + 1]; }
  bool is_categorical(std::uint32_t feature) const { return index.cuts.categorical[feature] != 0; }

  SplitScorer scorer(std::uint32_t feature) const {
    SplitScorer s = node_scorer;
    s.monotone = config.monotone_of(feature);
    return s;
  }

  // The bins are cut down to the feature's slice and so count from zero; `first` goes along to
  // turn a local bin back into a global bin id.
  NumericInput input(std::uint32_t feature) const {
    const std::size_t first = first_bin(feature);
    return NumericInput{hist.subspan(first, end_bin(feature) - first), scorer(feature), first,
                        node_grad, node_hess, index.dense};
  }

  // A numeric feature with a split: the scans' subject.
  bool scanned(std::uint32_t feature) const { return !is_categorical(feature) && index.numeric_splittable(feature); }
};

// The exhaustive engine replaces the filtered one where it declines.
NumericScan finish_filtered(const NumericInput& in, ScanScratch& scratch, const BinSummary& summary) {
  // The scratch must already hold the prefix sums of exactly these bins, and `summary` must come
  // from the same write. An empty result means the filtered engine declined.
  if (auto found = scan_filtered_rest(in.bins, in.first_bin, in.dense, in.scorer, in.node_grad, in.node_hess, scratch,
                                      summary)) {
    return *found;
  }
  return scan_batched(in.bins, in.first_bin, in.dense, in.scorer, in.node_grad, in.node_hess);
}

// Scans the features of one bin among candidates [begin, end) together, in
// batches as large as the scratch, into their slots; a batch the engine
// declines leaves its slots empty.
void scan_lone_bin_features(const PlainSearch& s, std::size_t begin, std::size_t end,
                            std::vector<std::optional<NumericScan>>& slots, ScanScratch& scratch) {
  // Eligibility is asked once for the whole batch, with the node's template scorer and a bin count
  // of one.
  if (!filtered_eligible(s.node_scorer, 1)) return;
  std::array<std::size_t, ScanScratch::kEntries> slot_of;
  std::size_t count = 0;
  auto flush = [&] {
    if (count != 0) {
      scan_lone_bins(s.node_scorer, s.node_grad, s.node_hess, scratch, count, std::span(slot_of).first(count), slots);
    }
    count = 0;
  };
  for (std::size_t k = begin; k < end; ++k) {
    const std::uint32_t feature = s.candidates[k];
    const std::size_t first = s.first_bin(feature);
    // The batch shares one scorer whose direction is 0, so a feature with a monotone constraint
    // cannot join it. Whatever is passed over here keeps an empty slot, and the loops of
    // `scan_chunk` pick it up.
    if (s.end_bin(feature) - first != 1 || s.config.monotone_of(feature) != 0 || !s.scanned(feature)) continue;
    scratch.prefix[count] = GradStats{} + s.hist[first];
    scratch.bin_of[count] = static_cast<std::uint32_t>(first);
    // Passed-over candidates leave gaps, so each batch entry remembers its candidate position. If
    // the first of three candidates and the third have one bin and the second has more, the
    // entries map to 0 and 2.
    slot_of[count] = k;
    // Flushing as soon as the batch is full keeps `count` below `kEntries` at the top of the loop,
    // which keeps the writes by `count` in range.
    if (++count == ScanScratch::kEntries) flush();
  }
  flush();
}

// Scans candidates [begin, end) into their slots: the features of one bin
// together, then the others. These are taken two at a time so that two
// prefix-sum chains run side by side; the pairing never changes a result.
void scan_chunk(const PlainSearch& s, std::size_t begin, std::size_t end,
                std::vector<std::optional<NumericScan>>& slots) {
  BorrowedScratch scratch;
  scan_lone_bin_features(s, begin, end, slots, scratch.first());
  if (!s.marks.empty()) {
    // Mostly empty bins: each feature's prefix sums from its marked bins.
    for (std::size_t k = begin; k < end; ++k) {
      // A filled slot was settled by the one-bin pass; categorical and unsplittable features stay
      // empty and are dealt with in the merge.
      if (slots[k] || !s.scanned(s.candidates[k])) continue;
      const NumericInput in = s.input(s.candidates[k]);
      if (filtered_eligible(in.scorer, in.bins.size())) {
        const BinSummary summary = write_prefix_marked(in.bins, s.marks, in.first_bin, scratch.first());
        slots[k] = finish_filtered(in, scratch.first(), summary);
      } else {
        slots[k] = in.scan(scratch.first());
      }
    }
    return;
  }
  // `end` doubles as the mark for "nobody waiting", which cannot be mistaken for a position
  // because `k` stays below it.
  std::size_t pending = end;  // a scanned feature still waiting for a partner
  for (std::size_t k = begin; k < end; ++k) {
    if (slots[k] || !s.scanned(s.candidates[k])) continue;
    if (pending == end) {
      pending = k;
      continue;
    }
    const NumericInput a = s.input(s.candidates[pending]);
    const NumericInput b = s.input(s.candidates[k]);
    // Both features must qualify for the paired prefix sums; if one does not, both take the single
    // scan.
    if (filtered_eligible(a.scorer, a.bins.size()) && filtered_eligible(b.scorer, b.bins.size())) {
      BinSummary summary_a;
      BinSummary summary_b;
      write_prefix_pair(a.bins, scratch.first(), summary_a, b.bins, scratch.second(), summary_b);
      // The two prefix arrays are alive at the same time until both scans finish, hence a scratch
      // for each.
      slots[pending] = finish_filtered(a, scratch.first(), summary_a);
      slots[k] = finish_filtered(b, scratch.second(), summary_b);
    } else {
      slots[pending] = a.scan(scratch.first());
      slots[k] = b.scan(scratch.second());
    }
    pending = end;
  }
  // An odd number of features leaves one without a partner: of three, the first two pair up and
  // the third is scanned here.
  if (pending != end) slots[pending] = s.input(s.candidates[pending]).scan(scratch.first());
}

// Offers a numeric feature's scan result to `best`.
void offer_scan(const PlainSearch& s, std::uint32_t feature, const NumericScan& scan, BestSplit& best) {
  switch (scan.kind) {
    case NumericScan::Kind::None:
      return;
    case NumericScan::Kind::Found: {
      // The scan's own gain is tested first, so the scorer runs again only for a result that would
      // beat the current best.
      if (std::isinf(scan.gain) || !best.accepts(scan.gain, feature)) return;
      // The scan keeps no weights; scoring the winner again gives them.
      const auto score = s.scorer(feature).loss_chg(scan.left.grad, scan.left.hess, scan.right.grad, scan.right.hess);
      if (!score) return;
      best.offer_numeric(scan.threshold, *score, scan.left, scan.right, feature, scan.default_left);
      return;
    }
    case NumericScan::Kind::Fallback: {
      // Here the scan names no winner, so each candidate is scored in turn and offered by itself.
      const NumericInput in = s.input(feature);
      for_each_candidate(in.bins, in.first_bin, in.dense, in.node_grad, in.node_hess,
                         [&](const Threshold& threshold, const GradStats& left, const GradStats& right, bool missing) {
                           if (const auto score = in.scorer.loss_chg(left.grad, left.hess, right.grad, right.hess)) {
                             best.offer_numeric(threshold, *score, left, right, feature, missing);
                           }
                         });
      return;
    }
  }
}

// Every candidate of a numeric feature, its gain reduced by the reuse penalty.
void penalised_scan(const PlainSearch& s, std::uint32_t feature, const ReusePenalties& reuse, BestSplit& best) {
  // The penalty depends on the threshold, so the best raw gain need not win and a scan that
  // reports one winner is not enough. A gain of 5.0 with a penalty of 1.0 loses to a gain of 4.5
  // at a threshold already used.
  const NumericInput in = s.input(feature);
  for_each_candidate(in.bins, in.first_bin, in.dense, in.node_grad, in.node_hess,
                     [&](const Threshold& threshold, const GradStats& left, const GradStats& right, bool missing) {
                       auto score = in.scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
                       if (!score) return;
                       score->gain = score->gain - reuse.numeric(feature, threshold);
                       best.offer_numeric(threshold, *score, left, right, feature, missing);
                     });
}

// Merges the candidates in order; numeric ones from their slots, scanned here
// when a slot is empty.
BestSplit plain_search(const SearchContext& context, const PlainSearch& s,
                       std::vector<std::optional<NumericScan>>& slots) {
  BestSplit best;
  std::optional<BorrowedScratch> scratch;  // only if a slot was left empty
  for (std::size_t k = 0; k < s.candidates.size(); ++k) {
    // Only scanned numeric features have slots; most of a wide sparse
    // node's hold nothing.
    if (slots[k] && slots[k]->kind == NumericScan::Kind::None) continue;
    const std::uint32_t feature = s.candidates[k];
    const std::size_t first = s.first_bin(feature);
    const std::size_t end = s.end_bin(feature);
    if (s.is_categorical(feature)) {
      // Both subspans below need the feature's whole bin range to exist, since `subspan` does not
      // check its bounds.
      LORVANE_ENSURE(end <= s.index.cuts.values.size(), "feature bins beyond the cut values");
      sweep_categorical(best, s.hist.subspan(first, end - first),
                        std::span<const float>(s.index.cuts.values).subspan(first, end - first), s.scorer(feature),
                        feature, context.reuse ? context.reuse->categorical : nullptr, s.node_grad, s.node_hess);
      continue;
    }
    if (!s.scanned(feature)) continue;
    if (context.reuse != nullptr) {
      penalised_scan(s, feature, *context.reuse, best);
      continue;
    }
    // Empty only when no `scan` call covered this candidate, because `scan_chunk` fills the slot
    // of every scanned feature in its range.
    if (!slots[k]) {
      if (!scratch) scratch.emplace();
      slots[k] = s.input(feature).scan(scratch->first());
    }
    offer_scan(s, feature, *slots[k], best);
  }
  return best;
}

}  // namespace

NodeSearch::NodeSearch(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
                       std::span<const std::uint32_t> features, const InteractionState* interaction,
                       const NodeSummary& summary, std::span<const std::uint64_t> marks)
    : context_(context), index_(index), hist_(hist), candidates_(features), summary_(summary), marks_(marks) {
  if (interaction != nullptr) {
    const auto& allowed = interaction->allowed;
    for (const std::uint32_t f : features) {
      if (std::binary_search(allowed.begin(), allowed.end(), f)) allowed_.push_back(f);
    }
    // The span now points into this object's own vector. A memberwise copy would still view the
    // source's vector, which is why the class cannot be copied.
    candidates_ = allowed_;
  }
  // One word holds the marks of 64 bins, so 130 bins need three words; two would cover only 128.
  LORVANE_ENSURE(marks.empty() || marks.size() * 64 >= hist.size(), "bin marks shorter than the histogram");
  if (context.search.kind == SearchMode::Kind::Plain) {
    const SplitRegularisers& params = context.config->regularisers;
    // The scorer keeps a pointer to the config's regularisers, so the config must outlive this
    // object. The direction 0 is a placeholder that `PlainSearch::scorer` replaces for each
    // feature.
    scorer_ = SplitScorer{&params, summary.lower, summary.upper,
                          node_gain(params, summary.grad, summary.hess, summary.lower, summary.upper), 0};
  }
  // Sized once, before any scan, so that concurrent ranges write to separate elements of a vector
  // that no longer moves.
  slots_.resize(candidates_.size());
}

bool NodeSearch::separable() const {
  return context_.search.kind == SearchMode::Kind::Plain && context_.reuse == nullptr;
}

void NodeSearch::scan(std::size_t begin, std::size_t end) {
  if (!separable()) return;
  LORVANE_ENSURE(begin <= end && end <= candidates_.size(), "scan range beyond the candidates");
  const PlainSearch search{index_, hist_, candidates_, *context_.config, scorer_, summary_.grad, summary_.hess, marks_};
  scan_chunk(search, begin, end, slots_);
}

void NodeSearch::scan_all() {
  const std::size_t n = candidates_.size();
  if (!separable() || n == 0) return;
  std::size_t total_bins = 0;
  for (const std::uint32_t f : candidates_) total_bins += index_.cuts.ptrs[f + 1] - index_.cuts.ptrs[f];
  if (total_bins < kParallelScanBins || parallel::max_threads() < 2) {
    scan(0, n);
    return;
  }
  // Features per chunk, rounded up from the average bin count. 100 features with 25,600 bins
  // average 256, so a chunk takes 2048 * 100 / 25600 = 8 features. The division is sound because
  // `total_bins` is at least `kParallelScanBins` here.
  const std::size_t per_chunk = std::max<std::size_t>(1, (kScanChunkBins * n + total_bins - 1) / total_bins);
  parallel::for_chunks(n, per_chunk, true, [&](std::size_t, std::size_t begin, std::size_t end) { scan(begin, end); });
}

BestSplit NodeSearch::finish() {
  if (candidates_.empty()) return BestSplit{};
  if (context_.search.kind != SearchMode::Kind::Plain) {
    return lightgbm::search(context_, index_, hist_, candidates_, summary_);
  }
  // Must run after all `scan` calls have returned, as it reads the slots and fills the empty ones
  // without any locking.
  const PlainSearch search{index_, hist_, candidates_, *context_.config, scorer_, summary_.grad, summary_.hess, marks_};
  return plain_search(context_, search, slots_);
}

BestSplit evaluate(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
                   std::span<const std::uint32_t> features, const InteractionState* interaction,
                   const NodeSummary& summary, std::span<const std::uint64_t> marks) {
  NodeSearch search(context, index, hist, features, interaction, summary, marks);
  search.scan_all();
  return search.finish();
}

}  // namespace lorvane::tree::builder
