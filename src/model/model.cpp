/*
 * Keeps a boosted model's trees in step with the layouts derived from them, and converts between
 * boosting iterations and tree positions. `trees_per_iteration` reads the grouping from the first
 * tree, and the round counts, range checks and prefix copies build on it. A caller's range goes
 * through `resolve_iterations` to a half-open iteration range, which `tree_range` turns into tree
 * positions. A member that changes an existing model's trees must reset both cached layouts.
 * `with_trees` and `shrunk_prefix` copy the header field by field, so a new header field needs a
 * decision in both.
 */
#include "model/model.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "error.h"
#include "text.h"

namespace lorvane::model {

// --- Derived layouts -----------------------------------------------------------

std::shared_ptr<const tree::CompactForest> BoostedModel::compact_forest() const {
  return compact_.get_or_build([&] {
    tree::CompactForest::check_limits(trees_);
    return tree::CompactForest::build(trees_);
  });
}

// --- Trees ---------------------------------------------------------------------

std::span<tree::RegTree> BoostedModel::trees_mut() {
  // The layouts are dropped before the span is handed out, not after the caller's writes. Finish
  // writing before asking for a layout: one built in between stays cached with the older values.
  compact_.reset();
  shap_trees_.reset();
  return trees_;
}

void BoostedModel::set_trees(std::vector<tree::RegTree> trees) {
  trees_ = std::move(trees);
  compact_.reset();
  shap_trees_.reset();
}

void BoostedModel::push_tree_weighted(tree::RegTree tree, float weight) {
  tree_weights.materialize(trees_.size());
  if (tree_weights.values) {
    tree_weights.values->push_back(weight);
  } else {
    // Reached when `materialize` left no vector. This is the (count, value) constructor: one
    // element equal to `weight`, not two elements.
    tree_weights.values.emplace(1, weight);
  }
  trees_.push_back(std::move(tree));
  compact_.reset();
  shap_trees_.reset();
}

BoostedModel BoostedModel::with_trees(std::vector<tree::RegTree> trees) const {
  BoostedModel out(objective);
  out.base_score = base_score;
  out.max_delta_step = max_delta_step;
  out.num_class = num_class;
  out.n_outputs = n_outputs;
  out.n_targets = n_targets;
  out.n_features = n_features;
  out.num_parallel_tree = num_parallel_tree;
  out.trees_ = std::move(trees);
  return out;
}

// --- Iterations ----------------------------------------------------------------

std::size_t BoostedModel::trees_per_iteration() const {
  // The first tree speaks for the whole model. With 2 parallel trees and 3 outputs, an iteration
  // has 2 trees if the leaves hold vectors and 6 if they are scalar; a model without trees uses
  // the scalar rule.
  if (!trees_.empty() && trees_.front().size_leaf_vector > 1) return num_parallel_tree;
  // Wraps only for a layout that validation refuses; the callers that divide by
  // it check for zero.
  return num_parallel_tree * n_outputs;
}

std::size_t BoostedModel::num_boost_rounds() const {
  const std::size_t per_iteration = trees_per_iteration();
  LORVANE_ENSURE(per_iteration > 0, "a model whose iterations hold no trees");
  // A trailing incomplete iteration is not counted: 7 trees at 3 per iteration give 2 rounds.
  return trees_.size() / per_iteration;
}

std::size_t BoostedModel::effective_num_trees() const {
  if (!best_iteration) return trees_.size();
  const std::size_t per_iteration = trees_per_iteration();
  // (best + 1) × m, saturating: a product past the tree count selects them all.
  const std::size_t iterations = *best_iteration == std::numeric_limits<std::size_t>::max()
                                     ? *best_iteration
                                     : *best_iteration + 1;
  // Dividing keeps the test from overflowing. With 10 trees at 3 per iteration, best iteration 2
  // gives 3 iterations and 9 trees; best iteration 3 gives 4, past 10 / 3 = 3, so all 10 count.
  if (per_iteration != 0 && iterations > trees_.size() / per_iteration) return trees_.size();
  return std::min(trees_.size(), iterations * per_iteration);
}

bool BoostedModel::has_non_unit_tree_weights() const {
  if (trees_.empty() || !tree_weights.values) return false;
  const std::vector<float>& weights = *tree_weights.values;
  LORVANE_ENSURE(weights.size() >= trees_.size(), "fewer tree weights than trees");
  return std::any_of(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(trees_.size()),
                     [](float w) { return !(w == 1.0f); });
}

void BoostedModel::check_iteration_size(std::size_t n_outputs, std::size_t num_parallel_tree) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(n_outputs, num_parallel_tree, &product)) {
    throw LorvaneError::invalid_parameter(
        "num_parallel_tree",
        format("{} parallel trees for {} outputs overflow the trees per iteration", num_parallel_tree, n_outputs));
  }
}

