/*
 * Tests the weighted quantile sketch behind the histogram cuts, from raw values to final cut
 * tables. Values enter a sketch one at a time through push, or as one ascending run through
 * push_sorted, become summaries of entries with rank bounds, and leave as cuts. Small helpers
 * drive these two routes so that tests can demand equal cuts from both. Pruning and combining are
 * checked entry by entry against plain sequential versions written here, and long streams by
 * measuring how far each cut lies from its target rank. The last tests compare the sorting helpers
 * with the standard library's sorts.
 */
#include "data/sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "rng.h"

namespace lorvane::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> cuts_of(WQSketch& sketch) {
  std::vector<float> out;
  sketch.cut_values(out);
  return out;
}

// Each value has weight 1, so both settings of unweighted describe the same data and must give the
// same cuts. The flag lets a test compare the two code paths.
std::vector<float> streamed_cuts(const std::vector<float>& values, std::size_t max_bin, bool unweighted = true) {
  WQSketch sketch(max_bin, values.size(), unweighted);
  for (float v : values) sketch.push(v, 1.0f);
  return cuts_of(sketch);
}

// Takes the pairs by value because they are sorted in place; push_sorted needs them in ascending
// order.
std::vector<float> sorted_cuts(std::vector<ValueWeight> pairs, std::size_t max_bin) {
  SortScratch scratch;
  sort_pairs_stable(pairs, scratch);
  WQSketch sketch(max_bin, pairs.size(), false);
  sketch.push_sorted(pairs);
  return cuts_of(sketch);
}

// A summary built straight from data, as flush_queue builds one.
Summary summary_of(std::vector<float> values, std::vector<float> weights = {}) {
  Summary s;
  // The running weight r is the rank where the next entry starts. Values {1, 2, 3} of weight 1
  // give (rmin, rmax) = (0, 1), (1, 2), (2, 3). The values must arrive ascending and distinct for
  // these ranks to be true.
  float r = 0.0f;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float w = weights.empty() ? 1.0f : weights[i];
    s.push_back({r, r + w, w, values[i]});
    r += w;
  }
  return s;
}

TEST(SummaryLimit, Table) {
  struct Case {
    std::uint64_t n;
    std::size_t max_bin;
    std::size_t limit;
  };
  // Each limit in this table is a whole multiple of max_bin plus 1: 3073 = 12 × 256 + 1 and 25 =
  // 12 × 2 + 1. The limit grows slowly with n, and the largest 64-bit count must still give a
  // finite multiple instead of wrapping.
  for (const Case& c : {Case{0, 256, 1}, Case{1, 256, 1}, Case{513, 256, 513}, Case{1000, 256, 513},
                        Case{100000, 256, 3073}, Case{1000000, 256, 4097}, Case{10000000, 256, 5633},
                        Case{1000, 2, 25}, Case{1000, 1, 15}, Case{1000, 0, 1},
                        Case{std::numeric_limits<std::uint64_t>::max(), 256, 25601}}) {
    EXPECT_EQ(summary_limit(c.n, c.max_bin), c.limit) << c.n << " values, max_bin " << c.max_bin;
  }
}

TEST(WQSketch, FinalCutAndDegenerateColumns) {
  // Nothing pushed, or only zero weights: the single cut 1e-5.
  WQSketch empty(256, 0, true);
  const std::vector<float> none = cuts_of(empty);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(none[0]), 0x3727C5ACu);
  WQSketch zeros(256, 3, false);
  for (float v : {1.0f, 2.0f, 3.0f}) zeros.push(v, 0.0f);
  // A push of weight 0 is not counted, so this sketch must end exactly like the one that received
  // nothing.
  EXPECT_EQ(zeros.count(), 0u);
  EXPECT_EQ(cuts_of(zeros), none);

  // A constant column: the single cut (|v| + 1e-5) + v in 32-bit floats. From
  // 2^127 on that overflows: the largest finite float while it still lies
  // above the value, +inf above the largest finite float itself.
  struct Case {
    float v;
    float cut;
  };
  constexpr float kMax = std::numeric_limits<float>::max();
  // Rounding decides several of these. At 1000 neighbouring floats are about 6e-5 apart, so adding
  // 1e-5 changes nothing and -1000 gives 0. 0x1p127 doubled is 2^128, past the float range, so the
  // cut is clamped to kMax; kMax itself needs +inf, as no finite float lies above it.
  for (const Case& c : {Case{0.0f, 1e-5f}, Case{3.0f, 6.00001f}, Case{-2.0f, 1.0013580322265625e-5f},
                        Case{-1000.0f, 0.0f}, Case{0x1.fffffep126f, kMax}, Case{0x1p127f, kMax},
                        Case{std::nextafter(kMax, 0.0f), kMax}, Case{kMax, kInf}, Case{-kMax, 0.0f}}) {
    const std::vector<float> cuts = streamed_cuts(std::vector<float>(40, c.v), 256);
    ASSERT_EQ(cuts.size(), 1u) << c.v;
    EXPECT_EQ(cuts[0], c.cut) << c.v;
  }

  // Pairs of weight 0 stay entries in the sorted path: the final cut of the
  // smallest value.
  WQSketch sorted(256, 2, false);
  sorted.push_sorted(std::vector<ValueWeight>{{-1.0f, 0.0f}, {4.0f, 0.0f}});
  EXPECT_EQ(sorted.count(), 0u);
  EXPECT_EQ(cuts_of(sorted), std::vector<float>{(1.0f + 1e-5f) - 1.0f});
}

