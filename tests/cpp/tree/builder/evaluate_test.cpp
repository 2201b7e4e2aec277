#include "tree/builder/evaluate.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "parallel.h"
#include "tree/builder/fixture.h"

namespace lorvane::tree::builder {
namespace {

using fixture::cut_index;
using fixture::numeric_index;
using fixture::random_bin;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 64 weighted rows of three integer-valued features (feature 1 has missing
// values), with a regression target, a second one whose missing rows sit low,
// and a binary target; every value of a feature is its own bin.
constexpr float kX0[] = {
    9.f, 6.f, 6.f, 8.f, 5.f, 7.f, 8.f, 2.f, 0.f, 3.f, 2.f, 8.f, 9.f, 0.f, 4.f, 8.f, 1.f, 7.f, 1.f, 4.f, 8.f,
    3.f, 3.f, 2.f, 7.f, 2.f, 9.f, 4.f, 4.f, 5.f, 5.f, 5.f, 5.f, 9.f, 8.f, 7.f, 7.f, 6.f, 3.f, 9.f, 4.f, 2.f,
    8.f, 1.f, 8.f, 6.f, 1.f, 0.f, 4.f, 0.f, 1.f, 5.f, 9.f, 4.f, 8.f, 9.f, 8.f, 6.f, 4.f, 5.f, 2.f, 4.f, 3.f,
    2.f};
constexpr float kX1[] = {
    4.f, kNaN, 0.f, kNaN, 4.f, kNaN, 4.f, 1.f, 3.f, 1.f, kNaN, 0.f, 3.f, 4.f, 3.f, kNaN, kNaN, 1.f, 4.f,
    kNaN, 0.f, 2.f, 4.f, 4.f, 3.f, kNaN, kNaN, 3.f, 2.f, 0.f, 1.f, 2.f, kNaN, 2.f, kNaN, kNaN, 3.f, 1.f,
    3.f, 2.f, 0.f, 0.f, 3.f, 1.f, 2.f, 1.f, 1.f, 0.f, kNaN, 4.f, kNaN, 1.f, 2.f, kNaN, 1.f, 2.f, kNaN, 3.f,
    2.f, 3.f, 2.f, kNaN, kNaN, 0.f};
constexpr float kX2[] = {
    0.f, 1.f, 2.f, 2.f, 2.f, 6.f, 6.f, 4.f, 6.f, 2.f, 0.f, 1.f, 0.f, 6.f, 1.f, 3.f, 1.f, 6.f, 1.f, 3.f, 6.f,
    3.f, 6.f, 6.f, 5.f, 5.f, 4.f, 4.f, 5.f, 2.f, 6.f, 6.f, 2.f, 2.f, 5.f, 6.f, 0.f, 0.f, 1.f, 3.f, 1.f, 3.f,
    3.f, 6.f, 5.f, 1.f, 5.f, 5.f, 4.f, 4.f, 2.f, 5.f, 0.f, 4.f, 6.f, 6.f, 2.f, 2.f, 4.f, 2.f, 5.f, 1.f, 1.f,
    0.f};
constexpr float kYReg[] = {
    4.625f, 3.125f, 1.75f, 4.375f, 4.f, 4.f, 4.5f, 1.f, 2.125f, 1.75f, 2.875f, 2.375f, 3.875f, 2.5f, 2.875f,
    4.125f, 2.125f, 2.5f, 2.375f, 3.375f, 2.75f, 2.125f, 2.875f, 3.125f, 3.625f, 2.625f, 3.75f, 2.625f,
    2.625f, 1.25f, 2.375f, 2.625f, 2.75f, 4.f, 4.125f, 4.f, 4.125f, 2.625f, 3.f, 3.25f, 1.875f, 1.375f,
    4.125f, 1.5f, 3.625f, 2.875f, 1.625f, 0.5f, 3.25f, 2.875f, 2.f, 1.75f, 3.375f, 2.5f, 2.875f, 3.25f,
    3.75f, 3.25f, 2.625f, 2.875f, 2.375f, 2.625f, 3.125f, 1.f};
constexpr float kYBin[] = {
    1.f, 1.f, 0.f, 1.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f,
    0.f, 0.f, 1.f, 1.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 0.f, 1.f, 1.f, 0.f, 0.f,
    1.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f,
    0.f};
constexpr float kYReg2[] = {
    4.625f, 0.625f, 1.75f, 1.875f, 4.f, 1.5f, 4.5f, 1.f, 2.125f, 1.75f, 0.375f, 2.375f, 3.875f, 2.5f,
    2.875f, 1.625f, -0.375f, 2.5f, 2.375f, 0.875f, 2.75f, 2.125f, 2.875f, 3.125f, 3.625f, 0.125f, 1.25f,
    2.625f, 2.625f, 1.25f, 2.375f, 2.625f, 0.25f, 4.f, 1.625f, 1.5f, 4.125f, 2.625f, 3.f, 3.25f, 1.875f,
    1.375f, 4.125f, 1.5f, 3.625f, 2.875f, 1.625f, 0.5f, 0.75f, 2.875f, -0.5f, 1.75f, 3.375f, 0.f, 2.875f,
    3.25f, 1.25f, 3.25f, 2.625f, 2.875f, 2.375f, 0.125f, 0.625f, 1.f};
constexpr float kWeight[] = {
    0.75f, 0.5f, 1.f, 1.5f, 0.5f, 0.75f, 0.5f, 1.5f, 0.5f, 0.5f, 1.25f, 1.f, 1.25f, 2.f, 2.f, 1.25f, 1.5f,
    1.75f, 1.25f, 1.5f, 0.75f, 1.5f, 0.75f, 0.75f, 1.75f, 1.5f, 1.f, 0.5f, 0.75f, 1.75f, 1.25f, 2.f, 2.f,
    1.75f, 0.5f, 0.5f, 1.5f, 1.f, 1.75f, 1.f, 0.75f, 0.5f, 1.f, 1.5f, 0.5f, 1.75f, 1.f, 1.f, 1.5f, 2.f,
    1.25f, 1.75f, 1.f, 0.5f, 1.75f, 1.75f, 1.75f, 2.f, 1.25f, 0.75f, 1.5f, 1.5f, 1.f, 1.5f};

constexpr std::size_t kRows = std::size(kX0);

enum class Target { Reg, Reg2, Bin };

struct PeerCase {
  Target target;
  double lambda, alpha, max_delta_step, min_child_weight;
  std::vector<config::Monotone> monotone;
  // XGBoost's root split: feature, split_condition, missing value goes left,
  // gain, left leaf, right leaf.
  std::uint32_t feature;
  float condition;
  bool missing_left;
  double gain, left_leaf, right_leaf;
};

// The root histogram of the peer data under base score 0.5: squared error
// gives (0.5 - y) w and w, logistic (0.5 - y) w and 0.25 w.
struct PeerNode {
  data::GHistIndex index = numeric_index({10, 5, 7}, false);
  std::vector<GradStats> hist = std::vector<GradStats>(22);
  GradStats sums;

  explicit PeerNode(Target target) {
    for (std::size_t r = 0; r < kRows; ++r) {
      const float y = target == Target::Reg ? kYReg[r] : target == Target::Reg2 ? kYReg2[r] : kYBin[r];
      objective::GradPair pair{(0.5f - y) * kWeight[r], target == Target::Bin ? 0.25f * kWeight[r] : kWeight[r]};
      const float x[] = {kX0[r], kX1[r], kX2[r]};
      for (std::uint32_t f = 0; f < 3; ++f) {
        if (!std::isnan(x[f])) hist[index.cuts.ptrs[f] + static_cast<std::uint32_t>(x[f])].add(pair);
      }
      sums.add(pair);
    }
  }
};

NodeSummary root_summary(const GradStats& sums) {
  NodeSummary summary;
  summary.grad = sums.grad;
  summary.hess = sums.hess;
  summary.n_rows = kRows;
  return summary;
}

// Values from xgboost.train({"tree_method": "hist", "max_depth": 1, "eta": 1,
// "base_score": 0.5, "max_bin": 256, ...}, DMatrix(X, y, weight=w), 1) and the
// root of get_dump(dump_format="json", with_stats=True).
TEST(Evaluate, RootSplitMatchesXgboost) {
  using config::Monotone;
  const Monotone N = Monotone::None, I = Monotone::Increasing, D = Monotone::Decreasing;
  const PeerCase cases[] = {
      {Target::Reg2, 1.0, 0.0, 0.0, 1.0, {}, 1, 1.f, true, 65.1443634, 0.400614768, 2.29568529},
      {Target::Reg2, 1.0, 0.0, 0.0, 1.0, {N, I, N}, 1, 1.f, true, 65.1443176, 0.400614768, 2.29568529},
      {Target::Reg, 1.0, 0.0, 0.0, 1.0, {}, 1, 2.f, false, 20.9611206, 1.33967388, 2.60077095},
      {Target::Reg, 0.1, 0.5, 0.0, 0.0, {}, 1, 2.f, false, 22.4226379, 1.37160635, 2.63372874},
      {Target::Reg, 1.0, 0.0, 1.5, 1.0, {}, 1, 1.f, false, 1.05752563, 0.902027011, 1.5},
      {Target::Reg, 2.0, 0.0, 0.0, 1.0, {D, N, N}, 1, 2.f, false, 17.6622925, 1.28385413, 2.55573583},
      {Target::Reg, 2.0, 0.0, 0.0, 1.0, {N, D, I}, 0, 7.f, false, 10.5015564, 1.83027518, 2.88646793},
      {Target::Bin, 1.0, 0.0, 0.0, 3.0, {}, 0, 7.f, false, 23.0004063, -1.18584073, 1.00854707},
      {Target::Bin, 0.5, 0.25, 0.0, 1.0, {}, 0, 7.f, false, 23.2571545, -1.21100914, 1.04587162},
      {Target::Bin, 1.0, 0.0, 0.7, 1.0, {}, 0, 7.f, false, 18.9701653, -0.699999988, 0.699999988},
  };
  const std::vector<std::uint32_t> features{0, 1, 2};
  for (const PeerCase& c : cases) {
    const PeerNode node(c.target);
    config::TrainingParams params;
    params.lambda = c.lambda;
    params.alpha = c.alpha;
    params.min_child_weight = c.min_child_weight;
    if (c.max_delta_step > 0.0) {
      params.max_delta_step = config::MaxDeltaStep{config::MaxDeltaStep::Bound, c.max_delta_step};
    }
    params.monotone_constraints = c.monotone;
    const BuilderConfig config(params);
    const SearchContext context{SearchMode{}, 0.0, &config, nullptr};
    const BestSplit best = evaluate(context, node.index, node.hist, features, nullptr, root_summary(node.sums));

    SCOPED_TRACE(::testing::PrintToString(c.gain));
    EXPECT_EQ(best.feature, c.feature);
    // XGBoost sends values below the condition left; here a bin and all below it.
    const auto condition_bin = node.index.cuts.ptrs[c.feature] + static_cast<std::uint32_t>(c.condition) - 1;
    EXPECT_EQ(best.rule, SplitRule::Numeric(Threshold::Bin(condition_bin)));
    EXPECT_EQ(best.default_left, c.missing_left);
    EXPECT_NEAR(best.gain, c.gain, 1e-5 * c.gain);
    EXPECT_NEAR(best.left_weight, c.left_leaf, 1e-5 * std::fabs(c.left_leaf));
    EXPECT_NEAR(best.right_weight, c.right_leaf, 1e-5 * std::fabs(c.right_leaf));
    // The leaf values of the finished children agree as well.
    EXPECT_NEAR(leaf_weight(config.regularisers, best.left, {}), c.left_leaf, 1e-5 * std::fabs(c.left_leaf));
    EXPECT_NEAR(leaf_weight(config.regularisers, best.right, {}), c.right_leaf, 1e-5 * std::fabs(c.right_leaf));
    EXPECT_EQ(best.left + best.right, node.sums);
  }
}

struct Scene {
  config::TrainingParams params;
  std::optional<BuilderConfig> config;
  data::GHistIndex index;
  std::vector<GradStats> hist;
  std::vector<std::uint32_t> features;
  GradStats sums;

  Scene(const std::vector<std::uint32_t>& bins_per_feature, std::uint64_t seed, bool dense = false)
      : index(numeric_index(bins_per_feature, dense)) {
    params.min_child_weight = 0.5;
    config.emplace(params);
    Rng rng(seed);
    for (std::size_t b = 0; b < index.cuts.values.size(); ++b) hist.push_back(random_bin(rng, 4, 1.0, 1.0));
    for (std::uint32_t f = 0; f < bins_per_feature.size(); ++f) features.push_back(f);
    // Node sums: feature 0's bins plus some missing rows.
    for (std::uint32_t b = index.cuts.ptrs[0]; b < index.cuts.ptrs[1]; ++b) sums += hist[b];
    if (!dense) sums += GradStats{0.75, 1.5};
  }
  void reconfigure() { config.emplace(params); }
  BestSplit run(const ReusePenalties* reuse = nullptr, const InteractionState* interaction = nullptr) const {
    const SearchContext context{SearchMode{}, 0.0, &*config, reuse};
    return evaluate(context, index, hist, features, interaction, root_summary(sums));
  }
};

TEST(Evaluate, NoCandidateGivesTheNoSplitRecord) {
  Scene scene({8, 8, 8}, 1);
  const BestSplit any = scene.run();
  ASSERT_GT(any.gain, 0.0);

  InteractionState empty;
  EXPECT_EQ(scene.run(nullptr, &empty), BestSplit{});
  InteractionState elsewhere;
  elsewhere.allowed = {7, 9};
  EXPECT_EQ(scene.run(nullptr, &elsewhere), BestSplit{});

  // An interaction state keeps only its allowed features.
  InteractionState only_2;
  only_2.allowed = {2};
  EXPECT_EQ(scene.run(nullptr, &only_2).feature, 2u);

  // Every child refused by min_child_weight.
  scene.params.min_child_weight = 1e9;
  scene.reconfigure();
  const BestSplit none = scene.run();
  EXPECT_EQ(none, BestSplit{});
  EXPECT_EQ(none.rule, SplitRule::Numeric(Threshold::MissingOnly()));
  EXPECT_TRUE(none.default_left);
}

TEST(Evaluate, EqualGainsGoToTheSmallerFeature) {
  Scene scene({6, 6, 6, 6, 6, 6, 6, 6}, 2, true);
  // Features 3 and 7 share the best histogram; the others are flat.
  for (std::uint32_t f = 0; f < 8; ++f) {
    for (std::uint32_t b = 0; b < 6; ++b) scene.hist[f * 6 + b] = GradStats{0.0, 1.0};
  }
  for (const std::uint32_t f : {3u, 7u}) {
    for (std::uint32_t b = 0; b < 6; ++b) scene.hist[f * 6 + b] = GradStats{b < 3 ? -2.0 : 2.0, 1.0};
  }
  scene.sums = GradStats{0.0, 6.0};
  EXPECT_EQ(scene.run().feature, 3u);

  // The offer rule alone, in both orders of arrival.
  BestSplit from_7;
  from_7.gain = 4.0;
  from_7.feature = 7;
  EXPECT_TRUE(from_7.accepts(4.0f, 3));
  EXPECT_FALSE(from_7.accepts(3.5f, 3));
  BestSplit from_3;
  from_3.gain = 4.0;
  from_3.feature = 3;
  EXPECT_FALSE(from_3.accepts(4.0f, 7));
  EXPECT_TRUE(from_3.accepts(4.5f, 7));
  EXPECT_FALSE(from_3.accepts(std::numeric_limits<float>::infinity(), 0));
}

TEST(Evaluate, SameSplitForAnyThreadCountAroundTheParallelThreshold) {
  // 16 features of 255 bins = 4,080 bins stay sequential; one more bin goes
  // parallel. Both must match the single-threaded result.
  for (const std::uint32_t last : {255u, 271u}) {
    std::vector<std::uint32_t> bins(15, 255);
    bins.push_back(last);
    Scene scene(bins, 3);
    const BestSplit one = parallel::with_threads(1, [&] { return scene.run(); });
    for (const int threads : {2, 3, 8}) {
      EXPECT_EQ(parallel::with_threads(threads, [&] { return scene.run(); }), one) << threads;
    }
    ASSERT_GT(one.gain, 0.0);
  }
}

// A mostly empty histogram evaluated through marks of its bins (a superset of
// the non-empty ones) gives the split of the full scan, for eligible and
// ineligible scorers, non-finite bins and any pool.
TEST(Evaluate, MarkedBinsGiveTheFullScansSplit) {
  std::vector<std::uint32_t> widths;
  for (std::uint32_t f = 0; f < 40; ++f) widths.push_back(f % 5 == 0 ? 1 + f : 60 + 7 * f);
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Scene scene(widths, seed);
    Rng rng(seed);
    std::vector<std::uint64_t> marks((scene.hist.size() + 63) / 64, 0);
    for (std::size_t b = 0; b < scene.hist.size(); ++b) {
      const bool filled = rng.below(12) == 0;
      if (!filled) scene.hist[b] = rng.below(5) == 0 ? GradStats{-0.0, 0.0} : GradStats{};
      if (filled || rng.below(20) == 0) marks[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    if (seed % 7 == 0) scene.hist[seed * 13] = GradStats{kNaN, 1.0};  // marked or not, a NaN is seen
    if (seed % 7 == 0) marks[seed * 13 / 64] |= std::uint64_t{1} << (seed * 13 % 64);
    scene.sums = GradStats{};
    for (const GradStats& b : scene.hist) scene.sums += b;
    scene.sums += GradStats{0.5, 2.0};
    scene.params.min_child_weight = seed % 3 == 0 ? 0.0 : 0.5;
    scene.params.lambda = seed % 3 == 0 ? 0.0 : 1.0;
    scene.reconfigure();
    const SearchContext context{SearchMode{}, 0.0, &*scene.config, nullptr};
    const NodeSummary summary = root_summary(scene.sums);
    const BestSplit full = evaluate(context, scene.index, scene.hist, scene.features, nullptr, summary);
    for (const int threads : {1, 4}) {
      const BestSplit marked = parallel::with_threads(threads, [&] {
        return evaluate(context, scene.index, scene.hist, scene.features, nullptr, summary, marks);
      });
      ASSERT_EQ(marked, full) << "seed " << seed << " threads " << threads;
    }
  }
}

TEST(Evaluate, FeaturesOfOneBinAndFallbackFeatures) {
  // A numeric feature with one bin is never split; a categorical one can put
  // its category against the missing values.
  config::TrainingParams params;
  params.min_child_weight = 0.0;
  const BuilderConfig config(params);
  const SearchContext context{SearchMode{}, 0.0, &config, nullptr};
  const std::vector<GradStats> hist{{-5.0, 2.0}};
  const std::vector<std::uint32_t> features{0};
  NodeSummary summary = root_summary({0.0, 4.0});
  const auto numeric = cut_index({0, 1}, {0.f}, {0}, false);
  EXPECT_EQ(evaluate(context, numeric, hist, features, nullptr, summary), BestSplit{});
  const auto categorical = cut_index({0, 1}, {3.f}, {1}, false);
  const BestSplit split = evaluate(context, categorical, hist, features, nullptr, summary);
  EXPECT_EQ(split.rule, SplitRule::Categorical({3}));
  EXPECT_FALSE(split.default_left);
  EXPECT_EQ(split.left, (GradStats{-5.0, 2.0}));

  // A NaN in one feature's histogram: that feature is scored candidate by
  // candidate, and a better feature elsewhere still wins.
  Scene scene({6, 6}, 4);
  const BestSplit clean = scene.run();
  const std::uint32_t other = clean.feature == 0 ? 1 : 0;
  scene.hist[other * 6 + 3].grad = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(scene.run(), clean);
  // Only the NaN feature left: its candidates that avoid the NaN bin still
  // count, and no NaN gain is recorded.
  scene.features = {other};
  const BestSplit partial = scene.run();
  EXPECT_EQ(partial.feature, other);
  EXPECT_GT(partial.gain, 0.0);
}

// The split that offering every candidate of every feature one by one, in
// candidate order, gives: what the scans and their merge must return.
BestSplit offer_every_candidate(const data::GHistIndex& index, const BuilderConfig& config,
                                std::span<const GradStats> hist, const std::vector<std::uint32_t>& features,
                                const NodeSummary& summary) {
  const SplitRegularisers& params = config.regularisers;
  BestSplit best;
  for (const std::uint32_t f : features) {
    if (!index.numeric_splittable(f)) continue;
    const SplitScorer scorer{&params, summary.lower, summary.upper,
                             node_gain(params, summary.grad, summary.hess, summary.lower, summary.upper),
                             config.monotone_of(f)};
    const std::size_t first = index.cuts.ptrs[f];
    for_each_candidate(hist.subspan(first, index.cuts.ptrs[f + 1] - first), first, index.dense, summary.grad,
                       summary.hess,
                       [&](const Threshold& threshold, const GradStats& left, const GradStats& right, bool missing) {
                         if (const auto score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess)) {
                           best.offer_numeric(threshold, *score, left, right, f, missing);
                         }
                       });
  }
  return best;
}

// Features of one bin, as sparse binary indicators give (hundreds of them, in
// several batches, between wider features), are scanned together; the split
// is the one of scoring every candidate, whatever the regularisers, ties
// between features, empty bins, a non-finite bin, monotone directions on some
// of them, column subsets and the thread count.
TEST(Evaluate, FeaturesOfOneBinScannedTogetherGiveEveryCandidatesBest) {
  struct Case {
    const char* name;
    double lambda, alpha, min_child_weight;
    int special;  // 0 none, 1 a NaN bin, 2 a huge gradient, 3 monotone features, 4 every other feature
  };
  const Case cases[] = {
      {"plain", 1.0, 0.0, 0.5, 0},       {"no regularisers", 0.0, 0.0, 0.0, 0},
      {"heavy weight", 1.0, 0.0, 5.0, 0}, {"alpha", 1.0, 0.3, 0.5, 0},
      {"NaN bin", 1.0, 0.0, 0.5, 1},     {"huge gradient", 1.0, 0.0, 0.0, 2},
      {"monotone", 1.0, 0.0, 0.5, 3},    {"column subset", 1.0, 0.0, 0.5, 4},
  };
  // Enough bins that four threads scan the candidates in several chunks.
  std::vector<std::uint32_t> widths;
  for (std::uint32_t f = 0; f < 4600; ++f) widths.push_back(f % 97 == 5 ? 9 : 1);
  ASSERT_GE(numeric_index(widths, false).cuts.total_bins(), kParallelScanBins);
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      Scene scene(widths, seed);
      Rng rng(seed * 31 + 7);
      scene.index.lone_bin_with_missing.assign(widths.size(), true);
      scene.index.lone_bin_with_missing[17] = false;  // one value in every row: never split
      for (std::uint32_t f = 0; f < widths.size(); ++f) {
        if (widths[f] != 1) continue;
        GradStats& bin = scene.hist[scene.index.cuts.ptrs[f]];
        const std::uint64_t kind = rng.below(10);
        if (kind == 0) bin = GradStats{};                         // the feature is absent from the node
        if (kind == 1) bin = scene.hist[scene.index.cuts.ptrs[3]];  // ties with feature 3
        if (kind == 2) bin = GradStats{-0.0, 0.0};
      }
      scene.sums = GradStats{3.5, 40.0};
      scene.params.lambda = c.lambda;
      scene.params.alpha = c.alpha;
      scene.params.min_child_weight = c.min_child_weight;
      if (c.special == 1) scene.hist[scene.index.cuts.ptrs[40 + seed]].grad = std::numeric_limits<double>::quiet_NaN();
      if (c.special == 2) scene.hist[scene.index.cuts.ptrs[60 + seed]] = GradStats{1e36, 0.25};
      if (c.special == 3) {
        for (std::uint32_t f = 0; f < 400; f += 3) {
          scene.params.monotone_constraints.push_back(f % 2 == 0 ? config::Monotone::Increasing
                                                                 : config::Monotone::Decreasing);
          scene.params.monotone_constraints.push_back(config::Monotone::None);
          scene.params.monotone_constraints.push_back(config::Monotone::None);
        }
      }
      if (c.special == 4) {
        std::erase_if(scene.features, [](std::uint32_t f) { return f % 2 == 1; });
      }
      scene.reconfigure();
      const BestSplit expected =
          offer_every_candidate(scene.index, *scene.config, scene.hist, scene.features, root_summary(scene.sums));
      for (const int threads : {1, 4}) {
        EXPECT_EQ(parallel::with_threads(threads, [&] { return scene.run(); }), expected)
            << c.name << " seed " << seed << " threads " << threads;
      }
    }
  }
}

// Features of one bin whose gains differ by less than their estimates' error:
// a node whose own gain dwarfs any split's (a large gradient sum) and bins a
// few parts in a million apart, so that the estimates often rank the features
// otherwise than their exact gains do. The batch must score every feature
// that may still be the best: the split is the one of scoring every
// candidate, on one thread and on four.
TEST(Evaluate, FeaturesOfOneBinWithNearlyEqualGains) {
  constexpr std::uint32_t kFeatures = 4200;  // bins enough for a parallel scan
  const std::vector<std::uint32_t> widths(kFeatures, 1);
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Scene scene(widths, seed);
    Rng rng(seed);
    scene.index.lone_bin_with_missing.assign(kFeatures, true);
    scene.params.min_child_weight = 0.0;
    scene.reconfigure();
    scene.sums = GradStats{1000.0 * (1.0 + rng.next_f64()), 10.0};
    const GradStats typical{rng.next_f64() * 2.0 - 1.0, 0.5 + rng.next_f64()};
    for (std::uint32_t f = 0; f < kFeatures; ++f) {
      const double spread = std::ldexp(1.0, -20 - static_cast<int>(rng.below(10)));
      scene.hist[f] = GradStats{typical.grad * (1.0 + spread * (rng.next_f64() * 2.0 - 1.0)),
                                typical.hess * (1.0 + spread * (rng.next_f64() * 2.0 - 1.0))};
    }
    const BestSplit expected =
        offer_every_candidate(scene.index, *scene.config, scene.hist, scene.features, root_summary(scene.sums));
    for (const int threads : {1, 4}) {
      EXPECT_EQ(parallel::with_threads(threads, [&] { return scene.run(); }), expected)
          << "seed " << seed << " threads " << threads;
    }
  }
}

