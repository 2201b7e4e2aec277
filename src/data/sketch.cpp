/*
 * Reduces a column of weighted values to a bounded summary of ranked entries and turns that
 * summary into histogram cuts. Values come either through a queue, which `flush_queue` sorts and
 * collapses into runs of equal values, or already sorted through `push_sorted`. Both leave a
 * summary in `buffers_.temp`, which `push_summary` prunes and merges upwards through a ladder of
 * levels. `cut_values` comes last: it flushes the queue, folds the levels into one summary and
 * appends the cuts. An entry stores its value with rank bounds `rmin` and `rmax` and its own
 * weight `wmin`; pruning and merging work on those bounds alone.
 */
#include "data/sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lorvane::data {

namespace {

// Sizes at which the sorts change method: insertion sort up to 20 items, a standard library sort
// from 21 to 2047, radix sort from 2048.
constexpr std::size_t kInsertionMax = 20;
constexpr std::size_t kRadixMin = 2048;
// Three digits of 11 bits span 33 bits, enough for a 32-bit key; the top digit has only 10
// significant bits.
constexpr std::size_t kDigitBits = 11;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
constexpr std::uint32_t kDigitMask = kDigits - 1;
// Counters are 32-bit; larger inputs take a stable comparison sort instead.
constexpr std::uint64_t kRadixMax = std::uint64_t{1} << 32;
// Below this many pushed values, run weights counted in 32-bit floats are exact.
constexpr std::uint64_t kExactCount = std::uint64_t{1} << 24;
// The 32-bit float nearest to 1e-5 (bit pattern 0x3727C5AC).
constexpr float kCutGap = 1e-5f;
// Split merges pay off from this many entries on each side.
constexpr std::size_t kSplitMergeMin = 256;

// Stable, because an item moves only past strictly greater keys. Inputs of zero or one item pass
// through untouched.
template <class T, class Key>
void insertion_sort(T* data, std::size_t n, Key key) {
  for (std::size_t i = 1; i < n; ++i) {
    const T item = data[i];
    const auto k = key(item);
    std::size_t j = i;
    for (; j > 0 && k < key(data[j - 1]); --j) data[j] = data[j - 1];
    data[j] = item;
  }
}

// Stable least-significant-digit radix sort of `items` by key(item), three
// passes of 11-bit digits; a pass in which every key has the same digit is
// skipped. The sorted items end in `items`; `buffer` is scratch.
template <class T, class Key>
void radix_sort(std::vector<T>& items, std::vector<T>& buffer, std::vector<std::uint32_t>& counts, Key key) {
  const std::size_t n = items.size();
  // One scan fills the histograms of all three digits. They stay valid through later passes, since
  // reordering the items changes no digit count.
  counts.assign(3 * kDigits, 0);
  std::uint32_t* c0 = counts.data();
  std::uint32_t* c1 = c0 + kDigits;
  std::uint32_t* c2 = c1 + kDigits;
  for (const T& item : items) {
    const std::uint32_t k = key(item);
    ++c0[k & kDigitMask];
    ++c1[(k >> kDigitBits) & kDigitMask];
    ++c2[k >> (2 * kDigitBits)];
  }
  buffer.resize(n);
  for (std::size_t pass = 0; pass < 3; ++pass) {
    std::uint32_t* count = c0 + pass * kDigits;
    const unsigned shift = static_cast<unsigned>(pass * kDigitBits);
    // If the first key's digit is shared by all n keys, the pass would move nothing. Reading
    // `items[0]` requires a non-empty input, which the callers' size thresholds guarantee.
    if (count[(key(items[0]) >> shift) & kDigitMask] == n) continue;
    // Turns counts into start positions: digit counts 2, 0, 3 become offsets 0, 2, 2.
    std::uint32_t offset = 0;
    for (std::size_t d = 0; d < kDigits; ++d) {
      const std::uint32_t c = count[d];
      count[d] = offset;
      offset += c;
    }
    const T* src = items.data();
    T* dst = buffer.data();
    // Reading the source front to back and advancing each digit's offset keeps equal digits in
    // order; the later passes rely on this to preserve the work of the earlier ones.
    for (std::size_t i = 0; i < n; ++i) dst[count[(key(src[i]) >> shift) & kDigitMask]++] = src[i];
    // The swap makes `items` the source of the next pass, so the result ends there however many
    // passes were skipped. It also exchanges the storage of the two vectors, which is why `src`
    // and `dst` are taken afresh in each pass.
    items.swap(buffer);
  }
}

std::uint32_t key_of(std::uint32_t key) { return key; }
std::uint32_t key_of_pair(const ValueWeight& p) { return order_key(p.value); }

}  // namespace

