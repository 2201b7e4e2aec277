// Weighted quantile sketch of one numeric feature column.
//
// Life cycle of a `WQSketch`:
//   1. Created for one column from the cut budget `max_bin`, the column's number
//      of present cells and whether every weight is 1; its buffers may be taken
//      over from a worker's `SketchBuffers` so their capacity is reused.
//   2. Fed either value by value in row order (`push`) or once with all pairs
//      sorted by value (`push_sorted`). Pushed values gather in a queue that is
//      sorted into a summary whenever it fills; summaries live in levels of at
//      most `limit` entries that are merged and pruned as they fill.
//   3. Read once by `cut_values`: the levels are combined into one summary and
//      at most `max_bin` cuts are chosen from it by weighted rank, the last one
//      above the largest value.
//   4. Dropped, after `take_buffers` hands the buffers back to the worker.
//
// Values are ordered by the total order of 32-bit floats (`order_key`); two
// values are equal when they compare equal as numbers (-0 equals +0, NaN equals
// nothing), and runs of equal values always merge into one entry. All rank
// arithmetic in summaries is in 32-bit floats unless stated otherwise; the
// written order of every operation is part of the result.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace lorvane::data {

// ---------------------------------------------------------------------------
// Value sorting in the total order of 32-bit floats.

// Order-preserving key: every bit inverted for a set sign bit, else the sign
// bit set. Unsigned comparison of keys is the total order of the values:
// negative NaN < -inf < ... < -0 < +0 < ... < +inf < positive NaN.
inline std::uint32_t order_key(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

inline float from_order_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key);
}

inline bool total_less(float a, float b) { return order_key(a) < order_key(b); }

// One value of a column with the weight it carries into a sketch.
struct ValueWeight {
  float value;
  float weight;
};

// Radix buffers a worker keeps from column to column.
struct SortScratch {
  std::vector<ValueWeight> pair_buffer;
  std::vector<std::uint32_t> digit_counts;  // 3 × 2,048, one histogram per pass
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> key_buffer;
};

// Ascending in the total order: insertion sort up to 20 values, a comparison
// sort below 2,048, a least-significant-digit radix sort over `order_key` from
// there on (three passes of 11-bit digits).
void sort_values(std::vector<float>& values, SortScratch& scratch);

// Keys ascending, by the same plan as `sort_values`.
void sort_keys(std::vector<std::uint32_t>& keys, SortScratch& scratch);

// Pairs by value in the total order; pairs with the same key end in any order.
void sort_pairs_unstable(std::span<ValueWeight> pairs);

// Pairs by value in the total order; pairs with the same key keep their order.
void sort_pairs_stable(std::vector<ValueWeight>& pairs, SortScratch& scratch);

// ---------------------------------------------------------------------------
// Summaries.

// One summary entry. `rmin`/`rmax` bound the total weight strictly below and up
// to `value`; `wmin` bounds the weight of `value` itself.
struct Entry {
  float rmin;
  float rmax;
  float wmin;
  float value;

  float rank_after() const { return rmin + wmin; }
  float rank_before() const { return rmax - wmin; }
  bool operator==(const Entry&) const = default;
};

// Entries in increasing value order.
using Summary = std::vector<Entry>;

// The entry bound of every level for `n` values and a budget of `max_bin` cuts
// (1 for n = 0).
std::size_t summary_limit(std::uint64_t n, std::size_t max_bin);

// Shrinks `summary` in place to at most `m` entries, keeping the first and the
// last and picking the others at evenly spaced ranks.
void set_prune(Summary& summary, std::size_t m);

// Replaces `a` by the merge of `a` and `b`; `scratch` is the output buffer and
// ends up holding `a`'s old buffer.
void set_combine(Summary& a, std::span<const Entry> b, Summary& scratch);

// The state of one merge of summary A with entries B into an output array.
struct MergeCursor {
  std::size_t ia = 0;   // position in A
  std::size_t ib = 0;   // position in B
  std::size_t out = 0;  // position in the output
  float pa = 0.0f;      // rank after of the last consumed entry of A
  float pb = 0.0f;      // rank after of the last consumed entry of B

  // One merge step; requires ia and ib to be inside A and B.
  void step(const Entry* a, const Entry* b, Entry* output) {
    const Entry& x = a[ia];
    const Entry& y = b[ib];
    if (x.value < y.value) {
      output[out++] = {x.rmin + pb, x.rmax + (y.rmax - y.wmin), x.wmin, x.value};
      pa = x.rmin + x.wmin;
      ++ia;
    } else if (x.value == y.value) {
      output[out++] = {x.rmin + y.rmin, x.rmax + y.rmax, x.wmin + y.wmin, x.value};
      pa = x.rmin + x.wmin;
      pb = y.rmin + y.wmin;
      ++ia;
      ++ib;
    } else {  // greater, or unordered
      output[out++] = {y.rmin + pa, y.rmax + (x.rmax - x.wmin), y.wmin, y.value};
      pb = y.rmin + y.wmin;
      ++ib;
    }
  }

  // Runs the merge to (a_end, b_end) and emits the remaining entries of A, then
  // of B, bounded by the first entry past the other side's end.
  void finish(std::span<const Entry> a, std::span<const Entry> b, std::size_t a_end, std::size_t b_end,
              Entry* output);
};

// ---------------------------------------------------------------------------
// The sketch.

// Growable arrays of a sketch, handed from column to column by a worker.
struct SketchBuffers {
  std::vector<ValueWeight> queue;
  std::vector<Summary> levels;
  Summary temp;
  Summary merge_scratch;
  SortScratch sort;
};

class WQSketch {
 public:
  // `n_present` is the column's number of present cells; `unweighted` says every
  // weight starts as 1 and only selects a faster sort.
  WQSketch(std::size_t max_bin, std::uint64_t n_present, bool unweighted, SketchBuffers buffers = {});

  // One value in arrival order. A weight of exactly 0 is ignored; any other,
  // NaN included, counts.
  void push(float value, float weight) {
    if (weight == 0.0f) return;
    ++count_;
    std::vector<ValueWeight>& queue = buffers_.queue;
    if (!queue.empty() && queue.back().value == value) {
      queue.back().weight += weight;
      return;
    }
    if (queue.size() == 2 * limit_) flush_queue();
    queue.push_back({value, weight});
  }

  // All (value, weight) pairs at once, sorted ascending by value, equal values
  // in input order; rank sums in 64-bit floats.
  void push_sorted(std::span<const ValueWeight> pairs);

  // Appends the column's cuts to `out`: at least one, at most max(max_bin, 1),
  // strictly increasing, the last above every pushed value.
  void cut_values(std::vector<float>& out);

  // Gives the buffers back (their contents are stale) for the next column.
  SketchBuffers take_buffers() && { return std::move(buffers_); }

  std::size_t limit() const { return limit_; }
  std::uint64_t count() const { return count_; }
  std::size_t max_bin() const { return max_bin_; }
  // Read-only looks at the internal state, for tests and diagnostics.
  std::span<const ValueWeight> queue() const { return buffers_.queue; }
  std::span<const Summary> levels() const { return buffers_.levels; }

 private:
  void flush_queue();
  void push_summary();

  SketchBuffers buffers_;
  std::size_t max_bin_;
  std::size_t limit_;
  std::uint64_t count_ = 0;
  bool unweighted_;
};

}  // namespace lorvane::data
