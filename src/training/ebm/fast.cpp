/*
 * Ranks feature pairs by scoring binned columns. fast_pairs takes the run's bin index or builds
 * one, copies out a column of local bins per feature, and rewrites some of these columns so that
 * thresholds on bin order give useful splits. Only then does it hand them to pair_score in
 * parallel, since the tasks share the columns and bin counts as read-only data. Each task has its
 * own histogram and writes only the score slots of its chunk.
 */
#include "training/ebm/fast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>

#include "data/ghist.h"
#include "parallel.h"

namespace lorvane::training::ebm {

namespace {

// An unsigned key whose ascending order is the IEEE total order of doubles.
std::uint64_t total_order_key(double value) {
  // A set sign bit marks a negative value, whose pattern grows with its magnitude, so all bits are
  // flipped; otherwise only the sign bit is set, which lifts the key above every negative one.
  // Keys thus order -1.0, -0.0, 0.0, 1.0, and a NaN gets a definite place instead of breaking a
  // sort's ordering.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// g² / (h + λ), or 0 where the denominator is not positive. With valid
// hessians and λ large enough, no denominator is ever non-positive, so this
// one form serves the guarded and the unguarded case alike.
double gain_term(double g, double h, double lambda) {
  const double denominator = h + lambda;
  // The comparison is also false for a NaN denominator, which therefore yields 0 too.
  return denominator > 0.0 ? g * g / denominator : 0.0;
}

}  // namespace

void order_categories(std::vector<std::uint32_t>& column, std::size_t n_bins,
                      std::span<const objective::GradPair> pairs, double lambda) {
  std::vector<double> g(n_bins, 0.0), h(n_bins, 0.0);
  const std::size_t n = std::min(pairs.size(), column.size());
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t b = column[r];
    if (b == kMissingBin || b >= n_bins) continue;
    g[b] += static_cast<double>(pairs[r].grad);
    h[b] += static_cast<double>(pairs[r].hess);
  }
  std::vector<std::uint64_t> keys(n_bins);
  // A bin no row falls in has sums of 0 and so ratio 0.0, even with lambda 0, which places it
  // between the negative and the positive ratios.
  for (std::size_t b = 0; b < n_bins; ++b) keys[b] = total_order_key(h[b] + lambda > 0.0 ? g[b] / (h[b] + lambda) : 0.0);
  std::vector<std::uint32_t> order(n_bins);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return keys[x] < keys[y]; });
  std::vector<std::uint32_t> rank(n_bins);
  // Inverts the sorted order: ratios 0.5, -1.0, 0.2 for bins 0 to 2 give order 1, 2, 0 and rank 2,
  // 0, 1, so a row in bin 0 moves to bin 2.
  for (std::size_t position = 0; position < n_bins; ++position) rank[order[position]] = static_cast<std::uint32_t>(position);
  for (std::uint32_t& b : column) {
    if (b != kMissingBin && b < n_bins) b = rank[b];
  }
}

double pair_score(std::span<const std::uint32_t> column_i, std::size_t n_i, std::span<const std::uint32_t> column_j,
                  std::size_t n_j, std::span<const objective::GradPair> pairs, double lambda,
                  std::vector<double>& histogram) {
  // Row 0 and column 0 stay zero as a border, so bins (a, b) land in cell (a + 1, b + 1) and the
  // prefix sums need no edge case. Gradient and hessian sit side by side: n_i = 3 and n_j = 2 take
  // 4 * 3 * 2 = 24 doubles.
  const std::size_t stride = n_j + 1;
  histogram.assign((n_i + 1) * stride * 2, 0.0);
  const std::size_t n = std::min({pairs.size(), column_i.size(), column_j.size()});
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t a = column_i[r];
    const std::uint32_t b = column_j[r];
    // A row missing either feature is left out of the parent as well as the quadrants, so both
    // sides of the gain cover the same rows. Present bins must be below n_i and n_j, as they index
    // the buffer directly.
    if (a == kMissingBin || b == kMissingBin) continue;
    double* cell = histogram.data() + ((a + 1) * stride + b + 1) * 2;
    cell[0] += static_cast<double>(pairs[r].grad);
    cell[1] += static_cast<double>(pairs[r].hess);
  }
  // Prefix sums in place: each row becomes the row above plus its running sum.
  for (std::size_t a = 1; a <= n_i; ++a) {
    double running_g = 0.0, running_h = 0.0;
    for (std::size_t b = 1; b <= n_j; ++b) {
      double* cell = histogram.data() + (a * stride + b) * 2;
      const double* above = histogram.data() + ((a - 1) * stride + b) * 2;
      running_g += cell[0];
      running_h += cell[1];
      cell[0] = above[0] + running_g;
      cell[1] = above[1] + running_h;
    }
  }
  auto at = [&](std::size_t a, std::size_t b) { return histogram.data() + (a * stride + b) * 2; };
  const double total_g = at(n_i, n_j)[0];
  const double total_h = at(n_i, n_j)[1];
  const double parent = gain_term(total_g, total_h, lambda);
  if (n_i < 2 || n_j < 2) return 0.0;
  // Starting from the parent's gain gives a pair whose splits all fall short a score of 0, not a
  // negative one.
  double best = parent;
  for (std::size_t a = 1; a < n_i; ++a) {
    const double* l = at(a, n_j);
    for (std::size_t b = 1; b < n_j; ++b) {
      const double* c = at(n_i, b);
      const double* q = at(a, b);
      // l sums the rows below a in the first feature, c those below b in the second, and q those
      // below both. The last quadrant adds q back because l and c both contain it: total 10, l 4,
      // c 5 and q 1 give quadrants 1, 3, 4 and 2.
      const double value = gain_term(q[0], q[1], lambda) + gain_term(l[0] - q[0], l[1] - q[1], lambda) +
                           gain_term(c[0] - q[0], c[1] - q[1], lambda) +
                           gain_term(total_g - l[0] - c[0] + q[0], total_h - l[1] - c[1] + q[1], lambda);
      if (value > best) best = value;  // NaN never wins
    }
  }
  return best - parent;
}