// Equal keys are indistinguishable, so the unstable `std::sort` in the middle range gives the same
// result as the stable methods.
void sort_keys(std::vector<std::uint32_t>& keys, SortScratch& scratch) {
  const std::size_t n = keys.size();
  if (n < 2) return;
  if (n <= kInsertionMax) {
    insertion_sort(keys.data(), n, key_of);
  } else if (n < kRadixMin) {
    std::sort(keys.begin(), keys.end());
  } else if (n < kRadixMax) {
    radix_sort(keys, scratch.key_buffer, scratch.digit_counts, key_of);
  } else {
    std::stable_sort(keys.begin(), keys.end());
  }
}

void sort_values(std::vector<float>& values, SortScratch& scratch) {
  const std::size_t n = values.size();
  if (n < 2) return;
  if (n <= kInsertionMax) {
    insertion_sort(values.data(), n, order_key);
  } else if (n < kRadixMin) {
    std::sort(values.begin(), values.end(), total_less);
  } else if (n < kRadixMax) {
    // Sorts the integer keys and converts them back, so `order_key` and `from_order_key` must be
    // inverses and agree with `total_less`, which the other branches use.
    std::vector<std::uint32_t>& keys = scratch.keys;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
    radix_sort(keys, scratch.key_buffer, scratch.digit_counts, key_of);
    for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
  } else {
    std::stable_sort(values.begin(), values.end(), total_less);
  }
}

// Above 20 pairs, equal values may end in any order. Their weights are then added in that order,
// which can change the rounding of a 32-bit run sum.
void sort_pairs_unstable(std::span<ValueWeight> pairs) {
  if (pairs.size() <= kInsertionMax) {
    insertion_sort(pairs.data(), pairs.size(), key_of_pair);
  } else {
    std::sort(pairs.begin(), pairs.end(),
              [](const ValueWeight& a, const ValueWeight& b) { return total_less(a.value, b.value); });
  }
}

void sort_pairs_stable(std::vector<ValueWeight>& pairs, SortScratch& scratch) {
  const std::size_t n = pairs.size();
  if (n < 2) return;
  if (n <= kInsertionMax) {
    insertion_sort(pairs.data(), n, key_of_pair);
  } else if (n >= kRadixMin && n < kRadixMax) {
    radix_sort(pairs, scratch.pair_buffer, scratch.digit_counts, key_of_pair);
  } else {
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const ValueWeight& a, const ValueWeight& b) { return total_less(a.value, b.value); });
  }
}

// ---------------------------------------------------------------------------

std::size_t summary_limit(std::uint64_t n, std::size_t max_bin) {
  // Returning here also keeps `n - 1` below from wrapping around and the budget from being zero
  // through an empty input.
  if (n == 0) return 1;
  const std::uint64_t budget = std::min<std::uint64_t>(n, max_bin);
  const double eps = (1.0 / static_cast<double>(budget)) * 0.5;
  // Takes the first level count at which the limit, doubled once per level, covers n. With n = 100
  // and max_bin = 4, eps is 0.125: one level gives 9 × 2 = 18, two give 17 × 4 = 68, three give 25
  // × 8 = 200, so the limit is 25.
  for (unsigned levels = 1;; ++levels) {
    // L = min(n, ceil(levels / eps) + 1), saturating where the double passes 2^64.
    const double steps = std::ceil(static_cast<double>(levels) / eps);
    std::uint64_t limit = n;
    if (steps < 0x1p64) {
      const std::uint64_t whole = static_cast<std::uint64_t>(steps);
      if (whole < n - 1) limit = whole + 1;
    }
    // L × 2^levels >= n; with L >= 1 this holds from 64 levels on.
    if (levels >= 64 || (static_cast<unsigned __int128>(limit) << levels) >= n) return static_cast<std::size_t>(limit);
  }
}

