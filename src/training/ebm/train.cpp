/*
 * Runs an EBM training from checked settings to the finished model. It boosts the main terms,
 * takes gradients at the margins they reach, lets fast_pairs choose pairs from them, boosts those
 * pairs and stores the trees with their term ids. Both modes pass one StageProgress through their
 * stages, so a stop that is still set after the main stage skips pair selection altogether. Term
 * ids are positions in the list of main terms followed by pairs, and the code must keep that
 * order.
 */
#include "training/ebm/train.h"

#include <optional>
#include <utility>
#include <vector>

#include "ebm/info.h"
#include "error.h"
#include "text.h"
#include "training/ebm/boulevard.h"
#include "training/ebm/classic.h"
#include "training/ebm/fast.h"
#include "training/prepare.h"

namespace lorvane::training::ebm {

namespace {

std::vector<StageTerm> pair_terms(const Run& run, const Prepared& prepared, const std::vector<FeaturePair>& pairs,
                                  std::size_t n_features) {
  std::vector<std::vector<std::uint32_t>> terms;
  for (const FeaturePair& pair : pairs) terms.push_back({pair[0], pair[1]});
  // Main terms take ids 0 to n_features - 1, so pairs are numbered from n_features, as train_ebm
  // appends them later. With 4 features the second pair has id 5.
  return stage_terms(run, prepared, terms, static_cast<std::uint32_t>(n_features));
}

void move_bag_trees(std::vector<Bag>& bags, std::vector<TermTree>& out) {
  for (Bag& bag : bags) {
    for (TermTree& entry : bag.trees) out.push_back(std::move(entry));
    // The same bags go through the pair stage and are collected again, so moved-from main trees
    // left here would enter the output a second time.
    bag.trees.clear();
  }
}

}  // namespace

TrainResult train_ebm(Run& run, model::BoostedModel model, RoundReporter reporter) {
  const config::TrainingParams& params = run.params;
  const config::EbmParams* settings = params.booster.ebm();
  LORVANE_ENSURE(settings != nullptr, "EBM training without EBM settings");
  LORVANE_ENSURE(!model.base_score.empty(), "an EBM without a base score");
  const data::DMatrix& dtrain = run.dtrain;

  const Prepared prepared = run.prepare();
  const EvalPlan plan = run.eval_plan();

  const std::size_t n_features = dtrain.n_cols();
  // The zero case is split off so that the unsigned subtraction cannot wrap. Five features allow
  // up to 10 pairs.
  const std::size_t n_pairs = n_features == 0 ? 0 : n_features * (n_features - 1) / 2;
  if (settings->ebm_interactions > n_pairs) {
    throw LorvaneError::invalid_parameter(
        "ebm_interactions",
        format("{} features have {} pairs, got {}", n_features, n_pairs, settings->ebm_interactions));
  }
  const auto interactions = static_cast<std::size_t>(settings->ebm_interactions);
  if (!settings->ebm_boulevard && params.bagging_by_query && run.groups == nullptr) {
    throw LorvaneError::invalid_parameter("bagging_by_query",
                                          "samples whole query groups, but the training data has none");
  }

  std::vector<std::vector<std::uint32_t>> terms;
  for (std::uint32_t f = 0; f < n_features; ++f) terms.push_back({f});
  const std::vector<StageTerm> main_terms = stage_terms(run, prepared, terms, 0);
  const float base32 = model.base_score[0];
  const auto base = static_cast<double>(base32);

  StageProgress progress;
  // Holds the reporter by reference, so the reporter may be moved away only once both stages are
  // over.
  progress.hook = [&reporter](std::size_t round) { return reporter.report_unscored(round); };

  std::vector<TermTree> trees;
  std::vector<FeaturePair> pairs;
  if (settings->ebm_boulevard) {
    auto [main_trees, margins] = boulevard_stage(run, prepared, main_terms, std::vector<double>(dtrain.n_rows(), base),
                                                 0, progress);
    trees = std::move(main_trees);
    if (interactions > 0 && !progress.stopped) {
      // The loss takes 32-bit margins, so it gets a rounded copy; the pair stage carries on from
      // the unrounded doubles.
      const std::vector<float> rounded(margins.begin(), margins.end());
      const std::vector<objective::GradPair> g = gradients(run, rounded, run.num_boost_round);
      pairs = fast_pairs(params, dtrain, prepared, g, interactions);
      const std::vector<StageTerm> pair_stage = pair_terms(run, prepared, pairs, n_features);
      auto [pair_trees, end_margins] = boulevard_stage(run, prepared, pair_stage, std::move(margins), 1, progress);
      for (TermTree& entry : pair_trees) trees.push_back(std::move(entry));
    }
  } else {
    const std::size_t n_bags = static_cast<std::size_t>(settings->ebm_outer_bags);
    std::vector<Bag> bags;
    bags.reserve(n_bags);
    for (std::size_t b = 0; b < n_bags; ++b) bags.push_back(make_bag(run, base32, b));
    std::optional<HoldoutScorer> scorer;
    if (settings->early_stopping && !plan.metrics.empty()) {
      // Borrowed from plan, which lives until the end of the function and so outlasts the scorer.
      // The last metric decides, and a maximized one is negated: 0.8 counts as -0.8, so that
      // smaller is better.
      const metric::Metric* metric = plan.metrics.back().get();
      scorer = HoldoutScorer{metric, metric->maximize() ? -1.0 : 1.0};
    }
    cycle_bags(run, prepared, bags, main_terms, 0, scorer, progress);
    move_bag_trees(bags, trees);
    if (interactions > 0 && !progress.stopped) {
      const std::size_t n = dtrain.n_rows();
      std::vector<float> start(n, base32);
      if (!bags.empty()) {
        const double inverse = 1.0 / static_cast<double>(n_bags);
        for (std::size_t i = 0; i < n; ++i) {
          // Averages the bags' offsets from the base score: base 0.5 with margins 0.7 and 0.9
          // gives offsets 0.2 and 0.4 and a start of 0.8. Negative zero is the exact neutral
          // element of addition, whereas 0.0 would turn a sum of negative zeros positive.
          double sum = -0.0;
          for (const Bag& bag : bags) sum += static_cast<double>(bag.margins[i]) - base;
          start[i] = static_cast<float>(base + inverse * sum);
        }
      }
      const std::vector<objective::GradPair> g = gradients(run, start, run.num_boost_round);
      pairs = fast_pairs(params, dtrain, prepared, g, interactions);
      const std::vector<StageTerm> pair_stage = pair_terms(run, prepared, pairs, n_features);
      // Continues with the bags themselves; the averaged start only serves to choose the pairs.
      cycle_bags(run, prepared, bags, pair_stage, 1, scorer, progress);
      move_bag_trees(bags, trees);
    }
    if (n_bags >= 2) {
      // Every bag adds its own trees, so dividing the leaves by the bag count turns their sum into
      // a mean: 4 bags scale by 0.25.
      const float factor = 1.0f / static_cast<float>(n_bags);
      for (TermTree& entry : trees) entry.tree.scale_leaves(factor);
    }
  }
  for (const FeaturePair& pair : pairs) terms.push_back({pair[0], pair[1]});

  lorvane::ebm::EbmInfo info;
  info.terms = std::move(terms);
  for (TermTree& entry : trees) {
    // Pushed in step with the trees, so the two sequences stay aligned.
    info.tree_terms.push_back(entry.term);
    model.push_tree_weighted(std::move(entry.tree), 1.0f);
  }
  if (settings->ebm_boulevard) {
    info.boulevard = lorvane::ebm::EbmBoulevard{params.eta, params.subsample, params.lambda};
  }
  // Needs the terms, the tree ids and the model's trees all in place, so it comes after the loop
  // and before info is moved.
  info.term_means = info.term_means_on(model.trees(), dtrain);
  model.ebm = std::move(info);
  return std::move(reporter).into_result(std::move(model));
}

}  // namespace lorvane::training::ebm