// A reuse record over plain flags; categorical pricing is not needed here.
struct FlagReuse {
  std::vector<std::uint8_t> used, bin_used, nonbin_used;
  ReusePenalties penalties(float feature, float threshold) const {
    return ReusePenalties{used, bin_used, nonbin_used, feature, threshold, nullptr};
  }
};

TEST(Evaluate, ReusePenaltiesSteerNumericSplits) {
  Scene scene({10, 10, 10}, 5);
  const BestSplit free = scene.run();
  ASSERT_GT(free.gain, 0.0);
  FlagReuse flags{std::vector<std::uint8_t>(3), std::vector<std::uint8_t>(30), std::vector<std::uint8_t>(3)};
  const ReusePenalties zero = flags.penalties(0.0f, 0.0f);
  EXPECT_EQ(scene.run(&zero), free);

  // Every feature new: the penalty is paid by all, so the split stays and its
  // gain drops by both penalties.
  const ReusePenalties both = flags.penalties(0.25f, 0.125f);
  const BestSplit charged = scene.run(&both);
  EXPECT_EQ(charged.feature, free.feature);
  EXPECT_EQ(charged.rule, free.rule);
  EXPECT_EQ(static_cast<float>(charged.gain), static_cast<float>(free.gain) - (0.25f + 0.125f));

  // A used feature and threshold elsewhere wins once the others pay more than
  // the difference in gain.
  const std::uint32_t other = free.feature == 0 ? 1 : 0;
  flags.used[other] = 1;
  const ReusePenalties steer = flags.penalties(1e6f, 1e6f);
  const BestSplit steered = scene.run(&steer);
  EXPECT_EQ(steered.feature, other);
  flags.bin_used[steered.rule.threshold().kind == Threshold::Kind::Bin ? steered.rule.threshold().bin : 0] = 1;
  const BestSplit reused = scene.run(&steer);
  EXPECT_EQ(reused.feature, other);
  EXPECT_GT(reused.gain, 0.0);
}

}  // namespace
}  // namespace lorvane::tree::builder