// Shrinks a summary to at most m entries: the first, the last, and up to m - 2 between them
// nearest to evenly spaced ranks. Kept entries retain their rank bounds, so the weight of dropped
// ones remains visible as gaps between neighbours.
void set_prune(Summary& summary, std::size_t m) {
  const std::size_t len = summary.size();
  if (m == 0) {
    summary.clear();
    return;
  }
  if (m >= len) return;
  if (m == 1) {
    summary.resize(1);
    return;
  }
  Entry* s = summary.data();
  const float begin = s[0].rmax;
  const float range = s[len - 1].rmin - begin;
  const float spacing = static_cast<float>(m - 1);
  // Kept entries are compacted in place. A pick is written one pick late: the
  // next decision may still read the slot the pick would overwrite.
  std::size_t out = 1;
  // Picks start at index 1, so `last` = 0 means none has been made yet. With m = 2 the loop does
  // not run and just the two ends survive.
  std::size_t k = 1;
  std::size_t last = 0;
  bool pending = false;
  Entry held{};
  for (std::size_t j = 1; j + 1 < m; ++j) {
    // Twice the target rank, compared with `rmin + rmax` to avoid halving. For five entries of
    // weight 1 and m = 3, begin is 1 and range 3, so d2 = 2 × (1 × 3 / 2 + 1) = 5; k stops at 2,
    // and entries 0, 2 and 4 are kept.
    const float d2 = 2.0f * (static_cast<float>(j) * range / spacing + begin);
    while (k < len - 1 && d2 >= s[k + 1].rmin + s[k + 1].rmax) ++k;
    if (k == len - 1) break;
    // k never passes len - 2 here, so `s[k + 1]` exists. The pick may be the final entry itself,
    // hence the check on `last` before that entry is appended.
    const std::size_t pick = d2 < s[k].rank_after() + s[k + 1].rank_before() ? k : k + 1;
    if (pick != last) {
      if (pending) s[out++] = held;
      held = s[pick];
      pending = true;
      last = pick;
    }
  }
  if (pending) s[out++] = held;
  if (last != len - 1) s[out++] = s[len - 1];
  summary.resize(out);
}

// Merges up to `a_end` and `b_end`, then copies whichever side is left over. The ends may lie
// inside the spans, as for the lower half of a split merge.
void MergeCursor::finish(std::span<const Entry> a, std::span<const Entry> b, std::size_t a_end, std::size_t b_end,
                         Entry* output) {
  const Entry* pa_data = a.data();
  const Entry* pb_data = b.data();
  while (ia < a_end && ib < b_end) step(pa_data, pb_data, output);
  if (ia < a_end) {
    // Every remaining entry of a lies below `b[b_end]`, so that entry bounds what b can add to the
    // upper rank. When b is used up, its whole weight, the last `rmax`, is added instead.
    const float x = b_end < b.size() ? b[b_end].rank_before() : b.empty() ? 0.0f : b.back().rmax;
    for (; ia < a_end; ++ia) {
      const Entry& e = a[ia];
      output[out++] = {e.rmin + pb, e.rmax + x, e.wmin, e.value};
      pa = e.rmin + e.wmin;
    }
  }
  if (ib < b_end) {
    const float y = a_end < a.size() ? a[a_end].rank_before() : a.empty() ? 0.0f : a.back().rmax;
    for (; ib < b_end; ++ib) {
      const Entry& e = b[ib];
      output[out++] = {e.rmin + pa, e.rmax + y, e.wmin, e.value};
      pb = e.rmin + e.wmin;
    }
  }
}

