/*
 * Checks integer gradient histograms from packing to the way back to floating point. Gradient
 * pairs are rounded to small integers, the quanta, and packed two to a word; a histogram adds
 * those words per bin, and the row count times the bound on a quantum decides how wide its entries
 * are. The build tests compare against sums taken row by row in 128-bit integers, so equality is
 * exact and has to hold for each thread count, row order and index layout tried. Inputs come from
 * fixed seeds, which makes a failure repeatable.
 */
#include "tree/hist/quantized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "tree/hist/fixtures.h"

namespace lorvane::tree::hist {
namespace {

using namespace fixtures;
using objective::GradPair;

std::pair<std::int32_t, std::int32_t> quanta(const QuantizedGradients& q, std::size_t row) {
  return unpack(q.packed.at(row));
}

// A packed value is G * 2^16 + H, so a negative H takes one from the upper half and unpacking has
// to give it back: 0x00050000 - 3 = 0x0004FFFD.
TEST(Packed, UnpacksANegativeLowHalf) {
  // H = -3 borrows from the high half: the raw high half reads 4, G is 5.
  const std::int32_t v = pack<std::int32_t>(5, -3);
  EXPECT_EQ(static_cast<std::uint32_t>(v), 0x0004FFFDu);
  EXPECT_EQ(unpack(v), std::make_pair(5, -3));
  // Widening has to move G up to the new half boundary. Plain sign extension would leave both
  // halves in the low 32 bits, where the wider unpack would read them as a single number.
  EXPECT_EQ(unpack(widen<std::int64_t>(v)), std::make_pair(std::int64_t{5}, std::int64_t{-3}));
  const auto [g, h] = unpack(widen<Int128>(pack<std::int32_t>(-7, -127)));
  EXPECT_TRUE(g == -7 && h == -127);
  // Adding packed values adds both halves, borrow included.
  EXPECT_EQ(unpack(wrapping_add(pack<std::int32_t>(5, -3), pack<std::int32_t>(-2, 1))), std::make_pair(3, -2));
}

// Rows times bound is the largest magnitude a half can reach, so it must fit a signed half: at
// most 32,767 in 32-bit entries and 2^31 - 1 in 64-bit ones. 536,870,911 * 4 = 2,147,483,644 still
// fits.
TEST(Packed, WidthFollowsRowsTimesBound) {
  using W = PackedHistogram::Width;
  EXPECT_EQ(width_for(0, 4), W::I32);
  EXPECT_EQ(width_for(8191, 4), W::I32);  // p = 32,764
  EXPECT_EQ(width_for(8192, 4), W::I64);  // p = 32,768
  EXPECT_EQ(width_for(536870911, 4), W::I64);
  EXPECT_EQ(width_for(536870912, 4), W::I128);  // p = 2^31
}

struct QuantCase {
  const char* name;
  std::vector<GradPair> pairs;
  std::uint32_t bins;
  double grad_step;
  double hess_step;
  std::int64_t bound;
  std::vector<std::pair<std::int32_t, std::int32_t>> quanta;
};

// Gradients get half the bins on each side of zero: 4 bins and a largest magnitude of 2 give step
// 2 / 2 = 1, and ties round away from zero. Equal hessians take their common value as the step and
// become 1. Differing ones spread the largest magnitude over all bins, 3 / 8 = 0.375, so 1.0 is
// 2.67 steps and rounds to 3, and the bound is 8 instead of 4.
TEST(Quantize, StepsBoundsAndQuantaWithoutStochasticRounding) {
  const QuantCase cases[] = {
      {"half of 4 bins over gmax 2",
       {{0.5f, 1.0f}, {-0.5f, 1.0f}, {0.49f, 1.0f}, {2.0f, 1.0f}, {-2.0f, 1.0f}, {-0.0f, 1.0f}},
       4,
       1.0,
       1.0,
       2,
       {{1, 1}, {-1, 1}, {0, 1}, {2, 1}, {-2, 1}, {0, 1}}},
      {"constant hessian with 2 bins", {{1.0f, 0.25f}, {-1.0f, 0.25f}}, 2, 1.0, 0.25, 1, {{1, 1}, {-1, 1}}},
      {"one hessian differs",
       {{0.0f, 1.0f}, {0.0f, 1.0f}, {0.0f, 3.0f}, {0.0f, -1.5f}},
       8,
       0.0,
       0.375,
       8,
       {{0, 3}, {0, 3}, {0, 8}, {0, -4}}},
      {"no pairs", {}, 6, 0.0, 0.0, 3, {}},
  };
  for (const QuantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QuantizedGradients q = QuantizedGradients::quantize(c.pairs, c.bins, false, 99);
    EXPECT_EQ(q.grad_step, c.grad_step);
    EXPECT_EQ(q.hess_step, c.hess_step);
    EXPECT_EQ(q.bound, c.bound);
    ASSERT_EQ(q.packed.size(), c.quanta.size());
    for (std::size_t r = 0; r < c.quanta.size(); ++r) EXPECT_EQ(quanta(q, r), c.quanta[r]) << r;
  }
}

TEST(Quantize, TinyGradientsKeepTheSmallestStep) {
  const std::vector<GradPair> pairs{{1e-45f, 1.0f}, {0.0f, 2.0f}};
  // 2^-149 / 63 underflows to 0 in 32 bits; the step stays at 2^-149.
  const QuantizedGradients q = QuantizedGradients::quantize(pairs, 127, false, 0);
  EXPECT_EQ(q.grad_step, 0x1p-149);
  EXPECT_EQ(quanta(q, 0).first, 1);
}

TEST(Quantize, StochasticRoundingIsUnbiasedAndIndependentOfThreads) {
  // Every gradient is 0.3 steps (gmax 1.0 is 10 steps with 20 bins).
  std::vector<GradPair> pairs(100000, GradPair{0.03f, 1.0f});
  // Row 0 alone sets the step of 0.1. Without it 0.03 would be the maximum and fall exactly on
  // quantum 10, leaving nothing to round, which is also why the average below starts at row 1.
  pairs[0] = {1.0f, 1.0f};
  auto quantize_with = [&](int threads, bool stochastic, std::uint64_t seed) {
    return parallel::with_threads(threads,
                                  [&] { return QuantizedGradients::quantize(pairs, 20, stochastic, seed); });
  };
  const QuantizedGradients one = quantize_with(1, true, 5);
  // A row's random draw must not depend on how the rows are split among threads, only the seed may
  // change it.
  EXPECT_EQ(quantize_with(8, true, 5).packed, one.packed);
  EXPECT_NE(quantize_with(8, true, 6).packed, one.packed);
  EXPECT_EQ(quantize_with(1, false, 5).packed, quantize_with(8, false, 6).packed);
  double total = 0.0;
  for (std::size_t r = 1; r < pairs.size(); ++r) {
    const std::int32_t g = quanta(one, r).first;
    ASSERT_TRUE(g == 0 || g == 1);
    total += g;
  }
  // Rounding 0.3 up with probability 0.3 has a standard deviation of about 0.46 per row, so the
  // mean of 99,999 rows strays by about 0.0015. The tolerance is a little over three times that.
  EXPECT_NEAR(total / static_cast<double>(pairs.size() - 1), 0.3, 0.005);
}

TEST(Quantize, RefusesNonFiniteGradientsAndHessians) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const GradPair bad : {GradPair{nan, 1.0f}, GradPair{inf, 1.0f}, GradPair{0.5f, nan}, GradPair{0.5f, -inf}}) {
    // One bad pair deep inside a vector that is quantized in parallel chunks.
    std::vector<GradPair> pairs(50000, GradPair{0.25f, 1.0f});
    // The bad pair sits far from the start, so a check of just the first rows would miss it.
    pairs[41234] = bad;
    try {
      QuantizedGradients::quantize(pairs, 16, true, 1);
      ADD_FAILURE() << "accepted " << bad.grad << ", " << bad.hess;
    } catch (const LorvaneError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
      EXPECT_STREQ(e.what(), "invalid gradients: the quantizer was handed a gradient or hessian that is not finite");
    }
  }
}