std::vector<FeaturePair> fast_pairs(const config::TrainingParams& params, const data::DMatrix& dtrain,
                                    const Prepared& prepared, std::span<const objective::GradPair> pairs,
                                    std::size_t k) {
  if (k == 0) return {};
  // Keeps an index built here alive for the whole call, since index merely points at it.
  std::optional<data::GHistIndex> own;
  const data::GHistIndex* index = nullptr;
  if (const PreparedHist* hist = prepared.hist()) {
    index = &hist->index;
  } else {
    own.emplace(data::GHistIndex::from_dmatrix(
        dtrain, data::HistCuts::from_dmatrix(dtrain, static_cast<std::size_t>(params.max_bin))));
    index = &*own;
  }
  const data::HistCuts& cuts = index->cuts;
  const double lambda = params.lambda;
  std::vector<std::vector<std::uint32_t>> columns = index->feature_columns();
  const std::size_t n_features = columns.size();
  std::vector<std::size_t> n_bins(n_features);
  for (std::size_t f = 0; f < n_features; ++f) n_bins[f] = cuts.ptrs[f + 1] - cuts.ptrs[f];
  for (std::size_t f = 0; f < n_features; ++f) {
    if (f < cuts.categorical.size() && cuts.categorical[f] != 0) order_categories(columns[f], n_bins[f], pairs, lambda);
  }
  // A single-bin feature that some rows lack splits its rows from those: its
  // missing cells become a second bin, so that the pair sees that split.
  for (std::size_t f = 0; f < n_features; ++f) {
    if (n_bins[f] != 1 || f >= index->lone_bin_with_missing.size() || !index->lone_bin_with_missing[f]) continue;
    // Missing cells no longer carry the marker, so pair_score skips no row on this feature's
    // account.
    for (std::uint32_t& bin : columns[f]) bin = bin == kMissingBin ? 1 : 0;
    n_bins[f] = 2;
  }

  std::vector<FeaturePair> candidates;
  candidates.reserve(n_features * (n_features - (n_features > 0 ? 1 : 0)) / 2);
  for (std::uint32_t i = 0; i < n_features; ++i) {
    for (std::uint32_t j = i + 1; j < n_features; ++j) candidates.push_back({i, j});
  }
  std::vector<double> scores(candidates.size());
  constexpr std::size_t kPairsPerTask = 4;
  parallel::for_chunks(candidates.size(), kPairsPerTask, true, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::vector<double> histogram;
    for (std::size_t p = begin; p < end; ++p) {
      const auto [i, j] = candidates[p];
      scores[p] = pair_score(columns[i], n_bins[i], columns[j], n_bins[j], pairs, lambda, histogram);
    }
  });
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal scores keep the enumeration order, so the pair with the lower first feature, then the
  // lower second, wins a tie.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return total_order_key(scores[x]) > total_order_key(scores[y]);
  });
  std::vector<FeaturePair> out;
  for (std::size_t p = 0; p < std::min(k, order.size()); ++p) out.push_back(candidates[order[p]]);
  return out;
}

}  // namespace lorvane::training::ebm