namespace {

// NaN compares false with everything, so the binary search for the split point could not be relied
// on; such summaries take the single cursor.
bool holds_nan(std::span<const Entry> s) {
  return std::any_of(s.begin(), s.end(), [](const Entry& e) { return std::isnan(e.value); });
}

// Merges a and b into output and returns the number of entries written. Two
// cursors work on the halves split at a[t]; they meet the same state the single
// cursor would have there, so the result is the same.
std::size_t merge(std::span<const Entry> a, std::span<const Entry> b, Entry* output) {
  const std::size_t na = a.size();
  const std::size_t nb = b.size();
  if (na < kSplitMergeMin || nb < kSplitMergeMin || holds_nan(a) || holds_nan(b)) {
    MergeCursor cursor;
    cursor.finish(a, b, na, nb, output);
    return cursor.out;
  }
  const std::size_t t = na / 2;
  const float pivot = a[t].value;
  // The first entry of b not below the pivot opens the upper half, so a value equal to the pivot
  // meets `a[t]` there and is still combined with it.
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(b.begin(), b.end(), pivot, [](const Entry& e, float v) { return e.value < v; }) - b.begin());
  MergeCursor low;
  MergeCursor high;
  high.ia = t;
  high.ib = k;
  // The lower half writes at most t + k entries, so the halves never overlap. `output` must have
  // room for na + nb entries.
  high.out = t + k;
  high.pa = a[t - 1].rank_after();
  high.pb = k > 0 ? b[k - 1].rank_after() : 0.0f;
  while (low.ia < t && low.ib < k && high.ia < na && high.ib < nb) {
    low.step(a.data(), b.data(), output);
    high.step(a.data(), b.data(), output);
  }
  low.finish(a, b, t, k, output);
  high.finish(a, b, na, nb, output);
  const std::size_t high_count = high.out - (t + k);
  // Values present in both inputs merge into one entry and leave a gap after the lower half; the
  // upper half is moved down to close it.
  if (low.out != t + k) std::copy(output + t + k, output + high.out, output + low.out);
  return low.out + high_count;
}

}  // namespace

// Merges b into a. `scratch` is overwritten and ends up with a's former storage, so b must not
// point into it.
void set_combine(Summary& a, std::span<const Entry> b, Summary& scratch) {
  if (b.empty()) return;
  if (a.empty()) {
    a.assign(b.begin(), b.end());
    return;
  }
  scratch.resize(a.size() + b.size());
  const std::size_t n = merge(a, b, scratch.data());
  scratch.resize(n);
  // Rounding in 32-bit sums can make ranks step backwards. This pass restores non-decreasing
  // bounds and `rmax >= rmin + wmin`, which the forward scans in `set_prune` and `cut_values`
  // depend on.
  float previous_rmin = 0.0f;
  float previous_rmax = 0.0f;
  for (Entry& e : scratch) {
    e.rmin = std::max(e.rmin, previous_rmin);
    e.rmax = std::max(e.rmax, previous_rmax);
    e.rmax = std::max(e.rmax, e.rmin + e.wmin);
    previous_rmin = e.rmin;
    previous_rmax = e.rmax;
  }
  a.swap(scratch);
}

// ---------------------------------------------------------------------------

WQSketch::WQSketch(std::size_t max_bin, std::uint64_t n_present, bool unweighted, SketchBuffers buffers)
    : buffers_(std::move(buffers)),
      max_bin_(max_bin),
      limit_(summary_limit(n_present, max_bin)),
      unweighted_(unweighted) {
  // Borrowed buffers may still hold the previous column's entries, which would leak into this one.
  // Clearing keeps their capacity; levels left empty have no effect when combined.
  buffers_.queue.clear();
  for (Summary& level : buffers_.levels) level.clear();
  buffers_.temp.clear();
  buffers_.queue.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{limit_}, n_present)));
}

