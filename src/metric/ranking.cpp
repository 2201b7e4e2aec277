/*
 * Scores rankings query by query and combines the results into one weighted mean. Rows are split
 * into query ranges, each range is sorted by descending score and reduced to a `QueryTerm`, and
 * `fold_groups` adds the terms in query order. `Ndcg` and `MeanAveragePrecision` supply a
 * per-query value to `grouped_average`, while `Precision` does its own checks and weighting on top
 * of the same fold. Calling `eval` without groups treats the whole dataset as one query.
 */
#include "metric/ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "metric/order.h"
#include "objective/query.h"
#include "parallel.h"

namespace lorvane::metric {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What one query adds to the two sums of the mean.
struct QueryTerm {
  // Already multiplied by the query's weight, so the fold only has to add.
  double value_times_weight;
  double weight;
};

// Numerator and denominator of the weighted mean over queries.
struct Fold {
  double total = 0.0;
  double weight = 0.0;
};

// Folds term(q) (absent for a query that is left out) over the queries in query
// order. Large inputs compute the terms on the pool into one slot per query and
// fold afterwards, so both ways give the same bits.
template <class Term>
Fold fold_groups(std::span<const data::GroupRange> ranges, std::size_t n_rows, Term term) {
  Fold fold;
  const auto add = [&fold](const std::optional<QueryTerm>& t) {
    // An absent term touches neither sum, so a skipped query does not pull the mean down.
    if (!t) return;
    fold.total += t->value_times_weight;
    fold.weight += t->weight;
  };
  if (ranges.size() >= 2 && n_rows >= objective::kParallelQueryRows && parallel::max_threads() >= 2) {
    std::vector<std::optional<QueryTerm>> terms(ranges.size());
    // Each call writes only its own slot, so no lock is needed. `term` may run on several threads
    // at once and must not change shared state.
    parallel::for_each_index(ranges.size(), 1, true, [&](std::size_t q) { terms[q] = term(ranges[q]); });
    // Floating-point addition depends on order, so the sums are taken here sequentially and not
    // inside the pool.
    for (const auto& t : terms) add(t);
  } else {
    for (const data::GroupRange& range : ranges) add(term(range));
  }
  return fold;
}

// The weight of a query: its first row's weight, or 1 without weights.
float query_weight(Weights weights, const data::GroupRange& range) {
  // `group_ranges` drops empty groups, so the first row exists. Weights on the other rows of the
  // query are not read.
  return weights ? (*weights)[range.start] : 1.0f;
}

std::size_t effective_cutoff(std::optional<std::size_t> cutoff, std::size_t n) {
  return cutoff ? std::min(*cutoff, n) : n;
}

// The weighted mean of value(query scores, query labels) over the queries whose
// first weight is not 0; 0 when no weight remains.
template <class Value>
double grouped_average(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                       const data::GroupInfo* groups, Value value) {
  if (predictions.size() != labels.size() || (weights && weights->size() != labels.size())) return kNaN;
  const std::vector<data::GroupRange> ranges = group_ranges(labels.size(), groups);
  const Fold fold = fold_groups(ranges, labels.size(), [&](const data::GroupRange& range) -> std::optional<QueryTerm> {
    const double w = query_weight(weights, range);
    // Leaves before the value is computed, because a NaN value times a zero weight would still
    // turn the total into NaN.
    if (w == 0.0) return std::nullopt;
    const double v = value(predictions.subspan(range.start, range.size()), labels.subspan(range.start, range.size()));
    return QueryTerm{v * w, w};
  });
  // Query values 1.0 and 0.5 with weights 1 and 3 give 2.5 / 4 = 0.625.
  return fold.weight > 0.0 ? fold.total / fold.weight : 0.0;
}

// Positions start at 0, and adding 2 makes the first discount 1 / log2(2) = 1 and the third 1 /
// log2(4) = 0.5.
double discount(std::size_t position) { return 1.0 / std::log2(static_cast<double>(position) + 2.0); }

// Labels 0, 1 and 3 gain 0, 1 and 7.
double gain(float label) { return std::exp2(static_cast<double>(label)) - 1.0; }

}  // namespace

// The DCG of the best possible order, where only the first m places need sorting. Labels {1, 3, 0}
// with cutoff 2 sort to 3, 1 and give 7 + 0.631 · 1 = 7.631.
double ideal_dcg(std::span<const float> labels, std::size_t cutoff) {
  const std::size_t m = std::min(cutoff, labels.size());
  std::vector<float> sorted(labels.begin(), labels.end());
  // Widening to 64 bits keeps the total order, so the 32-bit keys sort alike.
  std::partial_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(m), sorted.end(),
                    [](float a, float b) { return total_order_key(a) > total_order_key(b); });
  double dcg = 0.0;
  for (std::size_t i = 0; i < m; ++i) dcg += discount(i) * gain(sorted[i]);
  return dcg;
}

