// The best split of a node (`BestSplit`, its `SplitRule` and `Threshold`) and
// the numeric split scan of one feature.
//
// How a split travels:
//   1. node evaluation (evaluate.h) starts from the no-split record
//      (`BestSplit{}`) and lets each candidate feature offer its best candidate
//      through the offer rule (`BestSplit::accepts`);
//   2. for a numeric feature it builds a `NumericInput` over the feature's slice
//      of the node histogram and calls `scan`, which returns a `NumericScan`;
//   3. tree growth reads the final `BestSplit` to decide and commit the split,
//      and the row partition routes rows by its `SplitRule`.
//
// The scan has two engines that always give the same answer: `scan_batched`
// scores every candidate with `SplitScorer::loss_chg`; `scan_filtered_rest`
// first estimates every gain cheaply in 32 bits, bounds the estimate's error,
// and scores exactly only the candidates within that bound of the best
// estimate. It declines whenever its assumptions fail, and `scan` then runs the
// exhaustive engine. The filtered engine works in a `ScanScratch`; each thread
// keeps a pair of them (`BorrowedScratch`) so that scans allocate nothing.
//
// Candidates of a feature with n bins, in the order that breaks ties (the first
// of equal gains wins):
//   - forward i = 0..n-1: bins 0..i left, missing values right, `Bin`(first + i);
//   - reverse j = 0..n-1, only when the matrix is not dense and the bins' total
//     differs from the node's sums: the last j + 1 bins right, missing values
//     left, `Bin`(first + n - 2 - j), and `MissingOnly` for j = n - 1.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error.h"
#include "tree/gain.h"

namespace lorvane::tree::builder {

// The numeric part of a split rule.
struct Threshold {
  enum class Kind : std::uint8_t {
    Value,        // a raw value; only the exact builder makes it
    Bin,          // rows whose bin id for the feature is at most `bin` go left
    MissingOnly,  // no row with a value goes left, only missing values can
  };
  Kind kind = Kind::MissingOnly;
  float value = 0.0f;      // `Value`
  std::uint64_t bin = 0;   // `Bin`: a global bin id

  static Threshold Value(float v) { return {Kind::Value, v, 0}; }
  static Threshold Bin(std::uint64_t b) { return {Kind::Bin, 0.0f, b}; }
  static Threshold MissingOnly() { return {}; }

  bool operator==(const Threshold&) const = default;
};

// A numeric threshold, or the category ids that go left.
struct SplitRule {
  std::variant<Threshold, std::vector<std::uint32_t>> value;

  static SplitRule Numeric(Threshold threshold) { return {threshold}; }
  static SplitRule Categorical(std::vector<std::uint32_t> left_categories) { return {std::move(left_categories)}; }

  bool is_categorical() const { return value.index() == 1; }
  const Threshold& threshold() const {
    LORVANE_ENSURE(!is_categorical(), "a categorical split rule has no threshold");
    return std::get<0>(value);
  }
  const std::vector<std::uint32_t>& categories() const {
    LORVANE_ENSURE(is_categorical(), "a numeric split rule has no categories");
    return std::get<1>(value);
  }

  bool operator==(const SplitRule&) const = default;
};

// The best split of a node. A default-constructed record is the no-split
// record: `MissingOnly`, gain 0, zero sums and weights, feature 0,
// `default_left` set.
struct BestSplit {
  SplitRule rule = SplitRule::Numeric(Threshold::MissingOnly());
  double gain = 0.0;  // a 32-bit gain widened (except LightGBM-style categorical splits)
  GradStats left;
  GradStats right;
  double left_weight = 0.0;
  double right_weight = 0.0;
  std::uint32_t feature = 0;
  bool default_left = true;
  // The scorer saw the tree's left child as its right side (categorical
  // sweep): monotone bounds go the other way round.
  bool sides_swapped = false;

