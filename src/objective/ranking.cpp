#include "objective/ranking.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "error.h"
#include "metric/order.h"
#include "objective/query.h"

namespace lorvane::objective {

namespace {

// 2^t − 1 for the label truncated to t, as the 32-bit integer it is defined as:
// label 31 gives 2^31 − 1, which `1 << 31` in an int would overflow. Labels
// outside the validated 0 to 31 saturate at the ends.
double gain(float label) {
  if (!(label >= 1.0f)) return 0.0;
  if (label >= 31.0f) return 2147483647.0;
  const int t = static_cast<int>(label);
  return static_cast<double>((std::int32_t{1} << t) - 1);
}

// The per-query weighting of one kind: discounts and the inverse ideal DCG for
// NDCG, cumulative relevance along the score order for MAP.
struct MetricCtx {
  std::vector<double> discount;       // NDCG, per position
  double inverse_ideal = 0.0;         // NDCG
  std::vector<double> relevance;      // MAP: C[p]
  std::vector<double> relevance_rank; // MAP: A[p]
};

template <LambdaMart::Kind K>
MetricCtx build_context(std::span<const float> labels, std::span<const std::size_t> order, std::size_t top_k) {
  MetricCtx ctx;
  const std::size_t n = order.size();
  if constexpr (K == LambdaMart::Kind::Ndcg) {
    ctx.discount.resize(n);
    for (std::size_t p = 0; p < n; ++p) ctx.discount[p] = 1.0 / std::log2(static_cast<double>(p) + 2.0);
    const std::vector<std::size_t> ideal = metric::argsort_desc(labels);
    double ideal_dcg = 0.0;
    for (std::size_t k = 0; k < std::min(top_k, n); ++k) ideal_dcg += gain(labels[ideal[k]]) * ctx.discount[k];
    ctx.inverse_ideal = ideal_dcg == 0.0 ? 0.0 : 1.0 / ideal_dcg;
  } else if constexpr (K == LambdaMart::Kind::Map) {
    ctx.relevance.resize(n);
    ctx.relevance_rank.resize(n);
    double cumulative = 0.0;
    double cumulative_rank = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      const double label = static_cast<double>(labels[order[p]]);
      cumulative += label;
      cumulative_rank += label / (static_cast<double>(p) + 1.0);
      ctx.relevance[p] = cumulative;
      ctx.relevance_rank[p] = cumulative_rank;
    }
  }
  return ctx;
}

// The change of the kind's measure when the rows at positions i < j swap; h is
// the preferred row (position ph), l the other (position pl).
template <LambdaMart::Kind K>
double measure_change(const MetricCtx& ctx, std::span<const float> labels, std::size_t i, std::size_t j,
                      std::size_t h, std::size_t pos_h, std::size_t l, std::size_t pos_l, float label_i,
                      float label_j) {
  if constexpr (K == LambdaMart::Kind::Pairwise) {
    return 1.0;
  } else if constexpr (K == LambdaMart::Kind::Ndcg) {
    const double d_h = ctx.discount[pos_h];
    const double d_l = ctx.discount[pos_l];
    const double g_h = gain(labels[h]);
    const double g_l = gain(labels[l]);
    return ((d_l * g_l + d_h * g_h) - (d_l * g_h + d_h * g_l)) * ctx.inverse_ideal;
  } else {
    const std::vector<double>& c = ctx.relevance;
    const std::vector<double>& a = ctx.relevance_rank;
    const double i1 = static_cast<double>(i) + 1.0;
    const double j1 = static_cast<double>(j) + 1.0;
    const double between = a[j - 1] - a[i];
    const double change = label_j > label_i ? c[j] / j1 - (c[i] + 1.0) / i1 - between
                                            : c[i] / i1 - c[j] / j1 + between;
    return change / c.back();
  }
}

template <LambdaMart::Kind K>
void query_gradient(std::span<const float> scores, std::span<const float> labels, std::size_t top_k,
                    float query_weight, float normaliser, std::span<GradPair> out) {
  const std::size_t n = scores.size();
  if (n <= 1) return;
  const std::vector<std::size_t> order = metric::argsort_desc(scores);
  const MetricCtx ctx = build_context<K>(labels, order, top_k);
  const float top = scores[order.front()];
  const float bottom = scores[order.back()];
  const bool spread = !(top == bottom);

  double pair_sum = 0.0;
  const std::size_t upper = std::min(top_k, n);
  for (std::size_t i = 0; i < upper; ++i) {
    const std::size_t a = order[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t b = order[j];
      if (labels[a] == labels[b]) continue;
      // A NaN label makes the upper row the preferred one.
      const bool swap = labels[b] > labels[a];
      const std::size_t h = swap ? b : a;
      const std::size_t l = swap ? a : b;
      const std::size_t pos_h = swap ? j : i;
      const std::size_t pos_l = swap ? i : j;

      const float d = scores[h] - scores[l];
      const float strength = std::exp(std::fmin(-d, 88.7f));
      double lambda = std::fabs(measure_change<K>(ctx, labels, i, j, h, pos_h, l, pos_l, labels[a], labels[b]));
      if (spread) lambda = lambda / (std::fabs(static_cast<double>(d)) + 0.01);
      const double p = static_cast<double>(1.0f / (strength + 1.0f));
      const double rho = std::fmax((1.0 - p) * p, 1e-16);
      const auto pg = static_cast<float>(lambda * (p - 1.0));
      const auto ph = static_cast<float>(rho * lambda * 2.0);
      out[h].grad += pg;
      out[h].hess += ph;
      out[l].grad -= pg;
      out[l].hess += ph;
      pair_sum = pair_sum - 2.0 * static_cast<double>(pg);
    }
  }

  if (pair_sum > 0.0) {
    const auto factor = static_cast<float>(std::log2(1.0 + pair_sum) / pair_sum);
    for (GradPair& cell : out) {
      cell.grad *= factor;
      cell.hess *= factor;
    }
  }
  for (GradPair& cell : out) {
    cell.grad = cell.grad * query_weight * normaliser;
    cell.hess = cell.hess * query_weight * normaliser;
  }
}

template <LambdaMart::Kind K>
void grouped_gradient(std::size_t top_k, std::span<const float> scores, std::span<const float> labels,
                      Weights weights, const data::GroupInfo* groups, std::span<GradPair> out) {
  LORVANE_ENSURE(out.size() == scores.size(), "one gradient pair per score");
  std::fill(out.begin(), out.end(), GradPair{});
  const std::vector<data::GroupRange> ranges = metric::group_ranges(scores.size(), groups);
  for (const data::GroupRange& range : ranges) {
    LORVANE_ENSURE(range.end <= labels.size(), "labels shorter than the query ranges");
    LORVANE_ENSURE(!weights || range.start < weights->size(), "weights shorter than the query ranges");
  }

  // Query weights are their first rows' weights; ν scales the mean query weight to 1.
  const auto query_weight = [&](const data::GroupRange& range) {
    return weights ? (*weights)[range.start] : 1.0f;
  };
  double weight_sum = 0.0;
  for (const data::GroupRange& range : ranges) weight_sum += static_cast<double>(query_weight(range));
  const float normaliser =
      weight_sum == 0.0 ? 0.0f : static_cast<float>(static_cast<double>(ranges.size()) / weight_sum);

  for_each_query(
      std::span<const data::GroupRange>(ranges), out, [] { return 0; },
      [&](int&, std::size_t q, std::size_t start, std::span<GradPair> cells) {
        const data::GroupRange& range = ranges[q];
        query_gradient<K>(scores.subspan(start, cells.size()), labels.subspan(start, cells.size()), top_k,
                          query_weight(range), normaliser, cells);
      });
}

bool ndcg_label(float label) { return label >= 0.0f && label <= 31.0f; }
// NaN passes.
bool non_negative_label(float label) { return !(label < 0.0f); }

}  // namespace

