/*
 * Boosts several bags of rows independently, each cycling through the stage's terms and adding one
 * small tree at a time to its own margins. A bag is built once with its rows, optional held-out
 * rows and starting margins, then passed through the stages, which append to its tree list. Within
 * a round, every tree goes through gradients, row sampling, growth, shrinkage and margin update,
 * followed by a held-out score when stopping is on. After the last round a scored bag is rolled
 * back to its best point, so its trees and margins still agree.
 */
#include "training/ebm/classic.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "error.h"
#include "parallel.h"
#include "rng.h"
#include "text.h"

namespace lorvane::training::ebm {

namespace {

constexpr std::uint64_t kBagStream = 0xEBBA6;
constexpr std::uint64_t kRoundStream = 0xEB0C7C;

// One SplitMix64 step.
std::uint64_t hash(std::uint64_t x) { return mix64(x + kGamma); }

// Clamps instead of wrapping, because a wrapped stopping limit could be tiny and end a bag far too
// soon.
std::size_t saturating_product(std::uint64_t a, std::size_t b) {
  std::size_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::size_t>::max();
  return out;
}

// The rows a term's tree of one bag grows on: the bag's own list when every
// row is kept, otherwise the sample drawn into `bag.sample`.
std::span<const std::uint32_t> sample_bag_rows(const Run& run, Bag& bag, Rng& rng) {
  const config::TrainingParams& params = run.params;
  std::vector<std::uint32_t>& sample = bag.sample;
  if (params.bagging_by_query) {
    std::vector<bool> keep(bag.group_count, false);
    // Draws once for each group of the dataset, even those with no rows in this bag, so the number
    // of draws does not depend on the bag's contents.
    for (std::size_t g = 0; g < bag.group_count; ++g) keep[g] = rng.next_f64() < *params.bagging_by_query;
    sample = query_sample(bag.rows, bag.groups, keep);
    if (sample.empty() && !bag.rows.empty()) {
      // When no query survives, one bag row is drawn and its whole query kept, so queries with
      // more rows in the bag are more likely to be chosen.
      const std::uint64_t v = rng.below(bag.rows.size());
      keep[bag.groups[v]] = true;
      sample = query_sample(bag.rows, bag.groups, keep);
    }
    return sample;
  }
  // The buffer still holds the previous tree's rows. By-query bagging takes precedence over
  // balanced bagging, which takes precedence over `subsample`.
  sample.clear();
  if (params.balanced_bagging) {
    const double positive = params.balanced_bagging->pos_bagging_fraction;
    const double negative = params.balanced_bagging->neg_bagging_fraction;
    LORVANE_ENSURE(run.labels.size() >= run.dtrain.n_rows(), "balanced bagging needs one label per row");
    for (const std::uint32_t r : bag.rows) {
      const double p = run.labels[r] == 1.0f ? positive : negative;
      if (rng.next_f64() < p) sample.push_back(r);
    }
  } else if (params.subsample >= 1.0) {
    // No draw is made and no row copied; the returned span views the bag's own list.
    return bag.rows;
  } else {
    for (const std::uint32_t r : bag.rows) {
      if (rng.next_f64() < params.subsample) sample.push_back(r);
    }
  }
  // Guarantees at least one row to grow on whenever the bag has any.
  if (sample.empty() && !bag.rows.empty()) sample.push_back(bag.rows[rng.below(bag.rows.size())]);
  return sample;
}

// One round of one bag: a tree per term, in stage order.
void bag_round(const Run& run, const Prepared& prepared, Bag& bag, std::span<const StageTerm> terms, std::size_t stage,
               std::size_t round, const std::optional<HoldoutScorer>& scorer) {
  const config::TrainingParams& params = run.params;
  const data::DMatrix& dtrain = run.dtrain;
  const std::uint64_t q = hash((round * kGamma) ^ bag.index);
  // Round and bag are hashed before the stage is mixed in. Without that, bag 0 would get the same
  // seed in round 1 of stage 0 and round 0 of stage 1, since both reduce to kGamma.
  Rng rng(hash(q ^ (stage * kGamma) ^ params.seed ^ kRoundStream));
  const float eta = static_cast<float>(params.eta);
  for (const StageTerm& term : terms) {
    // Tested before each term, so a bag can stop in the middle of a round.
    if (bag.stopping && bag.stopping->stopped) return;
    // Gradients are taken afresh for every term, because the previous term's tree has already
    // moved the margins.
    gradients_into(run, bag.margins, bag.steps, bag.pairs);
    ++bag.steps;
    const std::span<const std::uint32_t> rows = sample_bag_rows(run, bag, rng);
    if (const PreparedApprox* approx = prepared.approx(); approx != nullptr && approx->const_hess) {
      prepared.fill_approx_cache(params, dtrain, bag.pairs);
    }
    const std::uint64_t seed = rng.next_u64();
    tree::RegTree tree = grow(params, dtrain, prepared, bag.pairs, rows, term, seed);
    // Shrinking comes before the margin update, so the stored tree and the margins carry the same
    // values.
    tree.scale_leaves(eta);
    add_term_outputs(tree, term, dtrain, bag.margins);
    bag.trees.push_back(TermTree{term.id, std::move(tree)});
    if (!scorer || !bag.stopping) continue;

    BagStopping& state = *bag.stopping;
    double x = bag.score(*run.loss, *scorer);
    // Every comparison with NaN is false, so it is turned into the worst possible score.
    if (std::isnan(x)) x = std::numeric_limits<double>::infinity();
    // Lower is better. The strict test means a tie keeps the shorter tree list.
    if (state.best > x) {
      state.best = x;
      state.best_count = bag.trees.size();
      state.best_margins = bag.margins;
    }
    // The tolerance is relative: 0.01 with bests of 0.50 and 0.52 allows 0.005. Until a score has
    // left the window the reference is infinite, so the result may be infinite or NaN and falls
    // back to 0.
    double tolerance = state.tolerance * std::min(std::fabs(state.best_seen), std::fabs(state.best_before_window));
    if (!std::isfinite(tolerance)) tolerance = 0.0;
    state.best_seen = std::min(state.best_seen, x);
    // The oldest score leaves the window and joins the reference that the window has to beat.
    if (state.window.size() >= state.limit && !state.window.empty()) {
      state.best_before_window = std::min(state.best_before_window, state.window.front());
      state.window.pop_front();
    }
    state.window.push_back(x);
    if (state.window.size() >= state.limit) {
      const double window_best = *std::min_element(state.window.begin(), state.window.end());
      // Stops when the window's best fails to beat the earlier best by more than the tolerance.
      // With a limit of 3 and no tolerance, scores 0.50, 0.52, 0.51, 0.53 stop at the fourth: 0.51
      // is not below 0.50.
      if (window_best >= state.best_before_window - tolerance) state.stopped = true;
    }
  }
}

}  // namespace

double Bag::score(const objective::Loss& loss, const HoldoutScorer& scorer) const {
  if (!holdout) return 0.0;
  std::vector<float> predictions(holdout_rows.size());
  // Margins cover held-out rows too, so scoring only gathers them and needs no tree walk.
  for (std::size_t i = 0; i < holdout_rows.size(); ++i) predictions[i] = margins[holdout_rows[i]];
  loss.eval_transform(predictions);
  return scorer.sign * scorer.metric->eval_info(predictions, holdout->info());
}

std::vector<std::uint32_t> query_sample(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> groups,
                                        const std::vector<bool>& keep) {
  std::vector<std::uint32_t> out;
  const std::size_t n = std::min(rows.size(), groups.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (groups[i] < keep.size() && keep[groups[i]]) out.push_back(rows[i]);
  }
  return out;
}

Bag make_bag(const Run& run, float base, std::size_t index) {
  const config::TrainingParams& params = run.params;
  const config::EbmParams& settings = *params.booster.ebm();
  const std::size_t n = run.dtrain.n_rows();
  Bag bag;
  bag.index = index;
  const double fraction = settings.ebm_bag_fraction;
  if (fraction >= 1.0) {
    bag.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) bag.rows[i] = static_cast<std::uint32_t>(i);
  } else {
    Rng rng(hash((index * kGamma) ^ params.seed ^ kBagStream));
    const double expected = static_cast<double>(n) * fraction;
    // Room for the expected count plus a margin for chance: 10000 rows at 0.25 reserve 2500 + 200
    // + 16 = 2716. A larger draw still fits by reallocating.
    bag.rows.reserve(static_cast<std::size_t>(expected + 4.0 * std::sqrt(expected) + 16.0));
    for (std::size_t i = 0; i < n; ++i) {
      if (rng.next_f64() < fraction) bag.rows.push_back(static_cast<std::uint32_t>(i));
    }
    if (bag.rows.empty() && n > 0) bag.rows.push_back(static_cast<std::uint32_t>(rng.below(n)));
  }
  if (settings.early_stopping) {
    std::vector<std::size_t> held;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A merge walk that relies on `bag.rows` being ascending: with 5 rows and a bag of 0, 2, 3,
      // rows 1 and 4 are held out.
      if (next < bag.rows.size() && bag.rows[next] == i) {
        ++next;
        continue;
      }
      held.push_back(i);
    }
    if (held.empty()) {
      throw LorvaneError::invalid_parameter(
          "ebm_early_stopping_rounds",
          format("outer bag {} holds out no rows to stop on; lower `ebm_bag_fraction`", index));
    }
    // Row i of the held-out matrix is training row holdout_rows[i]; `score` depends on the two
    // sharing this order.
    bag.holdout = std::make_unique<data::DMatrix>(run.dtrain.select_rows(held));
    bag.holdout_rows.assign(held.begin(), held.end());
  }
  if (run.groups != nullptr && params.bagging_by_query) {
    const std::vector<std::uint64_t>& offsets = run.groups->offsets;
    // Expands group offsets into one group number per row: offsets 0, 3, 5 give 0, 0, 0, 1, 1.
    std::vector<std::uint32_t> group_of(n, 0);
    for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
      for (std::uint64_t r = offsets[g]; r < std::min<std::uint64_t>(offsets[g + 1], n); ++r) {
        group_of[r] = static_cast<std::uint32_t>(g);
      }
    }
    bag.groups.reserve(bag.rows.size());
    for (const std::uint32_t r : bag.rows) bag.groups.push_back(group_of[r]);
    bag.group_count = run.groups->num_groups();
  }
  bag.margins.assign(n, base);
  return bag;
}