  // The offer rule: whether a candidate of 32-bit gain `g` on `feature`
  // replaces this record. Infinite gains never do; equal gains go to the
  // smaller feature and, within a feature, to the earlier candidate. The result
  // therefore does not depend on the order features are visited in.
  bool accepts(float g, std::uint32_t candidate_feature) const {
    if (std::isinf(g)) return false;
    const float b = to_f32(gain);
    if (feature > candidate_feature) return !(b > g);
    return g > b;
  }

  // Offers a numeric candidate; on acceptance the record becomes it. Returns
  // whether it was taken.
  bool offer_numeric(const Threshold& threshold, const SplitScore& score, const GradStats& left_sums,
                     const GradStats& right_sums, std::uint32_t candidate_feature, bool missing_left) {
    if (!accepts(score.gain, candidate_feature)) return false;
    rule = SplitRule::Numeric(threshold);
    gain = static_cast<double>(score.gain);
    left = left_sums;
    right = right_sums;
    left_weight = static_cast<double>(score.left_weight);
    right_weight = static_cast<double>(score.right_weight);
    feature = candidate_feature;
    default_left = missing_left;
    sides_swapped = false;
    return true;
  }

  bool operator==(const BestSplit&) const = default;
};

// The result of scanning one numeric feature.
struct NumericScan {
  enum class Kind : std::uint8_t {
    None,      // no admissible candidate with a finite gain
    Found,     // the fields below hold the winner
    Fallback,  // some candidate's gain was NaN: rescan candidate by candidate
  };
  Kind kind = Kind::None;
  float gain = 0.0f;
  GradStats left;
  GradStats right;
  bool default_left = false;  // missing values go left
  Threshold threshold;

  bool operator==(const NumericScan&) const = default;
};

// Working buffers of the filtered engine. Only the m bins that hold anything
// (either sum not zero) move a prefix sum, so only their candidates are kept:
// the forward prefix sums after each of them in prefix[0, m), the suffix sums
// from each of them (last bin first) in prefix[m, 2m), each entry's bin in
// bin_of, the estimates in gains[0, 2m). The other candidates repeat the sums
// of the one before them and can never be the first best.
struct ScanScratch {
  // Twice the largest feature the filtered engine accepts.
  static constexpr std::size_t kEntries = 512;
  static constexpr std::size_t kMaxFilteredBins = kEntries / 2;

  std::vector<GradStats> prefix = std::vector<GradStats>(kEntries);
  std::vector<float> gains = std::vector<float>(kEntries);
  std::vector<std::uint32_t> bin_of = std::vector<std::uint32_t>(kEntries);
};

// The calling thread's pair of scratch records, lent for one scope. When the
// thread's pair is already lent (a task stolen while an outer scan holds it),
// the borrow gets two fresh records of its own instead.
class BorrowedScratch {
 public:
  BorrowedScratch();
  ~BorrowedScratch();
  BorrowedScratch(const BorrowedScratch&) = delete;
  BorrowedScratch& operator=(const BorrowedScratch&) = delete;

  ScanScratch& first() { return *first_; }
  ScanScratch& second() { return *second_; }

