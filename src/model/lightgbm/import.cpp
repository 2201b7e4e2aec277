#include "model/lightgbm/import.h"

#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "integer_text.h"
#include "model/foreign_text.h"
#include "model/lightgbm/document.h"
#include "model/lightgbm/objective.h"
#include "model/lightgbm/tree.h"
#include "parallel.h"
#include "text.h"

namespace lorvane::model::lightgbm {

namespace {

[[noreturn]] void fail(std::string_view message) { throw format_error(message); }

}  // namespace

BoostedModel import_lightgbm_text(std::string_view text) {
  const Document document = Document::parse(text);
  const Header& header = document.header;

  const std::uint64_t max_feature_idx = header.number("max_feature_idx");
  if (max_feature_idx == std::numeric_limits<std::uint64_t>::max()) fail("`max_feature_idx` overflows");
  const std::uint64_t n_features = max_feature_idx + 1;
  for (const std::string_view key : {"feature_names", "feature_infos", "monotone_constraints"}) {
    const bool optional = key == "monotone_constraints";
    const auto value = optional ? header.optional(key) : std::optional(header.required(key));
    if (!value) continue;
    const std::size_t entries = space_separated(*value).size();
    if (entries != n_features)
      fail(format("`{}` lists {} features, `max_feature_idx` implies {}", key, entries, n_features));
  }
  const std::string_view label_index = header.required("label_index");
  if (!parse_signed_digits(trimmed(label_index)))
    fail(format("invalid `{}` value `{}`", "label_index", excerpt(label_index)));

  const std::uint64_t num_class = header.number("num_class");
  const std::uint64_t k = header.optional("num_tree_per_iteration") ? header.number("num_tree_per_iteration") : num_class;
  const std::size_t n = document.trees.size();
  if (k == 0 || n < k) fail(format("{} trees do not hold one whole iteration of {} trees", n, k));
  if (header.optional("average_output")) {
    fail("`average_output` (random forest, `boosting=rf`) models are not supported: LightGBM averages their trees in "
         "predictions but sums them in raw scores and SHAP values, which no single margin can express");
  }
  const auto objective_line = header.optional("objective");
  MappedObjective mapped = map_objective(objective_line, num_class, document.parameters);
  if (k != mapped.n_outputs) {
    // The objective value is cut like every other quote of the input: options
    // such as num_class may carry any number of leading zeros.
    fail(format("`num_tree_per_iteration` {} does not match the {} outputs of objective `{}`", k, mapped.n_outputs,
                excerpt(*objective_line)));
  }
  if (n % k != 0) fail(format("{} trees do not fill whole iterations of {}", n, k));

  // Trees convert in parallel. The first broken tree in file order is named,
  // whatever broke in it: its block or recorded size, its conversion, or a node
  // the model's validation refuses (checked here, with the validation's
  // message, for the trees before a tree that failed; without such a tree the
  // validation names the first itself). Trees from a faulty block on are not
  // converted, nor trees after one that failed.
  const std::size_t convertible = document.tree_fault ? document.tree_fault->tree : n;
  std::vector<tree::RegTree> trees(n);
  const parallel::ItemFailure failure = parallel::for_each_index_to_first_failure(
      convertible, 8, true, [&](std::size_t i) { trees[i] = convert_tree(document.trees[i], n_features); });
  const std::size_t first_failed = failure.index;
  if (first_failed < n) {
    for (std::size_t i = 0; i < first_failed; ++i)
      if (!trees[i].is_valid_for_features(n_features))
        throw LorvaneError::model_format(format("tree {} contains invalid nodes", i));
    if (first_failed == convertible) fail(document.tree_fault->message);
    try {
      failure.rethrow();
    } catch (const TreeMessage& message) {
      fail(format("tree {}: {}", first_failed, message.text));
    }
  }

  BoostedModel model(ModelObjective::trained_with(mapped.objective));
  model.base_score.assign(k, 0.0f);
  model.max_delta_step = mapped.max_delta_step;
  model.num_class = mapped.num_class;
  model.n_outputs = k;
  model.n_targets = mapped.n_targets;
  model.n_features = n_features;
  model.num_parallel_tree = 1;
  model.set_trees(std::move(trees));
  model.validate_structure();
  return model;
}

}  // namespace lorvane::model::lightgbm