// Runs one stage on all bags and leaves each with its trees appended and `stopping` cleared.
// Without a scorer nothing is rolled back and every tree grown is kept.
void cycle_bags(const Run& run, const Prepared& prepared, std::vector<Bag>& bags, std::span<const StageTerm> terms,
                std::size_t stage, const std::optional<HoldoutScorer>& scorer, StageProgress& progress) {
  const config::TrainingParams& params = run.params;
  const config::EbmParams& settings = *params.booster.ebm();
  for (Bag& bag : bags) {
    bag.stopping.reset();
    if (!scorer) continue;
    BagStopping state;
    // The state before the stage is the first candidate, so a bag that no tree improves is cut
    // back to where it began.
    state.best = bag.score(*run.loss, *scorer);
    state.best_count = bag.trees.size();
    state.best_margins = bag.margins;
    state.best_seen = std::numeric_limits<double>::infinity();
    state.best_before_window = std::numeric_limits<double>::infinity();
    // Scores arrive once per tree, so the patience in rounds is multiplied by the terms: 50 rounds
    // over 8 terms make a window of 400.
    state.limit = saturating_product(settings.early_stopping ? settings.early_stopping->rounds : 0, terms.size());
    state.tolerance = settings.early_stopping ? settings.early_stopping->tolerance : 0.0;
    bag.stopping = std::move(state);
  }
  const bool parallel = params.device == config::Device::Cpu && parallel::max_threads() >= 2 && bags.size() >= 2;
  for (std::size_t r = 0; r < run.num_boost_round; ++r) {
    if (parallel) {
      parallel::for_each_index_to_first_failure(bags.size(), 1, true, [&](std::size_t b) {
        bag_round(run, prepared, bags[b], terms, stage, r, scorer);
      }).rethrow();
    } else {
      for (Bag& bag : bags) bag_round(run, prepared, bag, terms, stage, r, scorer);
    }
    // Called once per round after all bags have finished it, never from inside a bag's task.
    const bool stop = progress.finish_round(r == 0);
    if (stop || bags.empty()) break;
    if (std::all_of(bags.begin(), bags.end(), [](const Bag& bag) { return bag.stopping && bag.stopping->stopped; })) {
      break;
    }
  }
  for (Bag& bag : bags) {
    if (!bag.stopping) continue;
    LORVANE_ENSURE(bag.stopping->best_margins.size() == bag.margins.size(), "bag margins changed length");
    // `best_count` counts from the start of the bag's list, not of the stage. Trees and margins
    // are restored together because a later stage builds on these margins.
    bag.trees.resize(bag.stopping->best_count);
    bag.margins = std::move(bag.stopping->best_margins);
    bag.stopping.reset();
  }
}

}  // namespace lorvane::training::ebm