// The exact integer sums of the listed rows' quanta, bin by bin.
std::vector<std::pair<Int128, Int128>> exact_sums(const data::GHistIndex& index, const QuantizedGradients& q,
                                                  std::span<const std::uint32_t> rows) {
  std::vector<std::pair<Int128, Int128>> sums(index.cuts.total_bins());
  for (const std::uint32_t row : rows) {
    const auto [g, h] = quanta(q, row);
    for_each_bin(index, row, [&](std::uint32_t bin) {
      sums[bin].first += g;
      sums[bin].second += h;
    });
  }
  return sums;
}

// Compares unpacked sums, so one expected vector serves histograms of different widths. The size
// test comes first because the loop indexes hist by the positions of expected.
bool sums_equal(const PackedHistogram& hist, const std::vector<std::pair<Int128, Int128>>& expected) {
  if (hist.size() != expected.size()) return false;
  for (std::size_t b = 0; b < expected.size(); ++b)
    if (hist.sums(b) != expected[b]) return false;
  return true;
}

// At bound 127, 200 rows reach 25,400 and stay at 32 bits, while 8,191 rows reach 1,040,257 and
// need 64. An empty row list must still give one zero entry per bin.
TEST(QuantizedBuild, EqualsTheExactIntegerSums) {
  const std::size_t n_rows = 30000;
  const data::GHistIndex dense = dense_index(n_rows, 7, 64);
  const data::GHistIndex sparse = sparse_index(n_rows, 5, 32, 0.4);
  // Bound 1 (2 bins, constant hessian) keeps 20,000 rows at 32 bits; bound 127
  // needs 64 bits from 259 rows on.
  std::vector<GradPair> constant = ragged_pairs(n_rows);
  // A shared hessian keeps the bound at 2 / 2 = 1; with differing hessians 2 bins would give bound
  // 2.
  for (GradPair& p : constant) p.hess = 0.5f;
  const QuantizedGradients narrow = QuantizedGradients::quantize(constant, 2, true, 11);
  const QuantizedGradients wide = QuantizedGradients::quantize(ragged_pairs(n_rows, 8), 127, true, 12);
  ASSERT_EQ(narrow.bound, 1);
  ASSERT_EQ(wide.bound, 127);

  for (const data::GHistIndex* index : {&dense, &sparse}) {
    for (const QuantizedGradients* q : {&narrow, &wide}) {
      for (const std::size_t n : {std::size_t{0}, std::size_t{200}, std::size_t{8191}, std::size_t{20000}}) {
        for (const bool run : {true, false}) {
          const std::vector<std::uint32_t> rows = run ? iota_rows(5, n) : shuffled_rows(n_rows, n);
          const auto expected = exact_sums(*index, *q, rows);
          for (const int threads : {1, 2, 8}) {
            SCOPED_TRACE(::testing::Message() << "dense " << (index == &dense) << ", bound " << q->bound << ", n "
                                              << n << ", run " << run << ", threads " << threads);
            const PackedHistogram hist = parallel::with_threads(threads, [&] { return q->build(*index, rows); });
            EXPECT_EQ(hist.width(), width_for(n, q->bound));
            EXPECT_TRUE(sums_equal(hist, expected));
          }
        }
      }
    }
  }
}

