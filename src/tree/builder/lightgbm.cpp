/*
 * Finds the best split of one node from its histogram, with optional path smoothing and optional
 * random thresholds. `search` fixes the node's scoring and generator, then walks the features in
 * turn, passing a single `BestSplit` through them so that each feature competes with the best
 * found before it. Numeric features reach it through `Candidate::offer_numeric`, while categorical
 * ones compare gains and fill it in directly. The generator is shared state: each draw moves it
 * on, so the feature order has to stay fixed for a result to be repeatable.
 */
#include "tree/builder/lightgbm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "error.h"
#include "rng.h"
#include "text.h"
#include "total_order.h"
#include "tree/regtree.h"

namespace lorvane::tree::builder::lightgbm {

namespace {

// -T(G) / (H + lambda), limited to [-m, m] when m > 0; 64 bits.
double limited_weight(const SplitRegularisers& params, double grad, double hess) {
  const double w = -soft_threshold(grad, params.alpha) / (hess + params.lambda);
  const double m = params.max_delta_step;
  return m > 0.0 ? std::fmin(std::fmax(w, -m), m) : w;
}

// The (unhalved) gain of one side at weight w, from the soft-thresholded sum.
double side_gain(const SplitRegularisers& params, double grad, double hess, double w) {
  const double t = soft_threshold(grad, params.alpha);
  // At the unlimited optimum this equals t * t / (hess + lambda): with t = -4, hess = 3 and lambda
  // = 1 the weight is 1 and the gain is -(4 - 8) = 4. The long form also holds for weights moved
  // off the optimum by a limit, a bound or smoothing.
  return -(((hess + params.lambda) * w) * w + (t + t) * w);
}

bool monotone_refuses(std::int8_t monotone, double left, double right) {
  // The negated comparisons make a NaN weight on either side a refusal too.
  if (monotone > 0) return !(left <= right);
  if (monotone < 0) return !(left >= right);
  return false;
}

// Raised to `lower`, then lowered to `upper` (a NaN weight becomes a bound).
double limit_to(double w, double lower, double upper) { return std::fmin(std::fmax(w, lower), upper); }

}  // namespace

Smoothed Smoothed::for_node(const SplitRegularisers& params, double path_smooth, const NodeSummary& summary) {
  Smoothed s;
  const double n = static_cast<double>(summary.n_rows);
  const double hess = summary.hess;
  s.path_smooth = path_smooth;
  s.n_rows = n;
  s.parent_output = summary.parent_output;
  s.rows_per_hess = n / hess;
  if (hess <= 0.0 || hess < params.min_child_weight) {
    s.parent_gain = 0.0;
  } else {
    const double w = capped_weight(params, summary.grad, hess);
    // The more rows, the weaker the pull: `path_smooth` = 10 and 30 rows give 0.25 of the parent
    // output and 0.75 of the node's own weight.
    const double smoothed = (path_smooth / (path_smooth + n)) * summary.parent_output + (n / (path_smooth + n)) * w;
    s.parent_gain = side_gain(params, summary.grad, hess, smoothed);
  }
  return s;
}

std::optional<SmoothedScore> Smoothed::score(const SplitRegularisers& params, std::int8_t monotone, double left_grad,
                                             double left_hess, double right_grad, double right_hess, double lower,
                                             double upper) const {
  const double c = params.min_child_weight;
  if (!(right_hess >= c && left_hess > 0.0 && right_hess > 0.0 && left_hess >= c)) return std::nullopt;
  LORVANE_ENSURE(!(n_rows < 0.0) && lower <= upper,
                 format("smoothed scoring needs rows >= 0 and lower <= upper, got {} rows, lower {} and upper {}",
                        n_rows, lower, upper));
  // Estimated row counts of the children from their hessian sums.
  const double left_rows = std::fmin(std::fmax(std::round(rows_per_hess * left_hess), 0.0), n_rows);
  const double right_rows = n_rows - left_rows;

  auto smooth = [&](double w, double rows) {
    const double own = rows / (rows + path_smooth);
    const double pulled = path_smooth / (rows + path_smooth);
    return limit_to(w * own + parent_output * pulled, lower, upper);
  };
  const double wl = smooth(capped_weight(params, left_grad, left_hess), left_rows);
  const double wr = smooth(capped_weight(params, right_grad, right_hess), right_rows);
  if (monotone_refuses(monotone, wl, wr)) return std::nullopt;
  const double gain = side_gain(params, left_grad, left_hess, wl) + side_gain(params, right_grad, right_hess, wr);
  return SmoothedScore{gain - parent_gain, wl, wr};
}

void Candidate::offer_numeric(BestSplit& best, const Threshold& threshold, const GradStats& left,
                              const GradStats& right, bool default_left) const {
  std::optional<SplitScore> score;
  if (scoring->smoothed) {
    if (const auto s = scoring->smoothed->score(*params, monotone, left.grad, left.hess, right.grad, right.hess,
                                                lower, upper)) {
      score = SplitScore{to_f32(s->gain), to_f32(s->left_weight), to_f32(s->right_weight)};
    }
  } else {
    const SplitScorer scorer{params, lower, upper, scoring->parent_gain, monotone};
    score = scorer.loss_chg(left.grad, left.hess, right.grad, right.hess);
  }
  if (!score || std::isinf(score->gain)) return;
  best.offer_numeric(threshold, *score, left, right, feature, default_left);
}

namespace {

struct Item {
  std::uint32_t category;
  GradStats sums;
};

// Everything the feature loop reads, fixed for the node.
struct NodeSearch {
  const SplitRegularisers& params;
  const NodeScoring& scoring;
  const NodeSummary& summary;
  const data::GHistIndex& index;
  std::span<const GradStats> hist;
  bool no_monotone;  // no feature of the configuration is monotone
  std::optional<Rng> rng;  // extra trees only
};

void numeric_exhaustive(const NodeSearch& s, const Candidate& candidate, BestSplit& best, std::size_t first,
                        std::size_t end) {
  for_each_candidate(s.hist.subspan(first, end - first), first, s.index.dense, s.summary.grad, s.summary.hess,
                     [&](const Threshold& threshold, const GradStats& left, const GradStats& right, bool missing_left) {
                       candidate.offer_numeric(best, threshold, left, right, missing_left);
                     });
}

// Draws one split bin and offers it with the missing values on the right, then, if the feature has
// any, on the left. Takes `s` as non-const because the draw advances the generator, which must be
// present.
void numeric_random(NodeSearch& s, const Candidate& candidate, BestSplit& best, std::size_t first, std::size_t end) {
  // A single bin has one split to draw, its values against the missing ones.
  if (end - first == 1) {
    numeric_exhaustive(s, candidate, best, first, end);
    return;
  }
  // The split bin is drawn so that both sides hold a bin with positive hessian.
  std::size_t u = end;
  std::size_t v = end;
  for (std::size_t b = first; b < end; ++b) {
    if (s.hist[b].hess > 0.0) {
      if (u == end) u = b;
      v = b;
    }
  }
  if (u == end || u >= v) return;
  // Hessians 0, 2, 0, 3, 0 from bin 10 on give u = 11 and v = 13. The draw is then 0 or 1, so the
  // split is bin 11 or 12 and bin 13 stays above.
  const std::size_t split = u + static_cast<std::size_t>(s.rng->below(v - u));
  GradStats below;
  for (std::size_t b = first; b <= split; ++b) below += s.hist[b];
  GradStats above;
  for (std::size_t b = split + 1; b < end; ++b) above += s.hist[b];
  const GradStats node{s.summary.grad, s.summary.hess};
  candidate.offer_numeric(best, Threshold::Bin(split), below, node - below, false);
  const GradStats binned = below + above;
  // Missing values are in the node sums but in no bin, so subtracting one side's bins from the
  // node puts them on the other side. When the bins already add up to the node, a second offer
  // would only repeat the first.
  if (s.index.dense || (binned.grad == node.grad && binned.hess == node.hess)) return;
  candidate.offer_numeric(best, Threshold::Bin(split), node - above, above, true);
}

// Sorts the categories by gradient ratio and tries prefixes of that order as the left side; the
// right side is what remains of the node. `best` is written only after the sweep, once a prefix
// has won.
void categorical(NodeSearch& s, const Candidate& candidate, BestSplit& best, std::size_t first, std::size_t end) {
  const SplitRegularisers& params = s.params;
  std::vector<Item> items;
  for (std::size_t b = first; b < end; ++b) {
    // A category left out here is never listed, so its sums stay on the right through `node -
    // left`, together with the missing values.
    if (s.hist[b].hess > 0.0) items.push_back({category_id(s.index.cuts.values[b]), s.hist[b]});
  }
  if (items.size() < 2) return;
  std::vector<std::int64_t> keys(items.size());
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Integer keys give the sort a strict order even when a quotient is NaN, and the stable sort
    // leaves equal keys in bin order. With lambda = 1, sums (-2, 3) and (4, 1) give -0.5 and 2, so
    // the first comes first.
    keys[i] = total_order_key(items[i].sums.grad / (items[i].sums.hess + params.lambda));
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  const std::size_t count = items.size();
  std::size_t shortest = 1;
  std::size_t longest = count - 1;
  // Equal bounds leave one length to score, drawn from 1 to count - 1 so that neither side is left
  // without a category.
  if (s.rng) shortest = longest = 1 + static_cast<std::size_t>(s.rng->below(count - 1));

  const GradStats node = candidate.sums;
  const double parent_gain = static_cast<double>(s.scoring.parent_gain);
  const double c = params.min_child_weight;
  double running = best.gain;
  bool taken = false;
  std::size_t taken_length = 0;
  GradStats taken_left;
  GradStats taken_right;
  double taken_wl = 0.0;
  double taken_wr = 0.0;
  double taken_gain = 0.0;

  GradStats left;
  for (std::size_t length = 1; length <= longest; ++length) {
    left += items[order[length - 1]].sums;
    if (length < shortest) continue;
    const GradStats right = node - left;
    double gain;
    double wl = 0.0;
    double wr = 0.0;
    if (s.scoring.smoothed) {
      const auto scored = s.scoring.smoothed->score(params, candidate.monotone, left.grad, left.hess, right.grad,
                                                    right.hess, candidate.lower, candidate.upper);
      if (!scored) continue;
      gain = scored->gain;
      wl = scored->left_weight;
      wr = scored->right_weight;
    } else {
      if (!(left.hess >= c && right.hess >= c)) continue;
      if (s.no_monotone) {
        auto side = [&](const GradStats& sums) {
          if (sums.hess <= 0.0) return 0.0;
          if (params.max_delta_step == 0.0) {
            const double t = soft_threshold(sums.grad, params.alpha);
            return (t * t) / (sums.hess + params.lambda);
          }
          return side_gain(params, sums.grad, sums.hess, limited_weight(params, sums.grad, sums.hess));
        };
        gain = side(left) + side(right) - parent_gain;
      } else {
        auto weight = [&](const GradStats& sums) {
          return sums.hess <= 0.0 ? 0.0 : limited_weight(params, sums.grad, sums.hess);
        };
        // Once some feature of the configuration is monotone, bounds may be in force, so the
        // weights are clipped and the gain is taken at the clipped weights, even for a feature
        // with no direction of its own.
        wl = limit_to(weight(left), candidate.lower, candidate.upper);
        wr = limit_to(weight(right), candidate.lower, candidate.upper);
        if (monotone_refuses(candidate.monotone, wl, wr)) continue;
        auto side = [&](const GradStats& sums, double w) {
          return sums.hess <= 0.0 ? 0.0 : side_gain(params, sums.grad, sums.hess, w);
        };
        gain = side(left, wl) + side(right, wr) - parent_gain;
      }
    }
    // `running` starts from the gain of the best earlier feature, so a prefix has to beat that as
    // well as the prefixes before it; on near ties the shorter prefix stays. The cast refuses a
    // gain that is finite in 64 bits but not in 32, such as 1e39.
    if (gain - running > 1e-6 && std::isfinite(to_f32(gain))) {
      running = gain;
      taken = true;
      taken_length = length;
      taken_left = left;
      taken_right = right;
      taken_wl = wl;
      taken_wr = wr;
      taken_gain = gain;
    }
  }
  if (!taken) return;
  // The categories keep the sweep's order.
  std::vector<std::uint32_t> listed(taken_length);
  for (std::size_t i = 0; i < taken_length; ++i) listed[i] = items[order[i]].category;
  best.rule = SplitRule::Categorical(std::move(listed));
  best.gain = taken_gain;
  best.left = taken_left;
  best.right = taken_right;
  best.left_weight = taken_wl;
  best.right_weight = taken_wr;
  best.feature = candidate.feature;
  best.default_left = false;
  best.sides_swapped = false;
}

}  // namespace

BestSplit search(const SearchContext& context, const data::GHistIndex& index, std::span<const GradStats> hist,
                 std::span<const std::uint32_t> features, const NodeSummary& summary) {
  const BuilderConfig& config = *context.config;
  const SplitRegularisers& params = config.regularisers;

  NodeScoring scoring;
  if (context.path_smooth > 0.0) {
    scoring.smoothed = Smoothed::for_node(params, context.path_smooth, summary);
  } else {
    scoring.parent_gain = node_gain(params, summary.grad, summary.hess, summary.lower, summary.upper);
  }
  NodeSearch s{params,
               scoring,
               summary,
               index,
               hist,
               std::all_of(config.monotone.begin(), config.monotone.end(), [](std::int8_t m) { return m == 0; }),
               std::nullopt};
  if (context.search.kind == SearchMode::Kind::ExtraTrees) {
    // The tree seed and the node index are part of the hash, so a node's draws do not depend on
    // the order in which nodes are evaluated.
    s.rng.emplace(hash_tuple({context.search.extra_seed, summary.tree_seed, summary.node}));
  }

  const auto& cuts = index.cuts;
  BestSplit best;
  for (const std::uint32_t feature : features) {
    const std::size_t first = cuts.ptrs[feature];
    const std::size_t end = cuts.ptrs[feature + 1];
    const bool categorical_feature = cuts.categorical[feature] != 0;
    // Skipped features use up no random draw. A categorical feature with one bin has no second
    // category to put on the other side.
    if (categorical_feature ? end - first < 2 : !index.numeric_splittable(feature)) continue;
    const Candidate candidate{&params,       &scoring, GradStats{summary.grad, summary.hess}, summary.lower,
                              summary.upper, feature,  config.monotone_of(feature)};
    if (categorical_feature) {
      categorical(s, candidate, best, first, end);
    } else if (s.rng) {
      numeric_random(s, candidate, best, first, end);
    } else {
      numeric_exhaustive(s, candidate, best, first, end);
    }
  }
  return best;
}

}  // namespace lorvane::tree::builder::lightgbm