LambdaMart::LambdaMart(std::size_t pair_count, Kind kind) : pair_count_(pair_count), kind_(kind) {
  LORVANE_ENSURE(pair_count >= 1, "LambdaMART needs a pair count of at least 1");
}

std::string LambdaMart::name() const {
  switch (kind_) {
    case Kind::Pairwise:
      return "rank:pairwise";
    case Kind::Ndcg:
      return "rank:ndcg";
    case Kind::Map:
      return "rank:map";
  }
  return "rank:pairwise";
}

void LambdaMart::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                          std::span<GradPair> out) const {
  gradient_grouped(margins, labels, weights, nullptr, out);
}

void LambdaMart::gradient_grouped(std::span<const float> margins, std::span<const float> labels,
                                  Weights weights, const data::GroupInfo* groups,
                                  std::span<GradPair> out) const {
  switch (kind_) {
    case Kind::Pairwise:
      return grouped_gradient<Kind::Pairwise>(pair_count_, margins, labels, weights, groups, out);
    case Kind::Ndcg:
      return grouped_gradient<Kind::Ndcg>(pair_count_, margins, labels, weights, groups, out);
    case Kind::Map:
      return grouped_gradient<Kind::Map>(pair_count_, margins, labels, weights, groups, out);
  }
}

void LambdaMart::validate_info(const data::MetaInfo& info) const {
  validate_query_info(info, kind_ == Kind::Ndcg ? &ndcg_label : &non_negative_label);
}

metric::EvalMetric LambdaMart::default_metric() const {
  const auto metric_kind = kind_ == Kind::Map ? metric::EvalMetric::Kind::Map : metric::EvalMetric::Kind::Ndcg;
  return metric::EvalMetric::ranking(metric_kind, pair_count_);
}

}  // namespace lorvane::objective