// Sorts the queued values and makes one entry per run with exact ranks: 3, 1, 3 of weight 1 give
// value 1 with ranks 0 to 1 and value 3 with ranks 1 to 3. Overwrites `buffers_.temp`.
void WQSketch::flush_queue() {
  std::vector<ValueWeight>& queue = buffers_.queue;
  if (queue.empty()) return;
  Summary& temp = buffers_.temp;
  temp.clear();
  const std::size_t n = queue.size();

  const bool all_ones = unweighted_ && count_ < kExactCount &&
                        std::all_of(queue.begin(), queue.end(), [](const ValueWeight& p) { return p.weight == 1.0f; });
  if (all_ones) {
    // Only the keys need sorting: a run's weight is its length, exact in 32 bits
    // below 2^24 values.
    std::vector<std::uint32_t>& keys = buffers_.sort.keys;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(queue[i].value);
    sort_keys(keys, buffers_.sort);
    float r = 0.0f;
    for (std::size_t i = 0; i < n;) {
      const float value = from_order_key(keys[i]);
      float w = 1.0f;
      std::size_t j = i + 1;
      // Compares floats rather than keys, so -0 and 0, whose keys differ, share a run. A NaN
      // equals nothing and forms a run of its own.
      for (; j < n && from_order_key(keys[j]) == value; ++j) w += 1.0f;
      temp.push_back({r, r + w, w, value});
      r = r + w;
      i = j;
    }
  } else {
    if (unweighted_ && count_ < kExactCount) {
      sort_pairs_stable(queue, buffers_.sort);
    } else {
      sort_pairs_unstable(queue);
    }
    float r = 0.0f;
    for (std::size_t i = 0; i < n;) {
      const float value = queue[i].value;
      float w = queue[i].weight;
      std::size_t j = i + 1;
      for (; j < n && queue[j].value == value; ++j) w += queue[j].weight;
      temp.push_back({r, r + w, w, value});
      r = r + w;
      i = j;
    }
  }
  queue.clear();
  push_summary();
}

// Works like a carry in binary addition. With a limit of 8, a summary of 8 settles in an empty
// level 0; the next 8 combine with it to as many as 16, so level 0 is emptied and the result goes
// up to level 1, pruned to 8. An empty level always ends the climb, because the pruned summary
// fits.
void WQSketch::push_summary() {
  std::vector<Summary>& levels = buffers_.levels;
  Summary& temp = buffers_.temp;
  for (std::size_t j = 0;; ++j) {
    if (j == levels.size()) levels.emplace_back();
    set_prune(temp, limit_);
    set_combine(temp, levels[j], buffers_.merge_scratch);
    levels[j].clear();
    if (temp.size() <= limit_) {
      levels[j].swap(temp);
      temp.clear();
      return;
    }
  }
}

// Takes pairs already sorted by value, as runs are found by comparing neighbours. Sums are kept in
// 64 bits and narrowed only when stored in an entry.
void WQSketch::push_sorted(std::span<const ValueWeight> pairs) {
  Summary& temp = buffers_.temp;
  temp.clear();
  if (pairs.empty()) return;
  const std::size_t n = pairs.size();

  std::size_t runs = 0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Zero weights are not counted, so `cut_values` derives its final limit from the values that
    // carry weight.
    if (pairs[i].weight != 0.0f) ++count_;
    total += static_cast<double>(pairs[i].weight);
    if (i == 0 || !(pairs[i].value == pairs[i - 1].value)) ++runs;
  }

  // Visits each run as (value, weight sum in 64 bits), in order.
  auto for_each_run = [&](auto&& visit) {
    for (std::size_t i = 0; i < n;) {
      const float value = pairs[i].value;
      double w = static_cast<double>(pairs[i].weight);
      std::size_t j = i + 1;
      for (; j < n && pairs[j].value == value; ++j) w += static_cast<double>(pairs[j].weight);
      visit(value, w, j == n);
      i = j;
    }
  };

  if (runs <= max_bin_) {
    double before = 0.0;
    for_each_run([&](float value, double w, bool) {
      temp.push_back({static_cast<float>(before), static_cast<float>(before + w), static_cast<float>(w), value});
      before += w;
    });
  } else {
    // Runs at evenly spaced weighted ranks, at most max_bin of them, then the last.
    double threshold = 0.0;
    std::size_t emitted = 0;
    double before = 0.0;
    float last_value = 0.0f;
    const double budget = static_cast<double>(max_bin_);
    for_each_run([&](float value, double g, bool is_last) {
      if (is_last) {
        if (!(emitted > 0 && !(value > last_value)))
          temp.push_back({static_cast<float>(before), static_cast<float>(before + g), static_cast<float>(g), value});
        return;
      }
      const double after = before + g;
      // With four runs of weight 1 and a budget of 2, the threshold starts at 0 and the first run
      // is taken; it becomes 1 × 4 / 2 = 2 and the second is taken. The last run is added
      // regardless, so the summary can reach max_bin + 1 entries.
      if (emitted < max_bin_ && after >= threshold) {
        if (!(emitted > 0 && !(value > last_value))) {
          temp.push_back({static_cast<float>(before), static_cast<float>(after), static_cast<float>(g), value});
          last_value = value;
          ++emitted;
        }
        // Once the budget is spent, the threshold moves beyond the total weight, so no further run
        // but the last is taken.
        threshold = emitted == max_bin_
                        ? 2.0 * total + static_cast<double>(kCutGap)
                        : static_cast<double>(static_cast<float>(static_cast<double>(emitted) * total / budget));
      }
      before = after;
    });
  }
  push_summary();
}

