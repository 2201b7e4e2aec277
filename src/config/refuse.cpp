// Comparison of a parameter set with a reference set, for training modes that
// fix part of the set themselves.
#include <algorithm>
#include <string>
#include <vector>

#include "config/params.h"
#include "error.h"
#include "text.h"

namespace lorvane::config {

// Compares the two sets field by field, gathers the key of each difference and throws once with
// the whole list, so a user can correct everything in one go. A field added to `TrainingParams`
// needs its own line here, or a change to it passes unnoticed.
void TrainingParams::refuse_changes_from(const TrainingParams& reference, std::string_view key,
                                         std::string_view reason) const {
  const TrainingParams& a = *this;
  const TrainingParams& b = reference;
  // The views point at the string literals passed below, so they stay valid until the message is
  // built.
  std::vector<std::string_view> names;
  auto differs = [&](std::string_view name, bool different) {
    if (different) names.push_back(name);
  };
  // Absent bagging is compared as fractions 1 and 1, so leaving it unset equals writing both
  // defaults. Against an unset reference, fractions 0.5 and 1 report only `pos_bagging_fraction`.
  const BalancedBagging unset_bagging;  // both fractions 1
  const BalancedBagging& bagging_a = a.balanced_bagging ? *a.balanced_bagging : unset_bagging;
  const BalancedBagging& bagging_b = b.balanced_bagging ? *b.balanced_bagging : unset_bagging;

  // Group settings count as the booster: a changed `rate_drop` is a changed booster.
  differs("booster", a.booster != b.booster);
  differs("nthread", a.nthread != b.nthread);
  differs("seed", a.seed != b.seed);
  differs("device", a.device != b.device);
  differs("objective", a.objective != b.objective);
  differs("base_score", a.base_score != b.base_score);
  differs("eval_metric", a.eval_metric != b.eval_metric);
  differs("eta", a.eta != b.eta);
  differs("gamma", a.gamma != b.gamma);
  differs("max_depth", a.max_depth != b.max_depth);
  differs("max_leaves", a.max_leaves != b.max_leaves);
  differs("min_child_weight", a.min_child_weight != b.min_child_weight);
  // Presence counts, not just the effect: an absent bound differs from an explicit `Unbounded`,
  // which matters for "count:poisson", where only the absent one gives 0.7.
  differs("max_delta_step", a.max_delta_step != b.max_delta_step);
  differs("subsample", a.subsample != b.subsample);
  differs("colsample_bytree", a.colsample_bytree != b.colsample_bytree);
  differs("colsample_bylevel", a.colsample_bylevel != b.colsample_bylevel);
  differs("colsample_bynode", a.colsample_bynode != b.colsample_bynode);
  differs("lambda", a.lambda != b.lambda);
  differs("alpha", a.alpha != b.alpha);
  differs("tree_method", a.tree_method != b.tree_method);
  differs("grow_policy", a.grow_policy != b.grow_policy);
  differs("max_bin", a.max_bin != b.max_bin);
  differs("monotone_constraints", a.monotone_constraints != b.monotone_constraints);
  // The nested lists are compared in order, so {0, 1} and {1, 0} count as different.
  differs("interaction_constraints", a.interaction_constraints != b.interaction_constraints);
  differs("num_parallel_tree", a.num_parallel_tree != b.num_parallel_tree);
  differs("sampling_method", a.sampling_method != b.sampling_method);
  differs("pos_bagging_fraction", bagging_a.pos_bagging_fraction != bagging_b.pos_bagging_fraction);
  differs("neg_bagging_fraction", bagging_a.neg_bagging_fraction != bagging_b.neg_bagging_fraction);
  differs("bagging_by_query", a.bagging_by_query != b.bagging_by_query);
  differs("multi_strategy", a.multi_strategy != b.multi_strategy);
  // `refresh_leaf` counts only when both sets are in `Update`.
  differs("process_type", a.process_type != b.process_type);
  // The optional holds the seed, so switching the feature on and changing its seed are both
  // reported under this one key.
  differs("extra_trees", a.extra_trees != b.extra_trees);
  differs("path_smooth", a.path_smooth != b.path_smooth);
  differs("linear_tree", a.linear_tree != b.linear_tree);
  differs("use_quantized_grad", a.use_quantized_grad != b.use_quantized_grad);
  differs("toad_penalty_feature", a.toad_penalty_feature != b.toad_penalty_feature);
  differs("toad_penalty_threshold", a.toad_penalty_threshold != b.toad_penalty_threshold);
  // Langevin boosting with no temperature differs from one with 10,000 written out, although both
  // mean the same temperature.
  differs("langevin", a.langevin != b.langevin);
  differs("model_shrink_rate", a.model_shrink_rate != b.model_shrink_rate);
  differs("posterior_sampling", a.posterior_sampling != b.posterior_sampling);
  if (names.empty()) return;

  // The comparisons above do not run in alphabetical order; sorting keeps the message independent
  // of how they are arranged.
  std::sort(names.begin(), names.end());
  std::string list;
  for (std::string_view name : names) {
    if (!list.empty()) list += ", ";
    list += format("`{}`", name);
  }
  // With `seed` and `eta` changed, the text ends "leave `eta`, `seed` at the default". The error
  // is filed under the caller's `key`, not under the changed settings.
  throw LorvaneError::invalid_parameter(key, format("{}; leave {} at the default", reason, list));
}

}  // namespace lorvane::config
