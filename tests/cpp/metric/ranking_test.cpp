#include "metric/ranking.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "metric/fixture.h"
#include "parallel.h"
#include "rng.h"

namespace lorvane::metric {
namespace {

using namespace testing;

// Three queries of four rows with tie-free scores; the second has no relevant row.
const std::vector<float> kScores = {0.3f, 0.9f, 0.1f, 0.5f, 2.0f, 1.0f, 3.0f, 0.0f, 0.7f, 0.2f, 0.4f, 0.6f};
const std::vector<float> kGraded = {1, 3, 0, 2, 0, 0, 0, 0, 0, 1, 2, 1};
// Query weights 1, 2 and 0.5, repeated over each query's rows.
const std::vector<float> kWeights = {1, 1, 1, 1, 2, 2, 2, 2, 0.5, 0.5, 0.5, 0.5};
const data::GroupInfo kGroups{{0, 4, 8, 12}};

TEST(Ndcg, AgreesWithScikitLearnOnWeightedQueries) {
  // With g = 2^y − 1 per query as a row of a (3, 4) array:
  // ndcg_score(g, s, sample_weight=[1, 2, 0.5]) and the same with k=3;
  // ndcg_score(g, s, k=2) unweighted.
  EXPECT_NEAR(Ndcg("ndcg", std::nullopt).eval_grouped(kScores, kGraded, weights_of(kWeights), &kGroups),
              0.3743005799958635, 1e-15);
  EXPECT_NEAR(Ndcg("ndcg@3", 3).eval_grouped(kScores, kGraded, weights_of(kWeights), &kGroups),
              0.35940678459091363, 1e-15);
  EXPECT_NEAR(Ndcg("ndcg@2", 2).eval_grouped(kScores, kGraded, std::nullopt, &kGroups), 0.3912551142904799, 1e-15);
  // A cutoff beyond the query is the whole query.
  EXPECT_EQ(Ndcg("ndcg@9", 9).eval_grouped(kScores, kGraded, std::nullopt, &kGroups),
            Ndcg("ndcg", std::nullopt).eval_grouped(kScores, kGraded, std::nullopt, &kGroups));
}

TEST(MeanAveragePrecision, AgreesWithScikitLearnOnWeightedQueries) {
  // average_precision_score(y[q] > 0, s[q]) per query, 0 for the query without
  // relevant rows, averaged with weights [1, 2, 0.5].
  EXPECT_NEAR(MeanAveragePrecision("map", std::nullopt).eval_grouped(kScores, kGraded, weights_of(kWeights), &kGroups),
              0.376984126984127, 1e-15);
  // At cutoff 2 the sum is still divided by every relevant row of the query:
  // relevant, not relevant, relevant gives (1/1) / 2.
  EXPECT_DOUBLE_EQ(MeanAveragePrecision("map@2", 2).eval(std::vector<float>{3, 2, 1}, std::vector<float>{1, 0, 1},
                                                         std::nullopt),
                   0.5);
}

TEST(Precision, ScoresTheWeightedShareOfRelevantRowsAtTheCutoff) {
  const std::vector<float> binary = {1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1};
  // The top two per query hold 1, 1 and 2 relevant rows.
  EXPECT_DOUBLE_EQ(Precision("pre@2", 2).eval_grouped(kScores, binary, weights_of(kWeights), &kGroups),
                   (1.0 * 0.5 + 2.0 * 0.5 + 0.5 * 1.0) / 3.5);
  EXPECT_DOUBLE_EQ(Precision("pre", 32).eval_grouped(kScores, binary, std::nullopt, &kGroups), 0.5);
  // Labels within 1e-6 of 0 or 1 only.
  const std::vector<float> scores = {1, 2};
  EXPECT_TRUE(std::isnan(Precision("pre", 32).eval(scores, std::vector<float>{1, 0.5f}, std::nullopt)));
  EXPECT_TRUE(std::isnan(Precision("pre", 32).eval(scores, std::vector<float>{1, kNaNF}, std::nullopt)));
  EXPECT_EQ(Precision("pre", 32).eval(std::vector<float>{1, 2}, std::vector<float>{1, 1.0000001f}, std::nullopt),
            1.0);
}

// Infinite query weights make the mean ∞/∞: that is no perfect score.
TEST(Precision, NaNQuotientStaysNaN) {
  const std::vector<float> weights = {kInfF, kInfF};
  EXPECT_TRUE(std::isnan(Precision("pre", 32).eval(std::vector<float>{2, 1}, std::vector<float>{1, 1}, weights)));
}

TEST(RankingMetrics, SingleRowAndEmptyQueries) {
  const Ndcg ndcg("ndcg", std::nullopt);
  const MeanAveragePrecision map("map", std::nullopt);
  const Precision pre("pre", 32);
  const std::vector<float> one = {0.5f};
  for (const float label : {0.0f, 1.0f}) {
    const std::vector<float> labels = {label};
    EXPECT_EQ(ndcg.eval(one, labels, std::nullopt), label);
    EXPECT_EQ(map.eval(one, labels, std::nullopt), label);
    EXPECT_EQ(pre.eval(one, labels, std::nullopt), label);
  }
  EXPECT_EQ(ndcg.eval({}, {}, std::nullopt), 0.0);
  EXPECT_EQ(pre.eval({}, {}, std::nullopt), 0.0);
}

TEST(RankingMetrics, TiesKeepRowOrder) {
  // Equal scores keep rows 0, 1 in order: the relevant row lands second.
  EXPECT_DOUBLE_EQ(Ndcg("ndcg", std::nullopt).eval(std::vector<float>{0.5f, 0.5f}, std::vector<float>{0, 1},
                                                   std::nullopt),
                   1.0 / std::log2(3.0));
}

TEST(RankingMetrics, QueriesWeighedByTheirFirstRow) {
  const Ndcg ndcg("ndcg", std::nullopt);
  // The first query's first weight is 0: it is left out despite its other rows.
  const std::vector<float> weights = {0, 5, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1};
  const data::GroupInfo two_groups{{0, 4, 12}};
  const std::vector<float> second_scores(kScores.begin() + 4, kScores.end());
  const std::vector<float> second_labels(kGraded.begin() + 4, kGraded.end());
  EXPECT_EQ(ndcg.eval_grouped(kScores, kGraded, weights_of(weights), &two_groups),
            ndcg.eval(second_scores, second_labels, std::nullopt));
  const std::vector<float> zero(12, 0.0f);
  EXPECT_EQ(ndcg.eval_grouped(kScores, kGraded, weights_of(zero), &kGroups), 0.0);
  EXPECT_EQ(Precision("pre", 32).eval_grouped(kScores, zero, weights_of(zero), &kGroups), 0.0);
}

TEST(RankingMetrics, InputsThatDoNotFitScoreNaN) {
  const std::vector<float> three = {1, 0, 1};
  const Ndcg ndcg("ndcg", std::nullopt);
  const MeanAveragePrecision map("map@3", 3);
  const Precision pre("pre", 32);
  for (const RankingMetric* metric : std::initializer_list<const RankingMetric*>{&ndcg, &map, &pre}) {
    EXPECT_TRUE(std::isnan(metric->eval(std::span(three).first(2), three, std::nullopt))) << metric->name();
    EXPECT_TRUE(std::isnan(metric->eval(three, three, weights_of({1, 1})))) << metric->name();
    EXPECT_TRUE(metric->maximize());
    EXPECT_FALSE(metric->supports_label_matrix());
  }
}

TEST(RankingMetrics, EvalInfoPassesTheGroups) {
  data::MetaInfo info = info_of(kGraded, 1, &kWeights);
  info.groups = &kGroups;
  const Ndcg ndcg("ndcg@3", 3);
  EXPECT_EQ(ndcg.eval_info(kScores, info), ndcg.eval_grouped(kScores, kGraded, weights_of(kWeights), &kGroups));
}

TEST(RankingMetrics, ValidateInfoNamesTheMetricByItsDisplayName) {
  data::MetaInfo info;
  EXPECT_NO_THROW(Ndcg("ndcg@5", 5).validate_info(info));
  info.n_rows = 10;
  expect_refused(Ndcg("ndcg@5", 5), info, "labels", "missing; metric `ndcg@5` needs labels");
  expect_refused(Precision("pre", 32), info, "labels", "missing; metric `pre` needs labels");
}

TEST(RankingMetrics, IdealDcg) {
  const std::vector<float> labels = {1, 3, 0, 2};
  EXPECT_DOUBLE_EQ(ideal_dcg(labels, 2), 7.0 + 3.0 / std::log2(3.0));
  EXPECT_EQ(ideal_dcg(labels, 0), 0.0);
  EXPECT_TRUE(std::isnan(ideal_dcg(std::vector<float>{1, kNaNF}, 2)));
}

// Many queries score on the pool; values are folded in query order either way.
TEST(RankingMetrics, ParallelQueriesDoNotChangeTheScore) {
  const std::size_t queries = 700, rows = 10;
  std::vector<float> scores(queries * rows), labels(queries * rows), weights(queries * rows);
  std::vector<std::size_t> sizes(queries, rows);
  Rng rng(11);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    scores[i] = static_cast<float>(rng.next_f64());
    labels[i] = static_cast<float>(rng.next_u64() % 4);
    weights[i] = 0.25f + static_cast<float>((i / rows) % 5);
  }
  const data::GroupInfo groups = data::GroupInfo::from_sizes(sizes);
  const Ndcg ndcg("ndcg@5", 5);
  const MeanAveragePrecision map("map", std::nullopt);
  for (const RankingMetric* metric : std::initializer_list<const RankingMetric*>{&ndcg, &map}) {
    const auto score = [&] { return metric->eval_grouped(scores, labels, weights_of(weights), &groups); };
    EXPECT_EQ(parallel::with_threads(1, score), parallel::with_threads(4, score)) << metric->name();
  }
}

}  // namespace
}  // namespace lorvane::metric
