/*
 * Computes ranking gradients one query at a time. The public gradient calls all end in
 * `query_gradients`, which zeroes the output, checks lengths, derives a noise key per query and
 * hands slices of the inputs to `query_gradient`. That function turns scores into softmax
 * probabilities and labels into noisy target shares, then writes the gradients. Labels are not
 * checked on this path, so `validate_info` has to run first.
 */
#include "objective/xendcg.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "error.h"
#include "metric/order.h"
#include "objective/query.h"
#include "rng.h"

namespace lorvane::objective {

namespace {

// "xendcg" in ASCII, read as one big-endian number: the purpose tag of the noise.
constexpr std::uint64_t kNoiseTag = 0x78656E646367ULL;

// Buffers one pool job reuses for every query it runs; each is cleared per query
// and keeps its capacity.
struct QueryScratch {
  std::vector<double> probabilities;  // exponentials, then softmax probabilities
  std::vector<double> complements;    // 1 − p, computed without cancellation for the top row
  std::vector<double> ratios;         // perturbed gains, then the expansion's ratios
};

// Expects `out` zeroed and as long as `scores`. A query of one row returns without writing, since
// its softmax share is 1 whatever its score, and so keeps its zero pair.
void query_gradient(QueryScratch& scratch, std::uint64_t key, std::span<const float> scores,
                    std::span<const float> labels, const float* weights, std::span<GradPair> out) {
  const std::size_t n = scores.size();
  if (n <= 1) return;

  // Subtracting the top score makes the largest exponential exactly 1, so finite scores cannot
  // overflow: 1000 and 999 become 1 and about 0.368, while exp(1000) is already infinite in
  // double.
  double top = -std::numeric_limits<double>::infinity();
  for (float s : scores)
    if (static_cast<double>(s) > top) top = static_cast<double>(s);

  std::vector<double>& p = scratch.probabilities;
  std::vector<double>& c = scratch.complements;
  std::vector<double>& ratio = scratch.ratios;
  p.clear();
  c.clear();
  ratio.clear();
  double total = 0.0;
  for (float s : scores) {
    const double e = std::exp(static_cast<double>(s) - top);
    p.push_back(e);
    total += e;
  }
  // Only a unique top row needs the separate sum. With two or more tied, each holds at most half
  // of the total, so subtracting its share loses little.
  std::size_t top_position = 0;
  std::size_t top_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<double>(scores[i]) == top) {
      if (top_count == 0) top_position = i;
      ++top_count;
    }
  }
  // 1 − p of a single top row is the sum of the other rows' shares: formed
  // directly it would cancel to 0 when that row holds almost everything.
  double others = 0.0;
  if (top_count == 1) {
    for (std::size_t j = 0; j < n; ++j)
      if (j != top_position) others += p[j];
  }
  // Must run before `p` is divided by `total`: both forms of the complement read the raw
  // exponentials.
  for (std::size_t i = 0; i < n; ++i)
    c.push_back(top_count == 1 && i == top_position ? others / total : (total - p[i]) / total);
  for (double& value : p) value /= total;