IndexRange BoostedModel::resolve_iterations(const Iterations& iterations, std::string_view what) const {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  IterationBound start = iterations.start;
  IterationBound end = iterations.end;
  if (iterations.is_default) {
    start = IterationBound::unbounded();
    // Up to and including the best iteration; written as an included bound so
    // that an impossible best iteration of SIZE_MAX is refused, not wrapped.
    end = best_iteration ? IterationBound::included(*best_iteration) : IterationBound::unbounded();
  }
  // A linear model accepts a range that starts at zero, written or implied, and has no upper
  // bound; it gets the empty range back.
  if (linear) {
    const bool start_at_zero = start.kind == IterationBound::Kind::Unbounded ||
                               (start.kind == IterationBound::Kind::Included && start.n == 0);
    if (!start_at_zero || end.kind != IterationBound::Kind::Unbounded) {
      throw LorvaneError::incompatible_model(what,
                                             "gblinear models have no boosting iterations to select; pass `..`");
    }
    return {0, 0};
  }
  const std::size_t n = num_boost_rounds();
  // Both bounds become half-open: excluded 1 to included 4 gives 2..5.
  std::size_t first = 0;
  switch (start.kind) {
    case IterationBound::Kind::Included:
      first = start.n;
      break;
    case IterationBound::Kind::Excluded:
      if (start.n == kMax) throw LorvaneError::invalid_parameter(what, "range bound overflows");
      first = start.n + 1;
      break;
    case IterationBound::Kind::Unbounded:
      break;
  }
  std::size_t last = n;
  switch (end.kind) {
    case IterationBound::Kind::Included:
      // Adding 1 would wrap to 0, and with a start of 0 the result would pass as an empty range.
      if (end.n == kMax) throw LorvaneError::invalid_parameter(what, "range bound overflows");
      last = end.n + 1;
      break;
    case IterationBound::Kind::Excluded:
      last = end.n;
      break;
    case IterationBound::Kind::Unbounded:
      break;
  }
  // A start past the model with no upper bound reaches the second check: from 7 with 6 iterations
  // is 7..6, reported as inverted. Afterwards first <= last <= n.
  if (last > n) {
    throw LorvaneError::incompatible_model(
        what, format("{}..{} is out of range for a model with {} iterations", first, last, n));
  }
  if (first > last) throw LorvaneError::invalid_parameter(what, format("{}..{} is an inverted range", first, last));
  return {first, last};
}

IndexRange BoostedModel::tree_range(IndexRange iterations) const {
  const std::size_t per_iteration = trees_per_iteration();
  // An end within the full rounds keeps both products within the tree count, so they cannot wrap.
  // At 6 trees per iteration, iterations 2..5 are trees 12..30.
  LORVANE_ENSURE(iterations.begin <= iterations.end && iterations.end <= num_boost_rounds(),
                 "iteration range past the model");
  return {iterations.begin * per_iteration, iterations.end * per_iteration};
}

// --- Shrinkage -----------------------------------------------------------------

BoostedModel BoostedModel::shrunk_prefix(const BoostedModel& model, const Shrinkage& record, std::size_t k) {
  const std::size_t per_iteration = model.trees_per_iteration();
  LORVANE_ENSURE(k <= record.factors.size(), "shrunk prefix past the record's factors");
  LORVANE_ENSURE(per_iteration > 0 && k <= model.trees_.size() / per_iteration, "shrunk prefix past the trees");
  ShrinkageScaling scaled = record.scaling(k, per_iteration);

  BoostedModel out(model.objective);
  out.trees_.assign(model.trees_.begin(), model.trees_.begin() + static_cast<std::ptrdiff_t>(k * per_iteration));
  out.max_delta_step = model.max_delta_step;
  out.num_class = model.num_class;
  out.n_outputs = model.n_outputs;
  out.n_targets = model.n_targets;
  out.n_features = model.n_features;
  out.num_parallel_tree = model.num_parallel_tree;
  out.tree_weights = TreeWeights::from_list(std::move(scaled.weights));
  out.base_score = std::move(scaled.intercepts);
  // The record keeps its own `base_score` beside the shortened factors, while the model's
  // intercepts came from `scaling`; the copy can therefore be cut again at a smaller k.
  out.shrinkage = Shrinkage{
      std::vector<double>(record.factors.begin(), record.factors.begin() + static_cast<std::ptrdiff_t>(k)),
      record.base_score};
  return out;
}

// --- Prediction layout ---------------------------------------------------------

tree::ForestTrees BoostedModel::forest_trees() const {
  tree::ForestTrees forest;
  forest.trees = trees_;
  if (tree_weights.values) forest.tree_weights = std::span<const float>(*tree_weights.values);
  forest.num_parallel_tree = num_parallel_tree;
  forest.n_outputs = n_outputs;
  return forest;
}

}  // namespace lorvane::model