TEST(QuantizedBuild, LongRunsOverTheColumns) {
  const data::GHistIndex index = dense_index(150000, 3, 64);
  const QuantizedGradients q = QuantizedGradients::quantize(ragged_pairs(150000), 127, true, 4);
  // The run covers rows 1 to 140,001, so it touches neither end of the index. Its largest possible
  // sum is 140,001 * 127 = 17,780,127, hence the 64-bit entries.
  const std::vector<std::uint32_t> rows = iota_rows(1, 140001);
  const auto expected = exact_sums(index, q, rows);
  for (const int threads : {1, 8}) {
    const PackedHistogram hist = parallel::with_threads(threads, [&] { return q.build(index, rows); });
    EXPECT_EQ(hist.width(), PackedHistogram::Width::I64);
    EXPECT_TRUE(sums_equal(hist, expected)) << threads;
  }
}

TEST(QuantizedBuild, NarrowPassesIntoWideEntries) {
  const data::GHistIndex index = sparse_index(5000, 3, 15, 0.6);
  ASSERT_NE(index.cuts.total_bins() % 4, 0u);  // the flush's tail after groups of four
  const QuantizedGradients q = QuantizedGradients::quantize(ragged_pairs(5000), 127, true, 3);
  const std::vector<std::uint32_t> rows = shuffled_rows(5000, 4000);  // 16 passes of 258 rows
  const auto expected = exact_sums(index, q, rows);
  PackedHistogram wide = PackedHistogram::zeros(PackedHistogram::Width::I128, index.cuts.total_bins());
  // Called directly because 4,000 * 127 = 508,000 fits 64-bit entries, so width_for would not pick
  // 128 bits for these rows. A narrow pass must stop at 258 rows: 258 * 127 = 32,766 fits a 16-bit
  // half, and one more row could overflow it.
  q.accumulate_narrow(index, rows, std::span(std::get<std::vector<Int128>>(wide.entries)));
  EXPECT_TRUE(sums_equal(wide, expected));
  PackedHistogram mid = PackedHistogram::zeros(PackedHistogram::Width::I64, index.cuts.total_bins());
  q.accumulate_narrow(index, rows, std::span(std::get<std::vector<std::int64_t>>(mid.entries)));
  EXPECT_TRUE(sums_equal(mid, expected));
}