  // Perturbed gains in (2^y − 1, 2^y].
  double gain_sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // The shift keeps 24 random bits, which a float holds exactly, so the perturbation lies in
    // (−1, 0]. For example, label 2 with u = 2^23 gives 4 − 0.5 = 3.5.
    const std::uint64_t u = splitmix_at(key, k + 1) >> 40;
    const float perturbation = static_cast<float>(u) * -0x1p-24f;
    const double g = std::exp2(static_cast<double>(labels[k])) + static_cast<double>(perturbation);
    ratio.push_back(g);
    gain_sum += g;
  }
  // Labels of 0 or more give gains of at least 2^-24, about 6e-8, so the floor matters only for
  // other labels.
  const double inverse_gain = 1.0 / std::fmax(gain_sum, 1e-15);

  // Tested before anything is divided by `c`. Scores 20 and 0 leave the top row a complement near
  // 2e-9, below 2^-23 (about 1.2e-7); scores 10 and 0 leave about 4.5e-5 and take the full
  // expansion.
  const bool dominated = std::any_of(c.begin(), c.end(), [](double v) { return v < 0x1p-23; });
  if (dominated) {
    // One row holds almost all the probability: the expansion's ratios would
    // blow up, so only its first-order term is used.
    for (std::size_t i = 0; i < n; ++i) {
      GradPair cell{static_cast<float>(p[i] - ratio[i] * inverse_gain), static_cast<float>(p[i] * c[i])};
      if (weights != nullptr) cell = {cell.grad * weights[i], cell.hess * weights[i]};
      out[i] = cell;
    }
    return;
  }

  // Three passes, each needing the finished sum of the one before. `ratio` is reused: its gain is
  // read, then overwritten by term / complement. With p = 0.5, 0.5 and gains 3, 1, the first terms
  // are −0.25, 0.25, the second 0.25, −0.25 and the third −0.25, 0.25, so the gradients end at
  // −0.25, 0.25.
  double first_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = p[i] - ratio[i] * inverse_gain;
    out[i].grad = static_cast<float>(a);
    ratio[i] = a / c[i];
    first_sum += ratio[i];
  }
  double second_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtracting the row's own ratio leaves the sum over the other rows.
    const double b = (first_sum - ratio[i]) * p[i];
    out[i].grad = static_cast<float>(b) + out[i].grad;
    ratio[i] = b / c[i];
    second_sum += ratio[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double d = (second_sum - ratio[i]) * p[i];
    out[i].grad = static_cast<float>(d) + out[i].grad;
    out[i].hess = static_cast<float>(p[i] * c[i]);
    if (weights != nullptr) {
      out[i].grad *= weights[i];
      out[i].hess *= weights[i];
    }
  }
}

// Whole numbers from 0 to 31; NaN fails.
bool gain_label(float label) { return label >= 0.0f && label <= 31.0f && label == std::trunc(label); }

}  // namespace

void Xendcg::query_gradients(std::span<const float> scores, std::span<const float> labels, Weights weights,
                             const data::GroupInfo* groups, std::span<GradPair> out,
                             std::size_t iteration) const {
  LORVANE_ENSURE(out.size() == scores.size(), "one gradient pair per score");
  // Needed because single-row queries are never written.
  std::fill(out.begin(), out.end(), GradPair{});
  const std::vector<data::GroupRange> ranges = metric::group_ranges(scores.size(), groups);
  if (!ranges.empty()) {
    LORVANE_ENSURE(ranges.back().end <= labels.size(), "labels shorter than the query ranges");
    LORVANE_ENSURE(!weights || ranges.back().end <= weights->size(), "weights shorter than the query ranges");
  }
  for_each_query(
      std::span<const data::GroupRange>(ranges), out, [] { return QueryScratch{}; },
      [&](QueryScratch& scratch, std::size_t q, std::size_t start, std::span<GradPair> cells) {
        const std::uint64_t key = hash_tuple({seed_, kNoiseTag, static_cast<std::uint64_t>(iteration), q});
        query_gradient(scratch, key, scores.subspan(start, cells.size()), labels.subspan(start, cells.size()),
                       weights ? weights->data() + start : nullptr, cells);
      });
}

void Xendcg::gradient(std::span<const float> margins, std::span<const float> labels, Weights weights,
                      std::span<GradPair> out) const {
  query_gradients(margins, labels, weights, nullptr, out, 0);
}

void Xendcg::gradient_grouped(std::span<const float> margins, std::span<const float> labels, Weights weights,
                              const data::GroupInfo* groups, std::span<GradPair> out) const {
  query_gradients(margins, labels, weights, groups, out, 0);
}

// With no round given, round 0 is used, so repeated calls draw the same perturbation.
void Xendcg::gradient_info(std::span<const float> margins, const data::MetaInfo& info,
                           std::span<GradPair> out) const {
  gradient_info_at(margins, info, out, 0);
}

void Xendcg::gradient_info_at(std::span<const float> margins, const data::MetaInfo& info,
                              std::span<GradPair> out, std::size_t iteration) const {
  // Missing labels become an empty span, which the length check in `query_gradients` rejects as
  // soon as a range has rows.
  query_gradients(margins, info.labels.value_or(std::span<const float>()), info.weights, info.groups, out,
                  iteration);
}

void Xendcg::validate_info(const data::MetaInfo& info) const { validate_query_info(info, &gain_label); }

metric::EvalMetric Xendcg::default_metric() const {
  return metric::EvalMetric::ranking(metric::EvalMetric::Kind::Ndcg, std::nullopt);
}

}  // namespace lorvane::objective
