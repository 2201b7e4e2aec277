#include "tree/builder/split.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tree/builder/fixture.h"

namespace lorvane::tree::builder {
namespace {

using fixture::random_bin;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The scan's definition written out plainly: every candidate in order, scored
// by `loss_chg`, the first strictly greatest finite gain kept.
NumericScan reference_scan(const std::vector<GradStats>& bins, std::uint64_t first, bool dense,
                           const SplitScorer& scorer, GradStats node) {
  NumericScan best;
  bool nan = false;
  auto consider = [&](Threshold threshold, GradStats left, GradStats right, bool missing_left) {
    const auto s = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
    if (!s || std::isinf(s->gain)) return;
    if (std::isnan(s->gain)) {
      nan = true;
      return;
    }
    if (best.kind == NumericScan::Kind::None || s->gain > best.gain) {
      best = NumericScan{NumericScan::Kind::Found, s->gain, left, right, missing_left, threshold};
    }
  };
  const std::size_t n = bins.size();
  GradStats total;
  for (std::size_t i = 0; i < n; ++i) {
    GradStats left;
    for (std::size_t b = 0; b <= i; ++b) left += bins[b];
    total = left;
    consider(Threshold::Bin(first + i), left, node - left, false);
  }
  if (!dense && (total.grad != node.grad || total.hess != node.hess)) {
    for (std::size_t j = 0; j < n; ++j) {
      GradStats right;
      for (std::size_t b = 0; b <= j; ++b) right += bins[n - 1 - b];
      consider(j + 1 < n ? Threshold::Bin(first + n - 2 - j) : Threshold::MissingOnly(), node - right, right, true);
    }
  }
  if (nan) {
    NumericScan fallback;
    fallback.kind = NumericScan::Kind::Fallback;
    return fallback;
  }
  return best;
}

struct Fixture {
  SplitRegularisers params{1.0, 0.0, 0.0, 1.0};
  std::vector<GradStats> bins;
  GradStats node;
  bool dense = false;