double RankingMetric::eval(std::span<const float> predictions, std::span<const float> labels,
                           Weights weights) const {
  return eval_grouped(predictions, labels, weights, nullptr);
}

double Ndcg::eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                          const data::GroupInfo* groups) const {
  return grouped_average(predictions, labels, weights, groups,
                         [this](std::span<const float> scores, std::span<const float> query_labels) {
                           const std::size_t m = effective_cutoff(cutoff_, scores.size());
                           const double ideal = ideal_dcg(query_labels, m);
                           // A query whose labels are all 0 has no gain to reach. It scores 0,
                           // which avoids 0 / 0, and its weight still counts in the mean.
                           if (ideal <= 0.0) return 0.0;
                           const std::vector<std::size_t> order = argsort_desc(scores);
                           double dcg = 0.0;
                           // Uses the same m, discounts and gains as `ideal_dcg`, so the two are
                           // comparable. If the scores keep labels {1, 3, 0} in that order, cutoff
                           // 2 gives 1 + 0.631 · 7 = 5.416, and 5.416 / 7.631 is about 0.71.
                           for (std::size_t i = 0; i < m; ++i) dcg += discount(i) * gain(query_labels[order[i]]);
                           return dcg / ideal;
                         });
}

double MeanAveragePrecision::eval_grouped(std::span<const float> predictions, std::span<const float> labels,
                                          Weights weights, const data::GroupInfo* groups) const {
  return grouped_average(predictions, labels, weights, groups,
                         [this](std::span<const float> scores, std::span<const float> query_labels) {
                           // Relevance is binary here: grades above 0 count alike, and a NaN label
                           // is not relevant.
                           const auto relevant = [](float label) { return label > 0.0f; };
                           const auto total = std::count_if(query_labels.begin(), query_labels.end(), relevant);
                           if (total == 0) return 0.0;
                           const std::size_t m = effective_cutoff(cutoff_, scores.size());
                           const std::vector<std::size_t> order = argsort_desc(scores);
                           double hits = 0.0;
                           double sum = 0.0;
                           for (std::size_t j = 1; j <= m; ++j) {
                             if (!relevant(query_labels[order[j - 1]])) continue;
                             hits += 1.0;
                             // Adds the precision at each rank that holds a relevant row. Relevant
                             // rows at ranks 1 and 3 add 1/1 and 2/3.
                             sum += hits / static_cast<double>(j);
                           }
                           // Divides by the relevant rows of the whole query, including those past
                           // the cutoff. With relevant rows at ranks 1 and 3 the result is 0.833
                           // without a cutoff, but 0.5 with cutoff 1.
                           return sum / static_cast<double>(total);
                         });
}

Precision::Precision(std::string name, std::size_t cutoff) : RankingMetric(std::move(name)), cutoff_(cutoff) {
  LORVANE_ENSURE(cutoff > 0, "a precision cutoff is positive");
}

double Precision::eval_grouped(std::span<const float> predictions, std::span<const float> labels, Weights weights,
                               const data::GroupInfo* groups) const {
  if (predictions.size() != labels.size() || (weights && weights->size() != labels.size())) return kNaN;
  // Labels must be 0 or 1 within 1e-6. One other value, NaN included, makes the whole score NaN,
  // even if its query has weight 0.
  for (const float label : labels)
    if (!(std::fabs(label) < 1e-6f || std::fabs(label - 1.0f) < 1e-6f)) return kNaN;
  const std::vector<data::GroupRange> ranges = group_ranges(labels.size(), groups);
  const Fold fold = fold_groups(ranges, labels.size(), [&](const data::GroupRange& range) -> std::optional<QueryTerm> {
    const float a = query_weight(weights, range);
    if (a == 0.0f) return std::nullopt;
    const std::span<const float> scores = predictions.subspan(range.start, range.size());
    const std::span<const float> query_labels = labels.subspan(range.start, range.size());
    // At least 1, because the cutoff is positive and ranges are never empty, so the division by m
    // below is defined. A cutoff of 5 on a query of 3 rows divides by 3.
    const std::size_t m = std::min(cutoff_, scores.size());
    const std::vector<std::size_t> order = argsort_desc(scores);
    double hits = 0.0;
    // The weight enters here as a 32-bit product, so the term below must not multiply by it again.
    // Three hits among 4 places at weight 2 sum to 6, and 6 / 4 = 1.5 over weight 2 is a precision
    // of 0.75.
    for (std::size_t i = 0; i < m; ++i) hits += static_cast<double>(query_labels[order[i]] * a);
    return QueryTerm{hits / static_cast<double>(m), static_cast<double>(a)};
  });
  // Written as a negation so that a NaN weight sum also scores 0.
  if (!(fold.weight > 0.0)) return 0.0;
  // A NaN quotient stays NaN: it is not a perfect score.
  const double precision = fold.total / fold.weight;
  // Labels slightly above 1 pass the tolerance check and can lift the mean just past 1, hence the
  // cap.
  return precision > 1.0 ? 1.0 : precision;
}

}  // namespace lorvane::metric