// Appends this column's cuts to `out` without clearing it, so columns can share one vector.
void WQSketch::cut_values(std::vector<float>& out) {
  const std::size_t c = summary_limit(count_, max_bin_);
  // Must precede the use of `temp` as the accumulator, since flushing overwrites it.
  flush_queue();
  Summary& summary = buffers_.temp;
  summary.clear();
  for (const Summary& level : buffers_.levels) {
    set_combine(summary, level, buffers_.merge_scratch);
    // Intermediate results keep the wider of the two limits; the reduction to c waits until all
    // levels are in.
    set_prune(summary, std::max(c, limit_));
  }
  set_prune(summary, c);

  const std::size_t n = summary.size();
  // A column without entries still gets one cut, and so one bin.
  if (n == 0) {
    out.push_back(kCutGap);
    return;
  }
  const Entry* s = summary.data();
  if (n >= 2) {
    // The smallest value is never a cut, as no value would lie below it. From here on g is the
    // first entry greater than the latest cut.
    const float first = s[0].value;
    std::size_t g = 1;
    while (g < n && s[g].value <= first) ++g;
    // Few enough entries for each distinct value to have its own bin: 1, 2, 3 give cuts 2 and 3
    // plus the closing cut.
    if (max_bin_ >= n) {
      if (g < n) {
        float last = s[g].value;
        out.push_back(last);
        for (std::size_t i = g + 1; i < n; ++i) {
          if (s[i].value > last) {
            last = s[i].value;
            out.push_back(last);
          }
        }
      }
    } else if (max_bin_ >= 2) {
      const double total = static_cast<double>(s[n - 1].rmax);
      const double budget = static_cast<double>(max_bin_);
      float last = first;
      std::size_t h = 0;
      for (std::size_t i = 1; i < max_bin_; ++i) {
        // Twice the rank of the i-th boundary. For eight values of weight 1 and max_bin = 4, d2 is
        // 4, 8 and 12, which selects entries 2, 4 and 6 and so puts two values in each bin.
        const double d2 = 2.0 * (static_cast<double>(i) * total / budget);
        while (h < n - 2 && d2 >= static_cast<double>(s[h + 1].rmin + s[h + 1].rmax)) ++h;
        const float span_sum = s[h].rank_after() + s[h + 1].rank_before();
        const std::size_t pick = static_cast<double>(span_sum) > d2 ? h : h + 1;
        float o = s[pick].value;
        // A heavy value can cover several target ranks. The next larger value is used instead, so
        // cuts keep rising; when none is left, the column has fewer cuts than max_bin.
        if (o <= last) {
          while (g < n && s[g].value <= last) ++g;
          if (g == n) break;
          o = s[g].value;
        } else if (o > last) {
          while (g < n && s[g].value <= o) ++g;
        }
        out.push_back(o);
        last = o;
      }
    }
  }
  // The last cut lies above the largest value. From 2^127 up the gap
  // overflows: the largest finite float still lies above a value below it;
  // above the largest finite float itself only +inf does, and no split takes
  // that cut as its threshold (the trees mirror it).
  const float v = s[n - 1].value;
  // For v = 3 this gives about 6.00001, for v = -5 about 0.00001. Adding v after the gap keeps the
  // result above v even where the gap is lost to rounding.
  const float last = (std::fabs(v) + kCutGap) + v;
  out.push_back(std::isinf(last) && v < std::numeric_limits<float>::max() ? std::numeric_limits<float>::max() : last);
}

}  // namespace lorvane::data