TEST(WQSketch, FewDistinctValuesGiveOneBinEach) {
  // Shuffled repeats of k distinct values, k <= max_bin, -0 and +0 one run.
  const std::vector<float> distinct = {-7.5f, -0.0f, 0.25f, 1.0f, 3.0f, 1e6f};
  std::vector<float> column;
  // 5 and 6 share no factor, so each repetition visits all six values once: rep 0 takes indices 0,
  // 5, 4, 3, 2, 1. The next repetition starts with the value the last one ended on, so adjacent
  // repeats occur too.
  for (int rep = 0; rep < 50; ++rep)
    for (std::size_t i = 0; i < distinct.size(); ++i) column.push_back(distinct[(i * 5 + rep) % distinct.size()]);
  column.push_back(0.0f);
  // The smallest value, -7.5, is no cut: everything below the first cut is already bin 0. Six
  // distinct values thus give five inner cuts and the final one, which just fits max_bin = 6.
  const std::vector<float> expected = {-0.0f, 0.25f, 1.0f, 3.0f, 1e6f, (1e6f + 1e-5f) + 1e6f};
  for (std::size_t max_bin : {std::size_t{6}, std::size_t{256}}) {
    EXPECT_EQ(streamed_cuts(column, max_bin), expected);
    EXPECT_EQ(streamed_cuts(column, max_bin, false), expected);
    std::vector<ValueWeight> pairs;
    for (float v : column) pairs.push_back({v, 1.0f});
    EXPECT_EQ(sorted_cuts(pairs, max_bin), expected);
  }
  // max_bin = 1: only the final cut.
  EXPECT_EQ(streamed_cuts(column, 1), std::vector<float>{(1e6f + 1e-5f) + 1e6f});
}

TEST(WQSketch, PushCollapsesRepeatsAndSkipsZeroWeights) {
  WQSketch sketch(256, 10, false);
  sketch.push(3.0f, 1.0f);
  sketch.push(3.0f, 2.0f);
  sketch.push(4.0f, 0.0f);
  sketch.push(-0.0f, 1.0f);
  sketch.push(0.0f, 0.5f);
  sketch.push(kNaN, 1.0f);
  sketch.push(kNaN, 1.0f);
  // Repeats join only with the entry before them. 3 gathers 1 + 2, and the two zeros compare equal
  // and gather 1 + 0.5, but NaN is unequal to itself, so each NaN keeps its own entry.
  const std::span<const ValueWeight> queue = sketch.queue();
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue[0].value, 3.0f);
  EXPECT_EQ(queue[0].weight, 3.0f);
  EXPECT_EQ(queue[1].weight, 1.5f);
  EXPECT_TRUE(std::isnan(queue[2].value) && std::isnan(queue[3].value));
  // Seven pushes less the one of weight 0: collapsed repeats still count.
  EXPECT_EQ(sketch.count(), 6u);
}