 private:
  struct Fresh;
  ScanScratch* first_ = nullptr;
  ScanScratch* second_ = nullptr;
  bool* flag_ = nullptr;          // the thread pair's borrow flag when lent
  std::unique_ptr<Fresh> fresh_;  // owned records otherwise
};

// Summary of a feature's bins that the filtered engine needs: their total,
// whether every hessian is >= 0 (a NaN clears the flag) and how many bins hold
// anything.
struct BinSummary {
  GradStats total;
  bool nonnegative_hess = true;
  std::size_t occupied = 0;
};

// Writes the forward prefix sums after the occupied bins of `bins` into
// scratch.prefix and their bins into scratch.bin_of; n must not exceed the
// scratch.
BinSummary write_prefix(std::span<const GradStats> bins, ScanScratch& scratch);
// The same for two features in one interleaved pass.
void write_prefix_pair(std::span<const GradStats> bins_a, ScanScratch& scratch_a, BinSummary& summary_a,
                       std::span<const GradStats> bins_b, ScanScratch& scratch_b, BinSummary& summary_b);

// `write_prefix` stepping only over the bins whose bit is set in `marks` (bit
// first + i for bins[i]); every other bin must hold zero sums. Adding an empty
// bin leaves everything the scan reads as it was, so the result is the same.
BinSummary write_prefix_marked(std::span<const GradStats> bins, std::span<const std::uint64_t> marks,
                               std::size_t first, ScanScratch& scratch);

// Whether a node and feature with this scorer and bin count admit the filtered
// engine: at most 256 bins, no monotone direction, unbounded weights, `alpha` and
// `max_delta_step` 0, a finite parent gain, `lambda` + `min_child_weight` >= 0.001.
bool filtered_eligible(const SplitScorer& scorer, std::size_t n_bins);

// The exhaustive engine.
NumericScan scan_batched(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                         const SplitScorer& scorer, double node_grad, double node_hess);

// The filtered engine; scratch and `summary` must be what `write_prefix` wrote
// for `bins`. Nothing when it declines.
std::optional<NumericScan> scan_filtered_rest(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense,
                                              const SplitScorer& scorer, double node_grad, double node_hess,
                                              ScanScratch& scratch, const BinSummary& summary);

// Numeric features of a single bin, scanned together. Such a feature has
// two candidates, its bin left with the missing values right, then the
// mirror; without a monotone direction or weight bounds the two gains are
// equal bit for bit, so the first is the feature's result. The filtered
// engine's bound holds for any candidates of one node, so the features share
// one estimate pass, one bound and the exact scoring of the few candidates
// near the best estimate.
//
// The caller writes, for k < count <= ScanScratch::kEntries, the k-th
// feature's bin sums (added onto +0.0 sums) into scratch.prefix[k] and its
// global bin id into scratch.bin_of[k]; the scorer must pass
// `filtered_eligible`. On success every feature gets its scan in
// slots[slot_of[k]], except that a feature some other one of the set is sure
// to beat gets `None` (it cannot be the node's best). Returns false, writing
// nothing, where the filtered engine would decline.
bool scan_lone_bins(const SplitScorer& scorer, double node_grad, double node_hess, ScanScratch& scratch,
                    std::size_t count, std::span<const std::size_t> slot_of,
                    std::span<std::optional<NumericScan>> slots);

// One numeric feature of one node.
struct NumericInput {
  std::span<const GradStats> bins;  // the feature's slice of the node histogram
  SplitScorer scorer;               // the node's scorer with this feature's direction
  std::uint64_t first_bin = 0;      // global id of bins[0]
  double node_grad = 0.0;
  double node_hess = 0.0;
  bool dense = false;               // the binned matrix has no missing cell

  // The filtered engine when eligible and it does not decline, else the
  // exhaustive one.
  NumericScan scan(ScanScratch& scratch) const;
};

// Whether the reverse (missing values left) candidates exist for bins whose
// total is `total` (exact comparison; a NaN counts as a difference).
inline bool has_missing(bool dense, const GradStats& total, double node_grad, double node_hess) {
  return !dense && (total.grad != node_grad || total.hess != node_hess);
}

// Calls visit(threshold, left, right, default_left) for every candidate of a
// feature, in candidate order. Used where candidates are scored one by one
// (the fallback and penalised scans, the LightGBM-style search).
template <class Visit>
void for_each_candidate(std::span<const GradStats> bins, std::uint64_t first_bin, bool dense, double node_grad,
                        double node_hess, Visit&& visit) {
  const std::size_t n = bins.size();
  const GradStats node{node_grad, node_hess};
  GradStats prefix;
  for (std::size_t i = 0; i < n; ++i) {
    prefix += bins[i];
    visit(Threshold::Bin(first_bin + i), prefix, node - prefix, false);
  }
  if (!has_missing(dense, prefix, node_grad, node_hess)) return;
  GradStats suffix;
  for (std::size_t j = 0; j < n; ++j) {
    suffix += bins[n - 1 - j];
    const Threshold threshold = j + 1 < n ? Threshold::Bin(first_bin + n - 2 - j) : Threshold::MissingOnly();
    visit(threshold, node - suffix, suffix, true);
  }
}

}  // namespace lorvane::tree::builder