// A row keeps the same quanta in whichever list it appears, so parent minus child is the other
// child exactly, with no rounding. The subtraction mixes widths: 100 rows at bound 31 reach 3,100
// and fit 32 bits, 10,000 rows reach 310,000 and do not.
TEST(QuantizedBuild, SiblingBySubtractionAtTheParentsWidth) {
  const data::GHistIndex index = dense_index(12000, 4, 32);
  const QuantizedGradients q = QuantizedGradients::quantize(ragged_pairs(12000), 31, false, 0);
  const std::vector<std::uint32_t> parent_rows = shuffled_rows(12000, 10000);
  const std::vector<std::uint32_t> small(parent_rows.begin(), parent_rows.begin() + 100);
  const std::vector<std::uint32_t> large(parent_rows.begin() + 100, parent_rows.end());
  const PackedHistogram parent = q.build(index, parent_rows);
  const PackedHistogram child = q.build(index, small);
  ASSERT_EQ(child.width(), PackedHistogram::Width::I32);
  ASSERT_EQ(parent.width(), PackedHistogram::Width::I64);
  const PackedHistogram sibling = parent.minus(child);
  EXPECT_EQ(sibling.width(), PackedHistogram::Width::I64);
  EXPECT_TRUE(sums_equal(sibling, exact_sums(index, q, large)));
}

TEST(Dequantize, ScalesBothHalvesAndReplacesTheOutput) {
  PackedHistogram hist{std::vector<std::int32_t>{pack<std::int32_t>(5, -3), pack<std::int32_t>(-2, 4), 0}};
  // The output starts longer than the histogram and full of ones, so a missing resize or adding
  // onto old values would show.
  std::vector<GradStats> out(7, GradStats{1.0, 1.0});
  QuantizedGradients::dequantize_into(hist, out, 0.5, 0.1);
  // The products stay written out because -3 * 0.1 is not the same double as -0.3.
  const std::vector<GradStats> expected{{2.5, -3 * 0.1}, {-1.0, 4 * 0.1}, {0.0, 0.0}};
  EXPECT_EQ(out, expected);
}

// With a constant hessian every hessian quantum is 1, so a bin's dequantized
// hessian is its row count times that hessian.
TEST(Dequantize, ConstantHessianCountsRows) {
  const data::GHistIndex index = dense_index(3000, 2, 8);
  std::vector<GradPair> pairs = ragged_pairs(3000);
  for (GradPair& p : pairs) p.hess = 0.7f;
  const QuantizedGradients q = QuantizedGradients::quantize(pairs, 64, false, 0);
  const std::vector<std::uint32_t> rows = shuffled_rows(3000, 1234);
  std::vector<GradStats> stats;
  QuantizedGradients::dequantize_into(q.build(index, rows), stats, q.grad_step, q.hess_step);
  std::vector<double> counts(index.cuts.total_bins());
  for (const std::uint32_t row : rows) for_each_bin(index, row, [&](std::uint32_t bin) { counts[bin] += 1.0; });
  // The step is the float 0.7 widened to double, which differs from the double 0.7, so the factor
  // here needs the same conversion for exact equality.
  for (std::size_t b = 0; b < counts.size(); ++b) EXPECT_EQ(stats[b].hess, counts[b] * static_cast<double>(0.7f));
}

}  // namespace
}  // namespace lorvane::tree::hist