// The pruning rule written out of place, to check the in-place compaction.
Summary prune_reference(const Summary& s, std::size_t m) {
  const std::size_t len = s.size();
  // Meant for m of 2 or more, since below this line both ends are kept whatever m is. The test
  // checks m = 0 and m = 1 directly.
  if (m >= len) return s;
  Summary out = {s[0]};
  const float begin = s[0].rmax;
  // The targets are spread between the end of the first entry's rank interval and the start of the
  // last one's, because those two entries are kept anyway.
  const float range = s[len - 1].rmin - begin;
  std::size_t k = 1;
  std::size_t last = 0;
  for (std::size_t j = 1; j + 1 < m; ++j) {
    // Twice the target rank, so that it compares with rmin + rmax without halving. For ten values
    // of weight 1 and m = 3, begin is 1 and range is 8, so j = 1 aims at rank 5 and d2 = 10. Entry
    // 4 has sum 9 and entry 5 has 11, so k stops at 4 and the choice is between entries 4 and 5.
    const float d2 = 2.0f * (static_cast<float>(j) * range / static_cast<float>(m - 1) + begin);
    while (k < len - 1 && d2 >= s[k + 1].rmin + s[k + 1].rmax) ++k;
    // No entry follows k to compare with; the last entry is added after the loop.
    if (k == len - 1) break;
    const std::size_t pick = d2 < s[k].rank_after() + s[k + 1].rank_before() ? k : k + 1;
    // Neighbouring targets can choose the same entry, which must appear once. The result may
    // therefore be shorter than m.
    if (pick != last) out.push_back(s[pick]);
    last = pick;
  }
  // The last entry may already be in, chosen as k + 1.
  if (last != len - 1) out.push_back(s[len - 1]);
  return out;
}

TEST(SetPrune, KeepsEndsAndMatchesOutOfPlaceRule) {
  const Summary s = summary_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Summary two = s;
  set_prune(two, 2);
  EXPECT_EQ(two, (Summary{s.front(), s.back()}));
  for (std::size_t m : {std::size_t{10}, std::size_t{11}}) {
    Summary same = s;
    set_prune(same, m);
    EXPECT_EQ(same, s);
  }
  Summary one = s;
  set_prune(one, 1);
  EXPECT_EQ(one, Summary{s.front()});
  Summary zero = s;
  set_prune(zero, 0);
  EXPECT_TRUE(zero.empty());

  // Uneven weights make consecutive picks land next to each other, where an
  // eager in-place write would clobber the entry the next step reads.
  Rng rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t len = 3 + rng.next_u64() % 60;
    std::vector<float> values(len);
    std::vector<float> weights(len);
    for (std::size_t i = 0; i < len; ++i) {
      values[i] = static_cast<float>(i);
      // Weights reach either 3 or 200, so one heavy entry can span several targets. They are whole
      // numbers and their sum stays below 2^24, so the float ranks are exact.
      weights[i] = static_cast<float>(1 + rng.next_u64() % (rng.next_u64() % 2 == 0 ? 3 : 200));
    }
    const Summary source = summary_of(values, weights);
    for (std::size_t m = 2; m < len; ++m) {
      Summary pruned = source;
      set_prune(pruned, m);
      ASSERT_EQ(pruned, prune_reference(source, m)) << "trial " << trial << ", m " << m;
      ASSERT_LE(pruned.size(), m);
    }
  }
}

TEST(SetCombine, EmptySidesAndSplitMergeEqualSequential) {
  Summary scratch;
  const Summary a = summary_of({1, 2, 3});
  Summary left = a;
  set_combine(left, {}, scratch);
  EXPECT_EQ(left, a);
  // An empty A takes B as it is, without the repair pass (this B breaks
  // rmax >= rmin + wmin, which the repair would mend).
  const Summary b = {{0.0f, 1.0f, 3.0f, 5.0f}};
  Summary empty;
  set_combine(empty, b, scratch);
  EXPECT_EQ(empty, b);

  // Summaries of 300 and 420 entries with shared values: the split merge must
  // equal one sequential cursor followed by the repair pass.
  std::vector<float> va;
  std::vector<float> vb;
  std::vector<float> wa;
  std::vector<float> wb;
  Rng rng(5);
  for (int i = 0; i < 300; ++i) {
    va.push_back(static_cast<float>(3 * i));
    wa.push_back(static_cast<float>(1 + rng.next_u64() % 7));
  }
  for (int i = 0; i < 420; ++i) {
    // Two of every three values are multiples of 3 and so also occur in va: the sequence starts 0,
    // 3, 5, 6, 9, 11. With 280 shared values, the 720 entries hold 440 distinct ones.
    vb.push_back(static_cast<float>(2 * i + 1) + (i % 3 == 0 ? -1.0f : 0.0f));
    wb.push_back(static_cast<float>(1 + rng.next_u64() % 5));
  }
  const Summary sa = summary_of(va, wa);
  const Summary sb = summary_of(vb, wb);
  // Sized for the case where no value is shared, because the cursor writes through a raw pointer;
  // the resize then cuts it to the entries written.
  Summary sequential(sa.size() + sb.size());
  MergeCursor cursor;
  cursor.finish(sa, sb, sa.size(), sb.size(), sequential.data());
  sequential.resize(cursor.out);
  float previous_rmin = 0.0f;
  float previous_rmax = 0.0f;
  for (Entry& e : sequential) {
    // Repairs rmin first, since rmax is bounded by the repaired value. With previous bounds (4,
    // 6), an entry (3, 5) of wmin 3 becomes (4, 7). Afterwards neither bound decreases along the
    // summary and each rmax is at least rmin + wmin.
    e.rmin = std::max(e.rmin, previous_rmin);
    e.rmax = std::max(std::max(e.rmax, previous_rmax), e.rmin + e.wmin);
    previous_rmin = e.rmin;
    previous_rmax = e.rmax;
  }
  ASSERT_LT(sequential.size(), sa.size() + sb.size());  // some values merged
  Summary merged = sa;
  set_combine(merged, sb, scratch);
  EXPECT_EQ(merged, sequential);
  Summary swapped = sb;
  set_combine(swapped, sa, scratch);
  EXPECT_EQ(swapped.size(), sequential.size());
}