  SplitScorer scorer(std::int8_t monotone = 0, double lower = -kInf, double upper = kInf) const {
    return SplitScorer{&params, lower, upper, node_gain(params, node.grad, node.hess, lower, upper), monotone};
  }
  NumericInput input(const SplitScorer& s) const { return NumericInput{bins, s, 100, node.grad, node.hess, dense}; }
};

// Histograms of many shapes: the filtered engine (through `scan`) and the
// exhaustive engine must both give the plain definition's answer, and the
// filtered engine must actually answer most of the eligible cases itself.
TEST(NumericScan, EnginesAgreeOnRandomHistograms) {
  Rng rng(20240611);
  ScanScratch scratch;
  int eligible = 0;
  int answered = 0;
  const std::size_t sizes[] = {1, 2, 3, 15, 16, 17, 63, 64, 65, 130, 255, 256, 257, 300};
  const double scales[] = {1e-30, 1e-6, 1.0, 1e3, 1e12};
  for (int trial = 0; trial < 3000; ++trial) {
    Fixture f;
    const std::size_t n = sizes[rng.below(std::size(sizes))];
    const double scale = scales[rng.below(std::size(scales))];
    const double hess_scale = rng.below(4) == 0 ? 1e-3 : 1.0;
    f.params.lambda = rng.below(3) == 0 ? 0.0 : static_cast<double>(static_cast<float>(rng.next_f64() * 3.0));
    f.params.min_child_weight = rng.below(3) == 0 ? 0.0 : static_cast<double>(static_cast<float>(rng.next_f64() * 4.0));
    // A third of the features are sparse: most bins empty, as in small nodes.
    const bool sparse = rng.below(3) == 0;
    for (std::size_t b = 0; b < n; ++b) {
      int rows = static_cast<int>(rng.below(6));  // empty bins too
      if (sparse) rows = rng.below(10) == 0 ? 1 + static_cast<int>(rng.below(5)) : 0;
      GradStats bin = random_bin(rng, rows, scale, hess_scale);
      if (rng.below(50) == 0) bin.hess = -bin.hess;  // a slightly negative sibling-subtraction bin
      if (rows == 0 && rng.below(4) == 0) bin = GradStats{-0.0, -0.0};  // subtraction can leave -0
      f.bins.push_back(bin);
    }
    for (const GradStats& b : f.bins) f.node += b;
    f.dense = rng.below(4) == 0;
    if (!f.dense && rng.below(3) != 0) f.node += random_bin(rng, 1 + static_cast<int>(rng.below(4)), scale, hess_scale);
    // Sometimes the best split is close to others: repeat a bin pattern.
    if (n > 4 && rng.below(5) == 0) {
      for (std::size_t b = n / 2; b < n; ++b) f.bins[b] = f.bins[b - n / 2];
      f.node = GradStats{};
      for (const GradStats& b : f.bins) f.node += b;
    }

    // Now and then a non-finite bin, as garbage gradients would leave.
    if (rng.below(40) == 0) {
      const double poison[] = {kNaN, kInf, -kInf};
      GradStats& bin = f.bins[rng.below(n)];
      (rng.below(2) == 0 ? bin.grad : bin.hess) = poison[rng.below(3)];
    }
    const SplitScorer scorer = f.scorer();
    const NumericScan expected = reference_scan(f.bins, 100, f.dense, scorer, f.node);
    const NumericScan batched = scan_batched(f.bins, 100, f.dense, scorer, f.node.grad, f.node.hess);
    ASSERT_EQ(batched, expected) << "trial " << trial;
    ASSERT_EQ(f.input(scorer).scan(scratch), expected) << "trial " << trial;
    if (filtered_eligible(scorer, n)) {
      ++eligible;
      const BinSummary summary = write_prefix(f.bins, scratch);
      if (const auto filtered =
              scan_filtered_rest(f.bins, 100, f.dense, scorer, f.node.grad, f.node.hess, scratch, summary)) {
        ++answered;
        ASSERT_EQ(*filtered, expected) << "trial " << trial;
      }
    }
  }
  EXPECT_GT(eligible, 1000);
  EXPECT_GT(answered, eligible * 8 / 10);
}

// Prefix runs taken two features at a time leave every feature's scratch and
// summary as its run alone does, bit for bit, whatever the features' lengths,
// empty or negative-zero bins, negative or NaN hessians.
TEST(NumericScan, PrefixRunsSideBySideMatchOneAtATime) {
  Rng rng(77);
  const auto same = [](const GradStats& a, const GradStats& b) {
    return std::bit_cast<std::array<std::uint64_t, 2>>(a) == std::bit_cast<std::array<std::uint64_t, 2>>(b);
  };
  for (int trial = 0; trial < 400; ++trial) {
    std::array<std::vector<GradStats>, 4> features;
    for (std::vector<GradStats>& bins : features) {
      const std::size_t n = 1 + rng.below(trial % 3 == 0 ? 8 : 256);
      for (std::size_t b = 0; b < n; ++b) {
        GradStats bin = rng.below(3) == 0 ? GradStats{} : random_bin(rng, 1 + static_cast<int>(rng.below(4)), 1.0, 1.0);
        if (rng.below(30) == 0) bin = GradStats{-0.0, -0.0};
        if (rng.below(40) == 0) bin.hess = -bin.hess;
        if (rng.below(200) == 0) bin.hess = kNaN;
        bins.push_back(bin);
      }
    }
    std::array<ScanScratch, 4> alone;
    std::array<BinSummary, 4> alone_summary;
    for (std::size_t k = 0; k < 4; ++k) alone_summary[k] = write_prefix(features[k], alone[k]);
    std::array<ScanScratch, 4> pair;
    std::array<BinSummary, 4> pair_summary;
    write_prefix_pair(features[0], pair[0], pair_summary[0], features[1], pair[1], pair_summary[1]);
    write_prefix_pair(features[2], pair[2], pair_summary[2], features[3], pair[3], pair_summary[3]);
    for (std::size_t k = 0; k < 4; ++k) {
      const BinSummary& summary = pair_summary[k];
      ASSERT_TRUE(same(summary.total, alone_summary[k].total)) << "trial " << trial << " feature " << k;
      ASSERT_EQ(summary.nonnegative_hess, alone_summary[k].nonnegative_hess) << "trial " << trial;
      ASSERT_EQ(summary.occupied, alone_summary[k].occupied) << "trial " << trial;
      for (std::size_t i = 0; i < summary.occupied; ++i) {
        ASSERT_TRUE(same(pair[k].prefix[i], alone[k].prefix[i])) << "trial " << trial << " entry " << i;
        ASSERT_EQ(pair[k].bin_of[i], alone[k].bin_of[i]) << "trial " << trial << " entry " << i;
      }
    }
  }
}

TEST(NumericScan, CandidatesAndMissingDirection) {
  ScanScratch scratch;
  Fixture f;
  f.params = {1.0, 0.0, 0.0, 0.0};

  // One bin, no missing values: the only candidate leaves the right side empty.
  f.bins = {{-3.0, 2.0}};
  f.node = {-3.0, 2.0};
  EXPECT_EQ(f.input(f.scorer()).scan(scratch).kind, NumericScan::Kind::None);

  // Missing values with a gradient opposite to every bin. "Every bin left" and
  // "every bin right" mirror each other with equal gains, so the forward one
  // wins; a decreasing constraint refuses it and leaves the missing values
  // alone on the left.
  f.bins = {{2.0, 1.0}, {3.0, 1.0}};
  f.node = {-6.0, 4.0};
  NumericScan scan = f.input(f.scorer()).scan(scratch);
  ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
  EXPECT_EQ(scan.threshold, Threshold::Bin(101));
  EXPECT_FALSE(scan.default_left);
  scan = f.input(f.scorer(-1)).scan(scratch);
  ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
  EXPECT_EQ(scan.threshold, Threshold::MissingOnly());
  EXPECT_TRUE(scan.default_left);
  EXPECT_EQ(scan.left, (GradStats{-11.0, 2.0}));
  EXPECT_EQ(scan.right, (GradStats{5.0, 2.0}));

  // The same sums on a dense matrix: no reverse candidate is tried.
  f.dense = true;
  scan = f.input(f.scorer()).scan(scratch);
  ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
  EXPECT_FALSE(scan.default_left);
  EXPECT_EQ(scan.threshold, Threshold::Bin(101));  // every bin left, missing values right

  // Node sums equal to the bins' total: forward candidates only.
  f.dense = false;
  f.bins = {{-2.0, 1.0}, {-2.0, 1.0}, {4.0, 2.0}};
  f.node = {0.0, 4.0};
  scan = f.input(f.scorer()).scan(scratch);
  ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
  EXPECT_FALSE(scan.default_left);
  EXPECT_EQ(scan.threshold, Threshold::Bin(101));
}

TEST(NumericScan, TiesGoToTheFirstCandidate) {
  ScanScratch scratch;
  Fixture f;
  f.params = {1.0, 0.0, 0.0, 0.0};
  // Symmetric bins: thresholds after bin 0 and after bin 2 give equal gains.
  f.bins = {{-4.0, 1.0}, {0.0, 1.0}, {0.0, 1.0}, {-4.0, 1.0}};
  f.node = {-8.0, 4.0};
  for (const bool dense : {true, false}) {
    f.dense = dense;
    const NumericScan scan = f.input(f.scorer()).scan(scratch);
    ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
    EXPECT_EQ(scan.threshold, Threshold::Bin(100));
    EXPECT_EQ(scan.threshold, scan_batched(f.bins, 100, dense, f.scorer(), -8.0, 4.0).threshold);
  }
  // With missing values, a reverse candidate of equal gain to the forward
  // winner loses: missing hessian 1 with gradient 0 mirrors both directions.
  f.dense = false;
  f.bins = {{-4.0, 1.0}, {4.0, 1.0}};
  f.node = {0.0, 3.0};
  const NumericScan scan = f.input(f.scorer()).scan(scratch);
  ASSERT_EQ(scan.kind, NumericScan::Kind::Found);
  EXPECT_FALSE(scan.default_left);
  EXPECT_EQ(scan.threshold, Threshold::Bin(100));
}

TEST(NumericScan, ConstrainedScorersUseTheExhaustiveEngine) {
  Fixture f;
  const SplitScorer plain = f.scorer();
  EXPECT_TRUE(filtered_eligible(plain, 256));
  EXPECT_FALSE(filtered_eligible(plain, 257));
  EXPECT_FALSE(filtered_eligible(f.scorer(1), 10));
  EXPECT_FALSE(filtered_eligible(f.scorer(0, -1.0, kInf), 10));
  EXPECT_FALSE(filtered_eligible(f.scorer(0, -kInf, 1.0), 10));
  SplitScorer nan_parent = plain;
  nan_parent.parent_gain = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(filtered_eligible(nan_parent, 10));
  for (const SplitRegularisers p : {SplitRegularisers{1.0, 0.5, 0.0, 1.0}, SplitRegularisers{1.0, 0.0, 0.7, 1.0},
                                    SplitRegularisers{0.0005, 0.0, 0.0, 0.0004}}) {
    const SplitScorer s{&p, -kInf, kInf, 0.0f, 0};
    EXPECT_FALSE(filtered_eligible(s, 10)) << p.alpha << " " << p.max_delta_step << " " << p.lambda;
  }
  // Monotone scans still follow the plain definition.
  ScanScratch scratch;
  Rng rng(5);
  for (std::size_t b = 0; b < 40; ++b) f.bins.push_back(random_bin(rng, 3, 1.0, 1.0));
  for (const GradStats& b : f.bins) f.node += b;
  f.node += GradStats{0.5, 0.7};
  for (const std::int8_t m : {std::int8_t{1}, std::int8_t{-1}}) {
    const SplitScorer s = f.scorer(m, -0.3, 0.4);
    EXPECT_EQ(f.input(s).scan(scratch), reference_scan(f.bins, 100, false, s, f.node));
  }
}

TEST(NumericScan, NonFiniteInputs) {
  ScanScratch scratch;
  Fixture f;
  f.params = {1.0, 0.0, 0.0, 0.0};
  // A NaN gradient in one bin: Fallback from either engine.
  f.bins = {{1.0, 1.0}, {kNaN, 1.0}, {-1.0, 1.0}};
  f.node = {0.0, 3.0};
  EXPECT_EQ(f.input(f.scorer()).scan(scratch).kind, NumericScan::Kind::Fallback);
  EXPECT_EQ(scan_batched(f.bins, 0, false, f.scorer(), 0.0, 3.0).kind, NumericScan::Kind::Fallback);

  // A huge gradient over a tiny hessian: the estimate overflows, the filtered
  // engine declines, and the exhaustive answer stands.
  f.params = {0.0, 0.0, 0.0, 0.001};
  f.bins = {{1e20, 0.001}, {-1e20, 1.0}, {2.0, 1.0}};
  f.node = {(1e20 + -1e20) + 2.0, 2.001};
  const SplitScorer s = f.scorer();
  ASSERT_TRUE(filtered_eligible(s, f.bins.size()));
  const BinSummary summary = write_prefix(f.bins, scratch);
  EXPECT_FALSE(scan_filtered_rest(f.bins, 0, false, s, f.node.grad, f.node.hess, scratch, summary));
  EXPECT_EQ(f.input(s).scan(scratch), reference_scan(f.bins, 100, false, s, f.node));
}

TEST(ScanScratch, NestedBorrowsGetTheirOwnRecords) {
  ScanScratch* outer_first = nullptr;
  {
    BorrowedScratch outer;
    outer_first = &outer.first();
    EXPECT_NE(&outer.first(), &outer.second());
    EXPECT_EQ(outer.first().prefix.size(), ScanScratch::kEntries);
    BorrowedScratch inner;  // as a task stolen while the outer scan waits
    EXPECT_NE(&inner.first(), outer_first);
    EXPECT_NE(&inner.second(), &outer.second());
  }
  BorrowedScratch again;
  EXPECT_EQ(&again.first(), outer_first);  // the thread's pair, lent again
}

}  // namespace
}  // namespace lorvane::tree::builder
