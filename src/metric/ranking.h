// Ranking metrics: "ndcg", "map" and "pre", each optionally with an `@k` cutoff.
//
// Life cycle: `EvalMetric::build` creates them with their display name and
// cutoff; the engine scores every evaluation set with `eval_info` each round,
// which hands the query groups to `eval_grouped`. Inside each query the rows are
// ordered by descending prediction (`argsort_desc`, ties in row order), scored
// at the first m = min(cutoff, query size) positions, and the query scores are
// averaged with the weight of each query's first row. Large inputs score their
// queries on the pool; the query values are folded in query order, so the
// result never depends on the thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "metric/metric.h"

namespace lorvane::metric {

// The ideal DCG of one query at the first `cutoff` positions: its labels sorted
// descending (IEEE total order), gains 2^label − 1, discounts 1 / log2(i + 2).
double ideal_dcg(std::span<const float> labels, std::size_t cutoff);

// What the three share: a stored display name, no label matrices, and `eval`
// scoring all rows as one query.
class RankingMetric : public Metric {
 public:
  explicit RankingMetric(std::string name) : name_(std::move(name)) {}

  std::string name() const override { return name_; }
  bool maximize() const override { return true; }
  double eval(std::span<const float> predictions, std::span<const float> labels, Weights weights) const override;
  bool supports_label_matrix() const override { return false; }

 private:
  std::string name_;
};

// Normalised DCG; a query without positive gain scores 0 and still counts.
class Ndcg final : public RankingMetric {
 public:
  Ndcg(std::string name, std::optional<std::size_t> cutoff) : RankingMetric(std::move(name)), cutoff_(cutoff) {}
  std::optional<std::size_t> cutoff() const { return cutoff_; }
  double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override;

 private:
  std::optional<std::size_t> cutoff_;
};

// Average precision with labels above 0 relevant, divided by the relevant count
// of the whole query (not only of the first m positions).
class MeanAveragePrecision final : public RankingMetric {
 public:
  MeanAveragePrecision(std::string name, std::optional<std::size_t> cutoff)
      : RankingMetric(std::move(name)), cutoff_(cutoff) {}
  std::optional<std::size_t> cutoff() const { return cutoff_; }
  double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override;

 private:
  std::optional<std::size_t> cutoff_;
};

// Precision at m; labels must be 0 or 1 (within 1e-6), anything else scores NaN.
class Precision final : public RankingMetric {
 public:
  // `cutoff` is at least 1.
  Precision(std::string name, std::size_t cutoff);
  std::size_t cutoff() const { return cutoff_; }
  double eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                      const data::GroupInfo* groups) const override;

 private:
  std::size_t cutoff_;
};

}  // namespace lorvane::metric