TEST(WQSketch, PushSortedKeepsRankSpacedRuns) {
  WQSketch nothing(4, 0, false);
  nothing.push_sorted({});
  EXPECT_TRUE(nothing.levels().empty());

  std::vector<ValueWeight> pairs;
  for (int i = 0; i < 100; ++i) pairs.push_back({static_cast<float>(i), 1.0f});
  WQSketch sketch(8, pairs.size(), false);
  sketch.push_sorted(pairs);
  ASSERT_EQ(sketch.levels().size(), 1u);
  const Summary& level = sketch.levels()[0];
  // At most max_bin + 1 entries: 8 + 1.
  ASSERT_LE(level.size(), 9u);
  EXPECT_EQ(level.front(), (Entry{0.0f, 1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(level.back(), (Entry{99.0f, 100.0f, 1.0f, 99.0f}));
  // 100 / 8 is 12.5. Value 11 ends at rank 12, just short; value 12 ends at 13.
  EXPECT_EQ(level[1].value, 12.0f);  // first run whose rank after reaches 100 / 8
}

TEST(WQSketch, RadixAndComparisonPathsAgree) {
  // Many ties and both zeros; weights 1 and fewer than 2^24 values take the
  // radix path when the sketch knows it is unweighted.
  std::vector<float> column;
  for (std::uint64_t i = 0; i < 200000; ++i) {
    const std::uint64_t x = splitmix_at(3, i);
    column.push_back(i % 7 == 0 ? ((x & 1) != 0 ? -0.0f : 0.0f) : static_cast<float>(x % 5000) * 0.37f - 900.0f);
  }
  EXPECT_EQ(streamed_cuts(column, 256, true), streamed_cuts(column, 256, false));
  EXPECT_EQ(streamed_cuts(column, 16, true), streamed_cuts(column, 16, false));
}

// Weighted rank of every cut but the last: the weight of values strictly below
// it, against the evenly spaced targets i × total / max_bin.
double worst_rank_error(std::vector<ValueWeight> pairs, const std::vector<float>& cuts, std::size_t max_bin) {
  std::sort(pairs.begin(), pairs.end(), [](const ValueWeight& a, const ValueWeight& b) { return a.value < b.value; });
  double total = 0.0;
  for (const ValueWeight& p : pairs) total += p.weight;
  double worst = 0.0;
  // The final cut lies above every value, so its rank would be 1 and say nothing about accuracy.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    double below = 0.0;
    for (const ValueWeight& p : pairs)
      if (p.value < cuts[i]) below += p.weight;
    // Cut i is held against target (i + 1) / max_bin, which lines up only if no cut is missing.
    // Callers that stream therefore check for exactly max_bin cuts first.
    worst = std::max(worst, std::abs(below / total - static_cast<double>(i + 1) / static_cast<double>(max_bin)));
  }
  return worst;
}

TEST(WQSketch, CutsSitAtWeightedQuantiles) {
  // 60,000 distinct values pass through many flushes, merges and prunes; every
  // cut must still lie close to its target rank, weighted or not.
  constexpr std::size_t kMaxBin = 64;
  std::vector<ValueWeight> pairs;
  for (std::uint64_t i = 0; i < 60000; ++i) {
    // The negative logarithm crowds values near 0 and leaves a long tail, so cuts spaced evenly by
    // value would miss their ranks.
    const double u = unit_open_closed(splitmix_at(9, i));
    pairs.push_back({static_cast<float>(-std::log(u)), static_cast<float>(1 + i % 4)});
  }
  WQSketch weighted(kMaxBin, pairs.size(), false);
  WQSketch plain(kMaxBin, pairs.size(), true);
  std::vector<ValueWeight> ones = pairs;
  for (ValueWeight& p : ones) p.weight = 1.0f;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    weighted.push(pairs[i].value, pairs[i].weight);
    plain.push(ones[i].value, 1.0f);
  }
  const std::vector<float> weighted_cuts = cuts_of(weighted);
  const std::vector<float> plain_cuts = cuts_of(plain);
  EXPECT_EQ(weighted_cuts.size(), kMaxBin);
  EXPECT_EQ(plain_cuts.size(), kMaxBin);
  EXPECT_TRUE(std::is_sorted(weighted_cuts.begin(), weighted_cuts.end()));
  // Half the distance between targets, about 0.0078. The weights cycle through 1 to 4 and total
  // 150,000, so a cut may be off by less than 1,172 of weight.
  EXPECT_LT(worst_rank_error(pairs, weighted_cuts, kMaxBin), 0.5 / kMaxBin);
  EXPECT_LT(worst_rank_error(ones, plain_cuts, kMaxBin), 0.5 / kMaxBin);
  EXPECT_LT(worst_rank_error(pairs, sorted_cuts(pairs, kMaxBin), kMaxBin), 0.5 / kMaxBin);
}

TEST(SortValues, TotalOrderOnEverySizeClass) {
  const float neg_nan = -kNaN;
  // Negating a NaN flips its sign bit, which gives it a different place in the order. The two
  // 1e-40 values are subnormal and would tie with zero if flushed.
  const std::vector<float> specials = {kNaN, neg_nan, -kInf, kInf, -0.0f, 0.0f, 1.0f, -1.0f, 1e-40f, -1e-40f};
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{300}, std::size_t{5000}}) {
    std::vector<float> values;
    for (std::size_t i = 0; i < n; ++i)
      values.push_back(i % 9 == 0 ? specials[i / 9 % specials.size()]
                                  : static_cast<float>(static_cast<std::int64_t>(splitmix_at(1, i) % 2001) - 1000) / 8.0f);
    std::vector<std::uint32_t> expected;
    // Compares keys rather than floats: NaN is unequal to itself, and -0 equals +0, so float
    // equality would reject right results and miss swapped zeros.
    for (float v : values) expected.push_back(order_key(v));
    std::sort(expected.begin(), expected.end());
    SortScratch scratch;
    sort_values(values, scratch);
    std::vector<std::uint32_t> got;
    for (float v : values) got.push_back(order_key(v));
    EXPECT_EQ(got, expected) << n << " values";
  }
  // The loop takes its expected order from order_key too, so the order of the special values is
  // checked here on its own.
  EXPECT_LT(order_key(neg_nan), order_key(-kInf));
  EXPECT_LT(order_key(-0.0f), order_key(0.0f));
  EXPECT_LT(order_key(kInf), order_key(kNaN));
}

TEST(SortValues, StablePairSortKeepsInputOrderOfTies) {
  for (std::size_t n : {std::size_t{12}, std::size_t{700}, std::size_t{4096}}) {
    // Thirteen possible values make many ties in the larger inputs, and each weight is the pair's
    // input position, so any reordering among equal values shows up as a wrong weight.
    std::vector<ValueWeight> pairs;
    for (std::size_t i = 0; i < n; ++i)
      pairs.push_back({static_cast<float>(splitmix_at(2, i) % 13) - 6.0f, static_cast<float>(i)});
    std::vector<ValueWeight> expected = pairs;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ValueWeight& a, const ValueWeight& b) { return a.value < b.value; });
    SortScratch scratch;
    sort_pairs_stable(pairs, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(pairs[i].value, expected[i].value) << i;
      ASSERT_EQ(pairs[i].weight, expected[i].weight) << i;
    }
  }
}

}  // namespace
}  // namespace lorvane::data
