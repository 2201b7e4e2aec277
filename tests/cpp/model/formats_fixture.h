// Models that together use every part of the model formats: categorical and
// linear leaves, vector leaves, gblinear, shrinkage, Boulevard and EBM records,
// parameterised and named objectives. Each passes `validate_structure`.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "model/objective.h"
#include "model_fixture.h"
#include "tree/regtree.h"

namespace lorvane::model::testing {

// Takes the default parameters that belong to the name. A fixture that needs other values builds
// them itself, as weighted_model does.
inline ModelObjective stored_objective(std::string_view name, std::uint64_t num_class = 0) {
  return ModelObjective::from_stored(name, StoredObjectiveParams::defaults_for(name), num_class);
}

// Two weighted trees (numeric and categorical splits), a best iteration and
// non-default objective parameters.
inline BoostedModel weighted_model() {
  StoredObjectiveParams params = StoredObjectiveParams::defaults_for("reg:pseudohubererror");
  params.huber_slope = 2.5;
  BoostedModel model(ModelObjective::from_stored("reg:pseudohubererror", params, 0));
  model.base_score = {0.25f};
  // The first tree splits on feature 2, so three is the smallest count that fits.
  model.n_features = 3;
  model.max_delta_step = 0.125;
  tree::RegTree first = stump(2, 3.5f, 10.0f, -0.1f, 0.3f);
  // Tests the short text form of a 32-bit float: the JSON document must show it as 1e-7.
  first.nodes[0].split_cond = 1e-7f;
  model.set_trees({std::move(first), categorical_stump(1)});
  model.tree_weights.values = std::vector<float>{0.5f, 1.0f};
  model.best_iteration = 1;
  return model;
}

inline BoostedModel linear_leaf_model() {
  BoostedModel model = stump_model(1, 2);
  tree::LinearLeaves linear;
  // Node i owns the entries from offsets[i] up to offsets[i + 1], so there is one more offset than
  // nodes. The root has none (0 to 0), node 1 has feature 0 with 0.5, and node 2 has feature 1
  // with -0.25.
  linear.offsets = {0, 0, 1, 2};
  linear.intercepts = {0.0, 0.1, 0.2};
  linear.features = {0, 1};
  linear.coeffs = {0.5, -0.25};
  model.trees_mut()[0].linear = std::move(linear);
  return model;
}

inline BoostedModel gblinear_model() {
  BoostedModel model(squared_error());
  model.base_score = {0.5f};
  model.n_features = 2;
  // Weights come first, then the bias: one weight for each of the two features and one bias for
  // the single output. The model has no trees.
  model.linear = LinearModel{{0.5f, -1.5f}, {0.25f}};
  return model;
}

inline BoostedModel multiclass_model() {
  BoostedModel model(stored_objective("multi:softprob", 3));
  model.num_class = 3;
  model.n_outputs = 3;
  model.base_score = {0.0f, 0.5f, -0.5f};
  model.n_features = 2;
  tree::RegTree tree = vector_stump(3);
  // Distinct values make a swapped or dropped element visible, and multiples of 0.125 are exact in
  // binary, so they survive a round trip unchanged.
  for (std::size_t i = 0; i < tree.leaf_vectors.size(); ++i) tree.leaf_vectors[i] = 0.125f * static_cast<float>(i);
  model.set_trees({std::move(tree)});
  return model;
}

inline BoostedModel shrunk_model() {
  BoostedModel model = stump_model(2, 2);
  Shrinkage record{{1.0, 0.5}, {0.25f}};
  // The tree weights and base score are derived from the record rather than written by hand, so
  // the three agree. This has to happen before the record is moved into the model.
  const ShrinkageScaling closed = record.scaling(2, 1);
  model.tree_weights.values = closed.weights;
  model.base_score = closed.intercepts;
  model.shrinkage = std::move(record);
  model.best_iteration = 1;
  return model;
}

inline BoostedModel boulevard_model() {
  BoostedModel model = stump_model(2, 2);
  // In order: dropout, learning_rate, subsample, reg_lambda, truncation, seed and
  // intercept_from_labels. Truncation is left empty so that the null form is covered too.
  model.boulevard = inference::BoulevardInfo{0.0, 1.0, 0.75, 1.5, std::nullopt, 99, true};
  return model;
}

inline BoostedModel ebm_model() {
  BoostedModel model = stump_model(0, 2);
  model.set_trees({stump(0), stump(1), stump(0)});
  // The first three lists have three entries each, as many as there are trees.
  model.ebm = ebm::EbmInfo{{{0}, {1}, {0, 1}}, {0, 1, 2}, {0.5, -0.5, 0.0}, ebm::EbmBoulevard{0.5, 1.0, 0.0}};
  return model;
}

inline BoostedModel distribution_model() {
  BoostedModel model(stored_objective("dist:gamma"));
  model.n_outputs = 2;
  model.base_score = {0.0f, 1.0f};
  model.n_features = 2;
  // Scalar-leaf trees in a model with two outputs, in contrast to multiclass_model, whose one tree
  // holds vectors in its leaves.
  model.set_trees({stump(0), stump(1)});
  return model;
}

inline BoostedModel poisson_model() {
  BoostedModel model(stored_objective("count:poisson"));
  // Equals the default for this objective, which the JSON tests rely on when they remove the
  // parameters and still expect 0.7.
  model.max_delta_step = 0.7;
  model.base_score = {0.1f};
  model.n_features = 1;
  model.set_trees({stump(0)});
  return model;
}

inline BoostedModel named_objective_model() {
  // The quotes and the line break force the JSON writer to escape the name.
  BoostedModel model(ModelObjective::named("my \"custom\"\nloss"));
  model.n_outputs = 2;
  model.base_score = {0.0f, 0.0f};
  model.n_features = 1;
  model.set_trees({stump(0), stump(0)});
  return model;
}

struct NamedModel {
  const char* name;
  // A factory rather than a finished model, so a caller gets a fresh one that it may alter.
  std::function<BoostedModel()> make;
};

// stump_model is wrapped in a lambda because it takes arguments, while the other builders already
// match the signature.
inline std::vector<NamedModel> all_models() {
  return {
      {"stumps", [] { return stump_model(3); }},
      {"weighted", weighted_model},
      {"linear leaves", linear_leaf_model},
      {"gblinear", gblinear_model},
      {"multiclass", multiclass_model},
      {"shrunk", shrunk_model},
      {"boulevard", boulevard_model},
      {"ebm", ebm_model},
      {"distribution", distribution_model},
      {"poisson", poisson_model},
      {"named objective", named_objective_model},
  };
}

}  // namespace lorvane::model::testing
